/*
 * Carries out lookup, change and comparison on the JSON tree, whose objects are plain vectors of
 * members that may repeat a key. Lookup scans from the back, so the last of several equal keys is
 * the one in force, and replacing a value collapses the duplicates into one member. Two
 * comparisons stand side by side: operator== treats objects as maps, while same_tree walks both
 * trees in step and lets member order, duplicates and the written form of numbers count.
 */
#include "json/value.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

namespace velmont_core::json {

bool Number::operator==(const Number& o) const {
    if (tag != o.tag) return false;
    switch (tag) {
        case Tag::U64: return u == o.u;
        case Tag::I64: return i == o.i;
        // The written text decides only when both sides have one, so 1.0 and 1.00 read from
        // documents differ, while either equals a 1.0 made in code.
        case Tag::F64: return text && o.text ? *text == *o.text : f == o.f;
    }
    return false;
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const Object& o = as_object();
    for (auto it = o.rbegin(); it != o.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::set(std::string_view key, Value v) {
    if (!is_object()) *this = Value(Object{});
    Object& o = as_object();
    // Searching from the back finds the member that find() returns. For keys k, a, k the distance
    // to rend() is 3, so keep is 2, the forward index of the last k.
    auto last = std::find_if(o.rbegin(), o.rend(), [&](const Member& m) { return m.key == key; });
    if (last == o.rend()) return push(key, std::move(v));
    std::size_t keep = static_cast<std::size_t>(o.rend() - last) - 1;
    o[keep].value = std::move(v);
    // Duplicates can remain only below keep. Going downwards, an erase shifts just members already
    // checked: in k, a, k the k at 0 goes and the kept one slides to 1.
    for (std::size_t i = keep; i-- > 0;)
        if (o[i].key == key) o.erase(o.begin() + static_cast<std::ptrdiff_t>(i));
    // The erases may have moved the member away from index keep, so it is looked up afresh.
    return find(key) ? *find(key) : o.back().value;
}

bool Value::erase(std::string_view key) {
    if (!is_object()) return false;
    Object& o = as_object();
    auto before = o.size();
    std::erase_if(o, [&](const Member& m) { return m.key == key; });
    return o.size() != before;
}

Value& Value::push(std::string_view key, Value v) {
    // Needs an object already: as_object() throws std::bad_variant_access for another type, where
    // set() would first replace the value with an empty object.
    Object& o = as_object();
    // Records build their objects member by member; room for a typical
    // record at once spares the regrowing.
    if (o.capacity() == 0) o.reserve(8);
    o.push_back(Member{std::string(key), std::move(v), no_offset});
    return o.back().value;
}

bool Value::operator==(const Value& o) const {
    if (type() != o.type()) return false;
    switch (type()) {
        case Type::Null: return true;
        case Type::Bool: return as_bool() == o.as_bool();
        case Type::Number: return as_number() == o.as_number();
        case Type::String: return as_string() == o.as_string();
        case Type::Array: return as_array() == o.as_array();
        case Type::Object: {
            // Later members overwrite earlier ones, so {a:1, a:2} equals {a:2}. Both maps iterate
            // in key order, and the size check lets one loop advance both iterators without
            // running past the end of b.
            std::map<std::string_view, const Value*> a, b;
            for (const auto& m : as_object()) a[m.key] = &m.value;
            for (const auto& m : o.as_object()) b[m.key] = &m.value;
            if (a.size() != b.size()) return false;
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
                if (ia->first != ib->first || !(*ia->second == *ib->second)) return false;
            return true;
        }
    }
    return false;
}

namespace {

bool same_text(const std::string& x, const std::string& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

bool same_number(const Number& x, const Number& y) {
    if (x.tag != y.tag || !x.text != !y.text || (x.text && *x.text != *y.text)) return false;
    switch (x.tag) {
        case Number::Tag::U64: return x.u == y.u;
        case Number::Tag::I64: return x.i == y.i;
        // Comparing bits tells 0.0 from -0.0 and lets a NaN match one with the same bits, unlike
        // the == used by operator==.
        case Number::Tag::F64: return std::bit_cast<uint64_t>(x.f) == std::bit_cast<uint64_t>(y.f);
    }
    return false;
}

}  // namespace

// An Apply compares its item list this way for every plan and rules call:
// the alternatives are taken unchecked once their index agrees.
bool same_tree(const Value& a, const Value& b) {
    // The index doubles as the Type, so the order of the enum and that of the variant's
    // alternatives must stay the same.
    const std::size_t kind = a.data_.index();
    if (kind != b.data_.index()) return false;
    switch (static_cast<Type>(kind)) {
        case Type::Null: return true;
        case Type::Bool: return *std::get_if<bool>(&a.data_) == *std::get_if<bool>(&b.data_);
        case Type::Number: return same_number(*std::get_if<Number>(&a.data_), *std::get_if<Number>(&b.data_));
        case Type::String: return same_text(*std::get_if<std::string>(&a.data_), *std::get_if<std::string>(&b.data_));
        case Type::Array: {
            const Array &x = *std::get_if<Array>(&a.data_), &y = *std::get_if<Array>(&b.data_);
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same_tree(x[i], y[i])) return false;
            return true;
        }
        case Type::Object: {
            const Object &x = *std::get_if<Object>(&a.data_), &y = *std::get_if<Object>(&b.data_);
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same_text(x[i].key, y[i].key) || !same_tree(x[i].value, y[i].value)) return false;
            return true;
        }
    }
    return false;
}

}  // namespace velmont_core::json
