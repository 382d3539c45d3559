/*
 * Turns a JSON tree into text through one recursive Writer that appends to a single buffer. Its
 * value() dispatches on the type, and arrays and objects call back into it one indent level
 * deeper; a string that is not valid UTF-8 makes it return false, which each level passes straight
 * up. The whole-document functions then drop the partial text and return an error, while the
 * append functions lend the caller's buffer to a Writer and hand it back either way. Sorted output
 * orders pointers to members and leaves the tree untouched, whereas sort_keys rearranges the tree
 * itself.
 */
#include "json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/utf8.hpp"

namespace velmont_core::json {

namespace {

// Whether eight bytes are all printable ASCII other than '"' and '\\',
// which a JSON string holds as they are.
bool plain_ascii_word(const unsigned char* p) {
    // The bytes are copied into the integer because p may have any alignment. Byte order does not
    // matter, since the answer concerns all eight bytes alike.
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero_byte = [](uint64_t v) { return (v - ones) & ~v & highs; };
    // Subtracting 0x20 from every byte sets the high bit of those below it. A borrow can mark a
    // neighbour wrongly, but only when a lower byte really was below, so the yes-or-no result
    // holds. The quote and backslash tests work likewise, after an XOR that turns the sought byte
    // into zero.
    const uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return !((x & highs) | below_space | has_zero_byte(x ^ (ones * '"')) | has_zero_byte(x ^ (ones * '\\')));
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

std::string lossy_utf8(std::string_view s) { return utf8::lossy(s); }

std::string format_double(double d) {
    // JSON has no notation for infinities or NaN. Zero is settled next, apart from the digit
    // handling below, so that its sign survives.
    if (!std::isfinite(d)) return "null";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    // from_chars does not accept a leading plus sign, so it is stepped over; a minus is left for
    // it to parse.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    long length = static_cast<long>(digits.size());
    long k = exp10 - (length - 1);  // value = digits * 10^k
    // kk is where the decimal point falls, counted from the first digit. For 1234.5 the digits are
    // 12345 and exp10 is 3, so k is -1 and kk is 4, which puts the point after the 4.
    long kk = length + k;
    // Whole numbers of up to 16 digits are spelled out: 1e15 has kk 16 and becomes
    // 1000000000000000.0, while 1e16 has kk 17 and stays 1e16. The added .0 keeps the text
    // recognisable as a float.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // For 0.001 the digit is 1 and kk is -2, which gives two zeros after the point. The
        // smallest power of ten spelled out is 0.00001, with kk -4; 1e-6 has kk -5 and takes the
        // exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        // The exponent belongs to a point after the first digit, hence kk - 1: for 1e-7, kk is -6.
        out += "e" + std::to_string(kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += "e" + std::to_string(kk - 1);
    }
    return out;
}

namespace {

const char* const invalid_utf8 = "path contains invalid UTF-8 characters";

// Whether every key is greater than the one before it.
bool in_key_order(const Object& o) {
    // Looks for a neighbouring pair that is not strictly rising, so a repeated key also counts as
    // out of order and sends the object through the path that drops duplicates.
    return std::adjacent_find(o.begin(), o.end(), [](const Member& a, const Member& b) { return !(a.key < b.key); }) ==
           o.end();
}

class Writer {
public:
    // Room for a small document at once spares the first few regrowths.
    // `sorted`: every object's members in key order, as sort_keys leaves
    // them, without a sorted copy of the document.
    explicit Writer(Style style, bool sorted = false) : pretty_(style == Style::Pretty), sorted_(sorted) {
        out_.reserve(512);
    }
    // Appends to a text of the caller's, compact.
    explicit Writer(std::string&& into) : pretty_(false), out_(std::move(into)) {}

    // Here indent counts levels, not spaces. On false the buffer already holds everything written
    // up to the bad string.
    bool value(const Value& v, int indent) {
        switch (v.type()) {
            case Type::Null: out_ += "null"; return true;
            case Type::Bool: out_ += v.as_bool() ? "true" : "false"; return true;
            case Type::Number: number(v.as_number()); return true;
            case Type::String: return string(v.as_string());
            case Type::Array: {
                const Array& a = v.as_array();
                if (a.empty()) {
                    out_ += "[]";
                    return true;
                }
                out_.push_back('[');
                for (std::size_t i = 0; i < a.size(); ++i) {
                    if (i) out_.push_back(',');
                    newline(indent + 1);
                    if (!value(a[i], indent + 1)) return false;
                }
                newline(indent);
                out_.push_back(']');
                return true;
            }
            case Type::Object: {
                const Object& o = v.as_object();
                if (o.empty()) {
                    out_ += "{}";
                    return true;
                }
                // An object made in key order (most are) is written as it is.
                if (!sorted_ || in_key_order(o))
                    return members(o.size(), [&](std::size_t i) -> const Member& { return o[i]; }, indent);
                // Stable, so that of equal keys the last in the object is the one kept.
                std::vector<const Member*> order;
                order.reserve(o.size());
                for (const Member& m : o) order.push_back(&m);
                std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
                std::size_t kept = 0;
                for (std::size_t i = 0; i < order.size(); ++i) {
                    // Equal keys are now neighbours in source order, so skipping each one that has
                    // an equal successor keeps the last. For b, a, a the order is a, a, b, and the
                    // second a and b remain. Since kept never passes i, compacting in place
                    // overwrites no pointer still to be read.
                    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
                    order[kept++] = order[i];
                }
                return members(kept, [&](std::size_t i) -> const Member& { return *order[i]; }, indent);
            }
        }
        return true;
    }

    template <class At>
    bool members(std::size_t count, At at, int indent) {
        out_.push_back('{');
        for (std::size_t i = 0; i < count; ++i) {
            const Member& m = at(i);
            if (i) out_.push_back(',');
            newline(indent + 1);
            if (!string(m.key)) return false;
            out_ += pretty_ ? ": " : ":";
            if (!value(m.value, indent + 1)) return false;
        }
        newline(indent);
        out_.push_back('}');
        return true;
    }

    std::string take() { return std::move(out_); }

    void newline(int indent) {
        if (!pretty_) return;
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(indent) * 2, ' ');
    }

    void number(const Number& n) {
        char buf[32];
        switch (n.tag) {
            case Number::Tag::U64: {
                auto r = std::to_chars(buf, buf + sizeof buf, n.u);
                out_.append(buf, r.ptr);
                break;
            }
            case Number::Tag::I64: {
                auto r = std::to_chars(buf, buf + sizeof buf, n.i);
                out_.append(buf, r.ptr);
                break;
            }
            // A number with source text is copied verbatim, so 1.50 stays 1.50; the formatter sees
            // only floats made in code.
            case Number::Tag::F64: out_ += n.text ? *n.text : format_double(n.f); break;
        }
    }

    // One pass checks the UTF-8 and copies the text in runs between the
    // bytes that need an escape.
    bool string(std::string_view s) {
        static const char hex[] = "0123456789abcdef";
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        // Covers the text and its two quotes; escapes can still make the buffer grow.
        out_.reserve(out_.size() + n + 2);
        out_.push_back('"');
        std::size_t run = 0, i = 0;
        while (i < n) {
            // The length check keeps the eight-byte read inside the string. When a word holds a
            // special byte, the code below advances by one character and the word test is tried
            // again from there.
            if (i + 8 <= n && plain_ascii_word(p + i)) {
                i += 8;
                continue;
            }
            unsigned char c = p[i];
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            if (c >= 0x80) {
                // Valid multi-byte characters are stepped over whole and stay in the current run,
                // so they are written unescaped.
                const utf8::Decoded d = utf8::decode(s, i);
                if (!d.ok) return false;
                i += d.len;
                continue;
            }
            // Flushes the pending run up to, but not including, the byte that needs an escape; the
            // next run starts just after that byte.
            out_.append(s.substr(run, i - run));
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default: {
                    const char uesc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    out_.append(uesc, sizeof uesc);
                }
            }
            run = ++i;
        }
        out_.append(s.substr(run));
        out_.push_back('"');
        return true;
    }

private:
    bool pretty_;
    bool sorted_ = false;
    std::string out_;
};

}  // namespace

std::expected<std::string, Error> write(const Value& v, Style style) {
    Writer w(style);
    if (!w.value(v, 0)) return std::unexpected(invalid_utf8_error());
    return w.take();
}

Error invalid_utf8_error() { return Error{invalid_utf8, std::nullopt, false}; }

bool append_compact(std::string& out, const Value& v) {
    Writer w(std::move(out));
    const bool ok = w.value(v, 0);
    // The buffer was moved into the Writer, so it must be handed back on failure too, or the
    // caller would lose the text it had before the call.
    out = w.take();
    return ok;
}

bool append_string(std::string& out, std::string_view s) {
    Writer w(std::move(out));
    const bool ok = w.string(s);
    out = w.take();
    return ok;
}

void append_u64(std::string& out, uint64_t n) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void sort_keys(Value& v) {
    if (v.is_array()) {
        for (auto& item : v.as_array()) sort_keys(item);
        return;
    }
    if (!v.is_object()) return;
    Object& o = v.as_object();
    // Stable sort keeps duplicates in source order; the last of each run wins.
    std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    Object out;
    out.reserve(o.size());
    for (auto& m : o) {
        if (!out.empty() && out.back().key == m.key) out.back() = std::move(m);
        else out.push_back(std::move(m));
    }
    // Recursing only after duplicates are gone spares sorting values that would be dropped.
    for (auto& m : out) sort_keys(m.value);
    o = std::move(out);
}

std::expected<std::string, Error> write_sorted(const Value& v, Style style) {
    Writer w(style, true);
    if (!w.value(v, 0)) return std::unexpected(invalid_utf8_error());
    return w.take();
}

}  // namespace velmont_core::json
