#pragma once
// Typed reading of JSON trees with the messages of a strict reader:
// "invalid type: null, expected a string", "missing field `x`",
// "duplicate field `x`", "unknown variant `X`, expected one of `a`, `b`",
// "invalid value: integer `70000`, expected u16", each followed by
// " at line L column C" when the tree came from a text.
//
// A type T is readable and writable once `Codec<T>` is specialised with
//   static Status read(const Value&, T&, const Ctx&);
//   static Value write(const T&);
// and may also write its compact text straight, without a tree:
//   static bool write_text(const T&, std::string& out);
// appending the very bytes write(to_value(x)) gives, false where that fails.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace velmont_core::json {

using Status = std::expected<void, Error>;

// Where the tree came from. Trees parsed from a text report places; trees
// that arrive as values (IPC arguments) do not.
class Ctx {
public:
    Ctx() = default;
    explicit Ctx(std::string_view text) : text_(text), has_text_(true) {}

    bool has_text() const { return has_text_; }

    // "invalid type: {what v is}, expected {expected}"
    Error invalid_type(const Value& v, std::string_view expected) const;
    // "invalid value: {what v is}, expected {expected}"
    Error invalid_value(const Value& v, std::string_view expected) const;
    // A message placed just after `v`.
    Error after(const Value& v, std::string message) const;
    // A message placed at an offset of the text.
    Error at_offset(std::size_t offset, std::string message) const;
    // A message without a place; the enclosing container places it.
    static Error pending(std::string message) { return Error{std::move(message), std::nullopt, true}; }

    // Give a pending error raised by a member value of an object, or by an
    // element of an array, the place where the reader stood afterwards.
    void settle_in_object(Error& e, const Value& member_value) const;
    void settle_in_array(Error& e, const Value& element) const;

    std::size_t skip_blanks(std::size_t offset) const;

private:
    std::string_view text_;
    bool has_text_ = false;
};

