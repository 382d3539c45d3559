#pragma once
// A JSON tree that remembers where each node stood in its source text, so
// that typed readers can report problems with the line and column of the
// offending value. Objects keep their members in source order, duplicates
// included: record readers reject repeated known keys, generic documents
// take the last occurrence.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmont_core::json {

inline constexpr uint32_t no_offset = UINT32_MAX;

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

// serde-style number: non-negative integers, negative integers and floats
// stay apart, because the readers' messages tell them apart. A number read
// from a text that its value alone would not give back (any float, an
// integer beyond 64 bits, an exponent beyond the double range) keeps that
// text, and the writers write it unchanged: a user's document goes back
// exactly as its numbers were written.
struct Number {
    enum class Tag : uint8_t { U64, I64, F64 };
    Tag tag = Tag::U64;
    union {
        uint64_t u;
        int64_t i;
        double f;
    };
    // The source text of a float; none for numbers made in code.
    std::shared_ptr<const std::string> text;
    Number() : u(0) {}
    static Number from_u64(uint64_t v) { Number n; n.tag = Tag::U64; n.u = v; return n; }
    static Number from_i64(int64_t v) {
        if (v >= 0) return from_u64(static_cast<uint64_t>(v));
        Number n; n.tag = Tag::I64; n.i = v; return n;
    }
    static Number from_f64(double v) { Number n; n.tag = Tag::F64; n.f = v; return n; }
    static Number from_text(double v, std::string_view written) {
        Number n = from_f64(v);
        n.text = std::make_shared<const std::string>(written);
        return n;
    }
    // Floats that both carry their text compare by it; otherwise by value.
    bool operator==(const Number& o) const;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(int v) : data_(Number::from_i64(v)) {}
    Value(long v) : data_(Number::from_i64(v)) {}
    Value(long long v) : data_(Number::from_i64(v)) {}
    Value(unsigned v) : data_(Number::from_u64(v)) {}
    Value(unsigned long v) : data_(Number::from_u64(v)) {}
    Value(unsigned long long v) : data_(Number::from_u64(v)) {}
    Value(double v) : data_(Number::from_f64(v)) {}
    Value(Number n) : data_(n) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    // Paths travel as their bytes; the writer refuses bytes that are not UTF-8.
    Value(const std::filesystem::path& p) : data_(p.string()) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    static Value object() { return Value(Object{}); }
    // An object with room for this many members, for records that know
    // their size.
    static Value object(std::size_t members) {
        Object o;
        o.reserve(members);
        return Value(std::move(o));
    }
    static Value array() { return Value(Array{}); }

    Type type() const { return static_cast<Type>(data_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const { return type() == Type::Number; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    bool as_bool() const { return std::get<bool>(data_); }
    const Number& as_number() const { return std::get<Number>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // Generic-document access: the last member with the key wins, as when a
    // document is read into a map.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Replaces the value of `key` (dropping earlier duplicates) or appends it.
    Value& set(std::string_view key, Value v);
    bool erase(std::string_view key);
    // Appends without looking for an existing key; records build this way.
    Value& push(std::string_view key, Value v);
    void push_back(Value v) { as_array().push_back(std::move(v)); }

    // Structural equality; objects compare as maps (last duplicate wins,
    // order ignored), the way generic documents are compared.
    bool operator==(const Value& o) const;

    // Source offsets: `start` is the first byte of the value, `end` the byte
    // after it. Values built in code carry no_offset.
    uint32_t start = no_offset;
    uint32_t end = no_offset;

private:
    friend bool same_tree(const Value& a, const Value& b);
    std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
    std::string key;
    Value value;
    // Offset just after the key's closing quote.
    uint32_t key_end = no_offset;
};

// Whether two trees are the same to a typed reader: the same types, the
// same members in the same order (duplicates included), the same bytes of
// every string and the same numbers as written. Offsets are not compared.
// Stricter than ==, and cheaper: nothing is allocated.
bool same_tree(const Value& a, const Value& b);

}  // namespace velmont_core::json
