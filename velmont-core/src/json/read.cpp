/*
 * Turns an already parsed JSON tree into typed C++ values and words the error when the tree does
 * not fit. RecordReader::finish matches an object's members or an array's elements to the declared
 * fields and calls each field's stored read function, which leads through read_value to a Codec.
 * Failures come back as an Error built by Ctx, which looks up line and column from offsets kept in
 * the tree, but only when it was given the text. An error may travel up as pending, without a
 * place; the innermost container holding the value then settles it, so containers must call the
 * settle functions before passing an error on.
 */
#include "json/read.hpp"

#include <cmath>
#include <cstdio>

namespace velmont_core::json {

namespace {

// The quoted form of a text as it appears in messages: double quotes, with
// quotes, backslashes and control characters escaped.
std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    // Bytes are taken as unsigned so that those from 0x80 up, the parts of multi-byte UTF-8
    // characters, do not compare below 0x20 and are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Scalars are shown with their content, containers only by kind, so a message does not grow with
// the size of an array or object.
std::string describe(const Value& v) {
    switch (v.type()) {
        case Type::Null: return "null";
        case Type::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
        case Type::Number: {
            const Number& n = v.as_number();
            switch (n.tag) {
                case Number::Tag::U64: return "integer `" + std::to_string(n.u) + "`";
                case Number::Tag::I64: return "integer `" + std::to_string(n.i) + "`";
                case Number::Tag::F64: return "floating point `" + format_double(n.f) + "`";
            }
            return "number";
        }
        case Type::String: return "string " + debug_quoted(v.as_string());
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    return "value";
}

std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

// Returns the offset of the first byte that is not JSON white space, or the text's length when
// only blanks are left. An offset already at or past the end comes back unchanged, so callers must
// compare with the size before indexing.
std::size_t Ctx::skip_blanks(std::size_t offset) const {
    while (offset < text_.size()) {
        char c = text_[offset];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++offset;
        else break;
    }
    return offset;
}

Error Ctx::at_offset(std::size_t offset, std::string message) const {
    // Pending is false even without a place, so an enclosing container will not give this error a
    // position of its own.
    Error e{std::move(message), std::nullopt, false};
    if (has_text_) e.pos = position_of(text_, offset);
    return e;
}

Error Ctx::after(const Value& v, std::string message) const {
    // A value may lack offsets even when a text is present; the message then goes out without a
    // place.
    if (!has_text_ || v.end == no_offset) return Error{std::move(message), std::nullopt, false};
    return at_offset(v.end, std::move(message));
}

Error Ctx::invalid_type(const Value& v, std::string_view expected) const {
    std::string msg = "invalid type: " + describe(v) + ", expected " + std::string(expected);
    // A scalar has been read when the mismatch shows; a container only looked at.
    if (has_text_ && (v.is_array() || v.is_object()) && v.start != no_offset) return at_offset(v.start, std::move(msg));
    return after(v, std::move(msg));
}

Error Ctx::invalid_value(const Value& v, std::string_view expected) const {
    return after(v, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

void Ctx::settle_in_object(Error& e, const Value& member_value) const {
    // An error that already has its place is left alone, so in nested containers the innermost one
    // decides.
    if (!e.pending || !has_text_ || member_value.end == no_offset) return;
    std::size_t at = skip_blanks(member_value.end);
    // A closing brace counts as consumed, a comma does not. In {"a": 5 } the value ends at offset
    // 7, the blank is skipped to 8, and the brace moves the place to 9.
    if (at < text_.size() && text_[at] == '}') ++at;
    e.pos = position_of(text_, at);
    e.pending = false;
}

void Ctx::settle_in_array(Error& e, const Value& element) const {
    if (!e.pending || !has_text_ || element.end == no_offset) return;
    std::size_t at = skip_blanks(element.end);
    if (at < text_.size() && text_[at] == ']') {
        ++at;
    } else if (at < text_.size() && text_[at] == ',') {
        // Unlike in an object, the comma and the blanks after it are passed too. In [1, 2] an
        // error on the first element starts from offset 2 and lands on 4, where the second element
        // begins.
        at = skip_blanks(at + 1);
    }
    e.pos = position_of(text_, at);
    e.pending = false;
}

Status RecordReader::finish() {
    if (v_.is_object()) return finish_object();
    if (v_.is_array() && !objects_only_) return finish_array();
    return std::unexpected(ctx_.invalid_type(v_, expecting_));
}

Status RecordReader::finish_object() {
    Field* const fields = this->fields();
    // Members usually come in declared order, so the field after the last
    // one found is tried first.
    std::size_t next = 0;
    for (const Member& m : v_.as_object()) {
        Field* field = nullptr;
        // With fields a, b, c and members a, c, b: a matches at once, c is found by the scan and
        // sets next to 3, and b is scanned for again because next has reached count_. An unknown
        // key leaves next as it was.
        if (next < count_ && fields[next].key == m.key) {
            field = &fields[next];
        } else {
            for (std::size_t i = 0; i < count_; ++i) {
                if (fields[i].key == m.key) {
                    field = &fields[i];
                    break;
                }
            }
        }
        if (!field) continue;
        next = static_cast<std::size_t>(field - fields) + 1;
        // The seen flags are not reset, so a reader can finish an object only once; a second walk
        // would report its known keys as duplicates.
        if (field->seen) {
            std::string msg = "duplicate field `" + m.key + "`";
            if (!ctx_.has_text() || m.key_end == no_offset) return std::unexpected(Error{msg, std::nullopt, false});
            // The place is the first non-blank byte after the repeated key; its value is not read.
            return std::unexpected(ctx_.at_offset(ctx_.skip_blanks(m.key_end), std::move(msg)));
        }
        field->seen = true;
        auto st = field->read(m.value, field->out, ctx_);
        if (!st) {
            Error e = std::move(st.error());
            ctx_.settle_in_object(e, m.value);
            return std::unexpected(std::move(e));
        }
    }
    // Absent fields that are not Required leave their outputs untouched.
    for (std::size_t i = 0; i < count_; ++i) {
        const Field& f = fields[i];
        if (!f.seen && f.policy == Policy::Required)
            return std::unexpected(ctx_.after(v_, "missing field `" + std::string(f.key) + "`"));
    }
    return {};
}

// Elements pair with fields by position, so the declaration order is part of the accepted format
// and reordering fields changes how arrays are read.
Status RecordReader::finish_array() {
    const Array& a = v_.as_array();
    Field* const fields = this->fields();
    for (std::size_t i = 0; i < count_; ++i) {
        Field& f = fields[i];
        if (i >= a.size()) {
            // Only Defaulted fields may be absent here; a missing Optional one fails like a
            // Required one. Two elements for three required fields give "invalid length 2" and
            // "with 3 elements".
            if (f.policy == Policy::Defaulted) continue;
            return std::unexpected(ctx_.after(v_, "invalid length " + std::to_string(i) + ", expected " +
                                                      std::string(expecting_) + " with " + std::to_string(count_) +
                                                      (count_ == 1 ? " element" : " elements")));
        }
        auto st = f.read(a[i], f.out, ctx_);
        if (!st) {
            Error e = std::move(st.error());
            ctx_.settle_in_array(e, a[i]);
            return std::unexpected(std::move(e));
        }
    }
    // Surplus elements are checked after the declared fields, so a bad field value is reported
    // first.
    if (a.size() > count_) {
        if (ctx_.has_text()) {
            // Steps from the last declared element over the comma to the first surplus one. With
            // two fields and [1, 2, 3], the second element ends at 5, the comma leads to 6, the
            // blank to 7, and the error is placed at 8.
            std::size_t at = ctx_.skip_blanks(ctx_.skip_blanks(a[count_ - 1].end) + 1);
            return std::unexpected(ctx_.at_offset(at + 1, "trailing characters"));
        }
        return std::unexpected(
            Error{"invalid length " + std::to_string(a.size()) + ", expected fewer elements in array", std::nullopt, false});
    }
    return {};
}

Status read_enum_index(const Value& v, std::span<const std::string_view> names, std::size_t& index, const Ctx& ctx) {
    auto lookup = [&](const std::string& s, const Value& at) -> Status {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == s) {
                // Written only on a match; index stays as the caller set it when the name is
                // unknown.
                index = i;
                return {};
            }
        }
        return std::unexpected(ctx.after(at, "unknown variant `" + s + "`, expected " + one_of(names)));
    };
    if (v.is_string()) return lookup(v.as_string(), v);
    if (v.is_object()) {
        // The tagged form {"variant": null} of a unit variant.
        const Object& o = v.as_object();
        if (o.size() != 1) return std::unexpected(ctx.invalid_value(v, "map with a single key"));
        // The key is wrapped in a temporary Value carrying its own end offset, so an unknown
        // variant is placed right after the key and not after the whole object.
        Value key(o[0].key);
        key.end = o[0].key_end;
        if (auto st = lookup(o[0].key, key); !st) return st;
        // The name is checked before the payload, so index may already be set when this fails;
        // EnumCodec::read_with copies it only on success.
        if (!o[0].value.is_null()) return std::unexpected(ctx.invalid_type(o[0].value, "unit variant"));
        return {};
    }
    return std::unexpected(ctx.invalid_type(v, "string or map"));
}

Status Codec<bool>::read(const Value& v, bool& out, const Ctx& ctx) {
    if (!v.is_bool()) return std::unexpected(ctx.invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
}

Status Codec<std::string>::read(const Value& v, std::string& out, const Ctx& ctx) {
    if (!v.is_string()) return std::unexpected(ctx.invalid_type(v, "a string"));
    out = v.as_string();
    return {};
}

Status Codec<std::filesystem::path>::read(const Value& v, std::filesystem::path& out, const Ctx& ctx) {
    if (!v.is_string()) return std::unexpected(ctx.invalid_type(v, "path string"));
    out = std::filesystem::path(v.as_string());
    return {};
}

Status Codec<double>::read(const Value& v, double& out, const Ctx& ctx) {
    if (!v.is_number()) return std::unexpected(ctx.invalid_type(v, "f64"));
    const Number& n = v.as_number();
    // Integers are accepted as well; those beyond 2^53 in size may be rounded to the nearest
    // double.
    out = n.tag == Number::Tag::U64 ? static_cast<double>(n.u) : n.tag == Number::Tag::I64 ? static_cast<double>(n.i) : n.f;
    // A document may hold a number beyond the double range; a typed value
    // cannot.
    if (!std::isfinite(out)) return std::unexpected(ctx.after(v, "number out of range"));
    return {};
}

namespace detail {

Status read_unsigned(const Value& v, uint64_t max, const char* name, uint64_t& out, const Ctx& ctx) {
    if (!v.is_number()) return std::unexpected(ctx.invalid_type(v, name));
    const Number& n = v.as_number();
    // A number tagged as floating point is a wrong type, whatever its value, while an integer
    // outside the range is a wrong value; the two give different messages.
    if (n.tag == Number::Tag::F64) return std::unexpected(ctx.invalid_type(v, name));
    // The tag is tested before n.u is compared, so an I64 number is refused without looking at its
    // unsigned field.
    if (n.tag == Number::Tag::I64 || n.u > max) return std::unexpected(ctx.invalid_value(v, name));
    out = n.u;
    return {};
}

Status read_signed(const Value& v, int64_t min, int64_t max, const char* name, int64_t& out, const Ctx& ctx) {
    if (!v.is_number()) return std::unexpected(ctx.invalid_type(v, name));
    const Number& n = v.as_number();
    if (n.tag == Number::Tag::F64) return std::unexpected(ctx.invalid_type(v, name));
    if (n.tag == Number::Tag::U64) {
        // Compared as unsigned, which is exact because the callers pass a max that is not
        // negative. For i32, 2147483647 passes and 2147483648 is refused, and the cast below
        // cannot overflow.
        if (n.u > static_cast<uint64_t>(max)) return std::unexpected(ctx.invalid_value(v, name));
        out = static_cast<int64_t>(n.u);
        return {};
    }
    if (n.i < min) return std::unexpected(ctx.invalid_value(v, name));
    out = n.i;
    return {};
}

}  // namespace detail

}  // namespace velmont_core::json