// "integer `5`", "string \"x\"", "map", ...
std::string describe(const Value& v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

template <class T>
struct Codec;

template <class T>
Status read_value(const Value& v, T& out, const Ctx& ctx) {
    return Codec<T>::read(v, out, ctx);
}

template <class T>
Value to_value(const T& x) {
    return Codec<T>::write(x);
}

template <class T>
concept WritesText = requires(const T& x, std::string& out) {
    { Codec<T>::write_text(x, out) } -> std::same_as<bool>;
};

// Appends the compact text of `x`; false when a string is not UTF-8.
template <class T>
bool append_text(std::string& out, const T& x) {
    if constexpr (WritesText<T>) return Codec<T>::write_text(x, out);
    else return append_compact(out, to_value(x));
}

// A document read from text: the value, then nothing but blanks.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
    auto parsed = parse_prefix(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    T out{};
    Ctx ctx(text);
    if (auto st = read_value(parsed->root, out, ctx); !st) {
        Error e = std::move(st.error());
        e.pending = false;
        return std::unexpected(std::move(e));
    }
    if (auto t = check_trailing(text, parsed->end); !t) return std::unexpected(std::move(t.error()));
    return out;
}

// A value that arrived as a tree (IPC): messages carry no place.
template <class T>
std::expected<T, Error> from_value(const Value& v) {
    T out{};
    if (auto st = read_value(v, out, Ctx{}); !st) {
        Error e = std::move(st.error());
        e.pending = false;
        e.pos.reset();
        return std::unexpected(std::move(e));
    }
    return out;
}

template <class T>
std::expected<std::string, Error> to_text(const T& x, Style style = Style::Compact) {
    if constexpr (WritesText<T>) {
        if (style == Style::Compact) {
            std::string out;
            if (!append_text(out, x)) return std::unexpected(invalid_utf8_error());
            return out;
        }
    }
    return write(to_value(x), style);
}

// Reads a record field by field. Fields are declared in order (which is also
// the order of the array form), then `finish` walks the object once:
// values are read in document order, a repeated known key fails, unknown
// keys are skipped, and missing required fields are reported in declared
// order after the walk.
class RecordReader {
public:
    enum class Policy { Required, Defaulted, Optional };

    RecordReader(const Value& v, const Ctx& ctx, std::string_view expecting)
        : v_(v), ctx_(ctx), expecting_(expecting) {}

    // Must be present (null only where T itself accepts null).
    template <class T>
    RecordReader& required(std::string_view key, T& out) {
        return add(key, Policy::Required, out);
    }
    // When missing, `out` keeps the value it has.
    template <class T>
    RecordReader& defaulted(std::string_view key, T& out) {
        return add(key, Policy::Defaulted, out);
    }
    // Missing or null both read as nothing.
    template <class T>
    RecordReader& optional(std::string_view key, std::optional<T>& out) {
        return add(key, Policy::Optional, out);
    }
    // Refuses the array form: the record must be an object with its keys.
    RecordReader& objects_only() {
        objects_only_ = true;
        return *this;
    }

    Status finish();

private:
    // Plain data, kept in the reader itself for the usual record size, so
    // that reading a long array of records allocates nothing per record.
    struct Field {
        std::string_view key;
        Policy policy;
        Status (*read)(const Value&, void* out, const Ctx&);
        void* out;
        bool seen;
    };

    template <class T>
    static Status read_into(const Value& v, void* out, const Ctx& ctx) {
        return read_value(v, *static_cast<T*>(out), ctx);
    }

    template <class T>
    RecordReader& add(std::string_view key, Policy policy, T& out) {
        Field f{key, policy, &read_into<T>, &out, false};
        if (count_ < inline_fields) {
            inline_[count_] = f;
        } else {
            if (count_ == inline_fields) spilled_.assign(inline_, inline_ + inline_fields);
            spilled_.push_back(f);
        }
        ++count_;
        return *this;
    }

    Field* fields() { return count_ <= inline_fields ? inline_ : spilled_.data(); }

    Status finish_object();
    Status finish_array();

    static constexpr std::size_t inline_fields = 24;

    const Value& v_;
    const Ctx& ctx_;
    std::string_view expecting_;
    Field inline_[inline_fields];
    std::vector<Field> spilled_;
    std::size_t count_ = 0;
    bool objects_only_ = false;
};

// Closed sets read from their wire strings: "unknown variant" names the
// accepted strings in index order.
Status read_enum_index(const Value& v, std::span<const std::string_view> names, std::size_t& index, const Ctx& ctx);

// --- built-in codecs -------------------------------------------------------

template <>
struct Codec<bool> {
    static Status read(const Value& v, bool& out, const Ctx& ctx);
    static Value write(bool b) { return Value(b); }
};

template <>
struct Codec<std::string> {
    static Status read(const Value& v, std::string& out, const Ctx& ctx);
    static Value write(const std::string& s) { return Value(s); }
};

template <>
struct Codec<std::filesystem::path> {
    static Status read(const Value& v, std::filesystem::path& out, const Ctx& ctx);
    static Value write(const std::filesystem::path& p) { return Value(p); }
};

template <>
struct Codec<double> {
    static Status read(const Value& v, double& out, const Ctx& ctx);
    static Value write(double d) { return Value(d); }
};

namespace detail {
Status read_unsigned(const Value& v, uint64_t max, const char* name, uint64_t& out, const Ctx& ctx);
Status read_signed(const Value& v, int64_t min, int64_t max, const char* name, int64_t& out, const Ctx& ctx);
}  // namespace detail

#define VDECK_JSON_UNSIGNED(T, NAME)                                                  \
    template <>                                                                       \
    struct Codec<T> {                                                                 \
        static Status read(const Value& v, T& out, const Ctx& ctx) {                  \
            uint64_t u = 0;                                                           \
            auto st = detail::read_unsigned(v, static_cast<uint64_t>(T(~T(0))), NAME, u, ctx); \
            if (st) out = static_cast<T>(u);                                          \
            return st;                                                                \
        }                                                                             \
        static Value write(T x) { return Value(static_cast<unsigned long long>(x)); }  \
    };
VDECK_JSON_UNSIGNED(uint16_t, "u16")
VDECK_JSON_UNSIGNED(uint32_t, "u32")
VDECK_JSON_UNSIGNED(uint64_t, "u64")
#undef VDECK_JSON_UNSIGNED

template <>
struct Codec<int32_t> {
    static Status read(const Value& v, int32_t& out, const Ctx& ctx) {
        int64_t i = 0;
        auto st = detail::read_signed(v, INT32_MIN, INT32_MAX, "i32", i, ctx);
        if (st) out = static_cast<int32_t>(i);
        return st;
    }
    static Value write(int32_t x) { return Value(static_cast<long long>(x)); }
};

template <>
struct Codec<int64_t> {
    static Status read(const Value& v, int64_t& out, const Ctx& ctx) {
        return detail::read_signed(v, INT64_MIN, INT64_MAX, "i64", out, ctx);
    }
    static Value write(int64_t x) { return Value(static_cast<long long>(x)); }
};

// Any JSON value, taken as it stands.
template <>
struct Codec<Value> {
    static Status read(const Value& v, Value& out, const Ctx&) {
        out = v;
        return {};
    }
    static Value write(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
    static Status read(const Value& v, std::optional<T>& out, const Ctx& ctx) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T x{};
        auto st = read_value(v, x, ctx);
        if (!st) return st;
        out = std::move(x);
        return {};
    }
    static Value write(const std::optional<T>& x) { return x ? to_value(*x) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static Status read(const Value& v, std::vector<T>& out, const Ctx& ctx) {
        if (!v.is_array()) return std::unexpected(ctx.invalid_type(v, "a sequence"));
        const Array& a = v.as_array();
        out.clear();
        out.reserve(a.size());
        for (const Value& item : a) {
            T x{};
            auto st = read_value(item, x, ctx);
            if (!st) {
                Error e = std::move(st.error());
                ctx.settle_in_array(e, item);
                return std::unexpected(std::move(e));
            }
            out.push_back(std::move(x));
        }
        return {};
    }
    static bool write_text(const std::vector<T>& xs, std::string& out)
        requires WritesText<T>
    {
        out.push_back('[');
        for (std::size_t i = 0; i < xs.size(); ++i) {
            if (i) out.push_back(',');
            if (!Codec<T>::write_text(xs[i], out)) return false;
        }
        out.push_back(']');
        return true;
    }
    static Value write(const std::vector<T>& xs) {
        Array a;
        a.reserve(xs.size());
        for (const auto& x : xs) a.push_back(to_value(x));
        return Value(std::move(a));
    }
};

// A string-keyed map; a repeated key keeps its last value. Written sorted.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Status read(const Value& v, std::map<std::string, T>& out, const Ctx& ctx) {
        if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, "a map"));
        out.clear();
        for (const Member& m : v.as_object()) {
            T x{};
            auto st = read_value(m.value, x, ctx);
            if (!st) {
                Error e = std::move(st.error());
                ctx.settle_in_object(e, m.value);
                return std::unexpected(std::move(e));
            }
            out[m.key] = std::move(x);
        }
        return {};
    }
    static Value write(const std::map<std::string, T>& xs) {
        Value o = Value::object();
        for (const auto& [k, x] : xs) o.push(k, to_value(x));
        return o;
    }
};

// An enumeration E whose values are 0..N-1 in the order of `names`.
template <class E>
struct EnumCodec {
    static Status read_with(const Value& v, E& out, std::span<const std::string_view> names, const Ctx& ctx) {
        std::size_t index = 0;
        auto st = read_enum_index(v, names, index, ctx);
        if (st) out = static_cast<E>(index);
        return st;
    }
};

}  // namespace velmont_core::json
