/*
 * Reads JSON text into Value trees by recursive descent, stopping at the first error. One Parser
 * holds the text, the cursor i_ and the error; a parse function that fails has set err_ and
 * returns false, which its callers hand up untouched. The same code either builds a value or
 * checks and drops it, and parse_kept relies on the second way to pass over members that were not
 * asked for. parse and parse_kept also insist that only blanks follow the root value, a check that
 * parse_prefix leaves to its caller.
 */
#include "json/parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace velmont_core::json {

std::string Error::text() const {
    if (!pos) return message;
    return message + " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
}

Position position_of(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    Position p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = static_cast<uint32_t>(offset - line_start);
    return p;
}

namespace {

// Whether none of eight bytes ends a plain run of string text: no '"', no
// '\\' and no control character.
bool no_special_byte(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // A zero byte turns into 0xFF when 1 is subtracted, and its high bit is kept because the
    // byte's own was clear. A borrow can mark the byte above as well, but only when a real zero
    // lies below it, so the yes-or-no answer for the whole word stays exact.
    auto has_zero_byte = [](uint64_t v) { return (v - ones) & ~v & highs; };
    // Masking with ~x leaves out bytes from 0x80 up, so UTF-8 text does not end a run: 0x1F is
    // flagged, while 0x20 and 0xC3 are not.
    const uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return !(below_space | has_zero_byte(x ^ (ones * '"')) | has_zero_byte(x ^ (ones * '\\')));
}

// The length of the plain run of string text that starts at `p`, up to
// `n` bytes: no '"', no '\\' and no control character in it. Sixteen bytes
// at a time where SSE2 is there (every x86-64), eight otherwise.
std::size_t plain_run(const char* p, std::size_t n) {
    std::size_t run = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    for (; run + 16 <= n; run += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + run));
        // The unsigned minimum with 0x1F equals the byte itself exactly when the byte is at most
        // 0x1F. A signed compare would take the bytes of UTF-8 sequences for control characters.
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                          _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
        // Bit k of the mask stands for byte k, so the lowest set bit is the first stop: with bits
        // 5 and 9 set, the run ends 5 bytes into this block.
        if (const int mask = _mm_movemask_epi8(stop)) return run + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    while (run + 8 <= n && no_special_byte(p + run)) run += 8;
    // Handles the last few bytes, and also finds the exact stop inside an eight-byte block, of
    // which the test above only says that it holds one.
    for (; run < n; ++run) {
        const auto c = static_cast<unsigned char>(p[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
    }
    return run;
}

// Meant for a single run, since the cursor is not reset. The text and the keep list are held as
// views and have to outlive it.
class Parser {
public:
    Parser(std::string_view text, std::span<const Keep> keep, bool filtered)
        : s_(text), n_(text.size()), root_keep_(keep), filtered_(filtered) {}

    std::expected<Parsed, Error> run() {
        Value root;
        // A null keep pointer means that every member is kept, whereas a pointer to an empty list
        // keeps none. That is why the filtered flag travels separately from the list.
        if (!parse_value<true>(root, max_depth, filtered_ ? &root_keep_ : nullptr)) return std::unexpected(std::move(err_));
        return Parsed{std::move(root), i_};
    }

private:
    // The reader stands at `i_`; an error at the current place reports the
    // bytes consumed, a "peek" error also counts the byte looked at.
    bool fail(const char* msg) {
        err_ = Error{msg, position_of(s_, i_), false};
        return false;
    }
    bool fail_peek(const char* msg) {
        // In "[1 2]" the reader stands at offset 3, before the 2, and the error names column 4. At
        // the end of the text there is no byte to count, so the length itself is used.
        err_ = Error{msg, position_of(s_, i_ < n_ ? i_ + 1 : n_), false};
        return false;
    }

    void skip_ws() {
        while (i_ < n_) {
            char c = s_[i_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
            else break;
        }
    }
    bool at_end() const { return i_ >= n_; }
    char peek() const { return s_[i_]; }

    // The byte is consumed before it is compared, so the reported place includes the one that did
    // not match. What follows the word is left to the caller: in "nullx" the x fails as a trailing
    // character or a missing separator.
    bool parse_ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            if (at_end()) return fail("EOF while parsing a value");
            char c = s_[i_++];
            if (c != *p) return fail("expected ident");
        }
        return true;
    }

    // With `Build` false the value is checked as strictly and dropped: no
    // text is copied and nothing is allocated. `keep`, when given, names the
    // members an object at this level keeps; every other member is skipped.
    template <bool Build>
    bool parse_value(Value& out, int depth, const std::span<const Keep>* keep) {
        skip_ws();
        if (at_end()) return fail_peek("EOF while parsing a value");
        // Taken after the blanks, so start and end enclose the value alone. The 32-bit offsets
        // depend on the size check that parse_prefix and parse_kept make before a Parser runs.
        uint32_t start = static_cast<uint32_t>(i_);
        char c = peek();
        switch (c) {
            case 'n':
                ++i_;
                if (!parse_ident("ull")) return false;
                if constexpr (Build) out = Value(nullptr);
                break;
            case 't':
                ++i_;
                if (!parse_ident("rue")) return false;
                if constexpr (Build) out = Value(true);
                break;
            case 'f':
                ++i_;
                if (!parse_ident("alse")) return false;
                if constexpr (Build) out = Value(false);
                break;
            case '-':
                ++i_;
                // parse_number has no checking-only form and writes its result in either mode; a
                // dropped value lands in the caller's throwaway Value.
                if (!parse_number(out, false)) return false;
                break;
            case '"': {
                ++i_;
                if constexpr (Build) {
                    std::string str;
                    if (!parse_string<true>(str)) return false;
                    out = Value(std::move(str));
                } else if (!parse_string<false>(scratch_)) {
                    return false;
                }
                break;
            }
            case '[':
                // The depth counts the levels left, and only containers use one up. A limit of 3
                // would admit "[[1]]" and refuse a third bracket. Dropped values are held to the
                // same limit, so skipped input cannot exhaust the stack either.
                if (depth - 1 == 0) return fail_peek("recursion limit exceeded");
                ++i_;
                if (!parse_array<Build>(out, depth - 1)) return false;
                break;
            case '{':
                if (depth - 1 == 0) return fail_peek("recursion limit exceeded");
                ++i_;
                if (!parse_object<Build>(out, depth - 1, keep)) return false;
                break;
            default:
                if (c >= '0' && c <= '9') {
                    if (!parse_number(out, true)) return false;
                    break;
                }
                return fail_peek("expected value");
        }
        if constexpr (Build) {
            out.start = start;
            out.end = static_cast<uint32_t>(i_);
        }
        return true;
    }

    template <bool Build>
    bool parse_array(Value& out, int depth) {
        Array items;
        Value dropped;
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return fail_peek("EOF while parsing a list");
            char c = peek();
            if (c == ']') {
                ++i_;
                break;
            }
            // The comma is required only from the second element on. A leading comma, as in
            // "[,1]", therefore falls through to parse_value and is reported as "expected value",
            // while "[1,]" gets its own message.
            if (!first) {
                if (c != ',') return fail_peek("expected `,` or `]`");
                ++i_;
                skip_ws();
                if (at_end()) return fail_peek("EOF while parsing a value");
                if (peek() == ']') return fail_peek("trailing comma");
            }
            first = false;
            if constexpr (Build) {
                items.emplace_back();
                // The keep list does not reach through arrays: objects inside a kept array are
                // built whole.
                if (!parse_value<true>(items.back(), depth, nullptr)) return false;
            } else if (!parse_value<false>(dropped, depth, nullptr)) {
                return false;
            }
        }
        if constexpr (Build) out = Value(std::move(items));
        return true;
    }

    template <bool Build>
    bool parse_object(Value& out, int depth, const std::span<const Keep>* keep) {
        Object members;
        Value dropped;
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return fail_peek("EOF while parsing an object");
            char c = peek();
            if (c == '}') {
                ++i_;
                break;
            }
            if (!first) {
                if (c != ',') return fail_peek("expected `,` or `}`");
                ++i_;
                skip_ws();
                if (at_end()) return fail_peek("EOF while parsing a value");
                c = peek();
                if (c == '}') return fail_peek("trailing comma");
            }
            first = false;
            if (c != '"') return fail_peek("key must be a string");
            ++i_;
            Member m;
            // A filtered object reads each key into the reused buffer and
            // copies only the keys it keeps.
            const bool filtered = Build && keep;
            // parse_string<true> appends to its argument, so the reused buffer has to be emptied
            // first.
            if (filtered) key_.clear();
            if (!parse_string<Build>(filtered ? key_ : Build ? m.key : scratch_)) return false;
            m.key_end = static_cast<uint32_t>(i_);
            skip_ws();
            if (at_end()) return fail_peek("EOF while parsing an object");
            if (peek() != ':') return fail_peek("expected `:`");
            ++i_;
            const Keep* kept = nullptr;
            if (filtered) {
                for (const Keep& k : *keep)
                    if (k.key == key_) kept = &k;
                if (!kept) {
                    // A skipped member is still checked in full, so a syntax error inside it fails
                    // the whole parse.
                    if (!parse_value<false>(dropped, depth, nullptr)) return false;
                    continue;
                }
                // This copy has to come before the value is read, because a nested filtered object
                // overwrites key_.
                m.key = key_;
            }
            if constexpr (Build) {
                // An empty inner list means that the member is kept whole. With "a" kept for its
                // inner "b", the text {"a":{"b":1,"c":2},"d":3} gives {"a":{"b":1}}.
                if (!parse_value<true>(m.value, depth, kept && !kept->inner.empty() ? &kept->inner : nullptr))
                    return false;
                if (members.empty()) members.reserve(keep ? keep->size() : 8);
                // Members are appended in document order, without a look for an earlier one of the
                // same key.
                members.push_back(std::move(m));
            } else if (!parse_value<false>(dropped, depth, nullptr)) {
                return false;
            }
        }
        if constexpr (Build) out = Value(std::move(members));
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool decode_hex(uint32_t& out) {
        // With fewer than four bytes left the cursor jumps to the end, so the error is placed
        // there and the loop below can read its four digits without further bounds checks.
        if (n_ - i_ < 4) {
            i_ = n_;
            return fail("EOF while parsing a string");
        }
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int d = hex_digit(s_[i_]);
            ++i_;
            if (d < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        out = v;
        return true;
    }

    bool parse_escape(std::string& out) {
        if (at_end()) return fail("EOF while parsing a string");
        char c = s_[i_++];
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default: return fail("invalid escape");
        }
        uint32_t n1 = 0;
        if (!decode_hex(n1)) return false;
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            utf8::append(out, n1);
            return true;
        }
        if (at_end()) return fail("EOF while parsing a string");
        if (s_[i_] != '\\') {
            // Stepping over the unexpected byte makes the reported column include it.
            ++i_;
            return fail("unexpected end of hex escape");
        }
        ++i_;
        if (at_end()) return fail("EOF while parsing a string");
        if (s_[i_] != 'u') {
            ++i_;
            return fail("unexpected end of hex escape");
        }
        ++i_;
        uint32_t n2 = 0;
        if (!decode_hex(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
        utf8::append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    // Without `Build` only an escape's decoding lands in `out`, which is
    // cleared first, so `out` stays within its inline buffer.
    template <bool Build>
    bool parse_string(std::string& out) {
        if constexpr (!Build) out.clear();
        for (;;) {
            // Entered just past the opening quote and left just past the closing one. Plain
            // stretches are taken in one piece, so only quotes, escapes and errors go through the
            // byte handling below.
            const std::size_t run = i_ + plain_run(s_.data() + i_, n_ - i_);
            if constexpr (Build) out.append(s_.data() + i_, run - i_);
            i_ = run;
            if (at_end()) return fail("EOF while parsing a string");
            char c = s_[i_++];
            if (c == '"') return true;
            if (c == '\\') {
                if constexpr (!Build) out.clear();
                if (!parse_escape(out)) return false;
                continue;
            }
            // A run ends only at a quote, a backslash, a control character or the end of the text,
            // so after the other three cases the byte here must be a control character.
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    // Mirrors serde_json: integers that fit stay integers, anything with a
    // fraction or exponent (or too large for 64 bits) becomes a float.
    bool parse_number(Value& out, bool positive) {
        // The caller has already consumed a minus sign but not a first digit, so the start is
        // moved back by one to keep the sign in the number's text.
        std::size_t begin = positive ? i_ : i_ - 1;
        if (at_end()) return fail("invalid number");
        char c = s_[i_++];
        uint64_t sig = 0;
        bool overflow = false;
        if (c == '0') {
            // A leading zero may be followed by a fraction or an exponent but not by another
            // digit: "0.5" passes and "01" does not.
            if (!at_end() && peek() >= '0' && peek() <= '9') return fail_peek("invalid number");
        } else if (c >= '1' && c <= '9') {
            sig = static_cast<uint64_t>(c - '0');
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                uint64_t d = static_cast<uint64_t>(peek() - '0');
                // Tests before multiplying, so sig never wraps. With sig at 1844674407370955161 a
                // next digit of 5 just reaches the 64-bit maximum, and a 6 sets overflow. Later
                // digits are still consumed, since the number is then read again from its text.
                if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
                if (!overflow) sig = sig * 10 + d;
                ++i_;
            }
        } else {
            return fail("invalid number");
        }
        bool is_float = overflow;
        if (!at_end() && peek() == '.') {
            ++i_;
            bool digit = false;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                ++i_;
                digit = true;
            }
            if (!digit) {
                if (at_end()) return fail_peek("EOF while parsing a value");
                return fail_peek("invalid number");
            }
            is_float = true;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            bool digit = false;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                ++i_;
                digit = true;
            }
            if (!digit) {
                if (at_end()) return fail_peek("EOF while parsing a value");
                return fail_peek("invalid number");
            }
            is_float = true;
        }
        if (!is_float) {
            if (positive) {
                out = Value(Number::from_u64(sig));
            } else if (sig == 0) {
                // An integer has no negative zero, so "-0" is held as a double together with its
                // text.
                out = Value(Number::from_text(-0.0, s_.substr(begin, i_ - begin)));
            } else if (sig <= static_cast<uint64_t>(INT64_MAX) + 1) {
                // Negating in unsigned arithmetic also covers the smallest value: a sig of 2^63
                // wraps to itself and converts to INT64_MIN, where negating a signed value would
                // overflow.
                out = Value(Number::from_i64(static_cast<int64_t>(0 - sig)));
            } else {
                out = Value(Number::from_text(-static_cast<double>(sig), s_.substr(begin, i_ - begin)));
            }
            return true;
        }
        // Out of the double range the value is an infinity or zero, and the
        // text is what counts: the typed readers refuse an infinity.
        const std::string_view written = s_.substr(begin, i_ - begin);
        double d = 0;
        auto res = std::from_chars(written.data(), written.data() + written.size(), d);
        if (res.ec == std::errc::result_out_of_range) {
            const double huge = std::numeric_limits<double>::infinity();
            // from_chars reports numbers that are too large and too small with the same code and
            // leaves d alone, so the magnitude decides: 1e400 comes to 401 and gives an infinity,
            // 1e-400 comes to -399 and gives zero.
            d = decimal_magnitude(written) > 0 ? (positive ? huge : -huge) : (positive ? 0.0 : -0.0);
        } else if (res.ec != std::errc()) {
            return fail("invalid number");
        }
        out = Value(Number::from_text(d, written));
        return true;
    }

    // Roughly where the decimal point of a number in scientific terms lies:
    // positive for huge magnitudes, negative for tiny ones.
    static long decimal_magnitude(std::string_view num) {
        std::size_t k = 0;
        if (k < num.size() && num[k] == '-') ++k;
        long lead = 0;
        bool seen_nonzero = false;
        for (; k < num.size() && num[k] >= '0' && num[k] <= '9'; ++k) {
            if (num[k] != '0') seen_nonzero = true;
            if (seen_nonzero) ++lead;
        }
        if (!seen_nonzero && k < num.size() && num[k] == '.') {
            // Zeros after the point count downwards, so 0.001 has a lead of -2 before the exponent
            // is added.
            for (++k; k < num.size() && num[k] == '0'; ++k) --lead;
        }
        std::size_t e = num.find_first_of("eE");
        long exp = 0;
        if (e != std::string_view::npos) {
            std::size_t j = e + 1;
            bool neg = false;
            if (j < num.size() && (num[j] == '+' || num[j] == '-')) neg = num[j++] == '-';
            for (; j < num.size(); ++j) {
                // The digits stop counting once the exponent reaches 100000000, which keeps it
                // below 10^9 and so within a 32-bit long, however many digits are written.
                if (exp < 100000000) exp = exp * 10 + (num[j] - '0');
            }
            if (neg) exp = -exp;
        }
        return lead + exp;
    }

    std::string_view s_;
    std::size_t n_;
    std::size_t i_ = 0;
    Error err_;
    std::span<const Keep> root_keep_;
    bool filtered_ = false;
    // Receives the escapes of strings that are checked and dropped.
    std::string scratch_;
    // The key being read in a filtered object.
    std::string key_;
};

}  // namespace

std::expected<Parsed, Error> parse_prefix(std::string_view text) {
    // This error has no place in the text, so Error::text gives the message alone.
    if (text.size() >= no_offset) return std::unexpected(Error{"document too large", std::nullopt, false});
    return Parser(text, {}, false).run();
}

std::expected<void, Error> check_trailing(std::string_view text, std::size_t offset) {
    for (std::size_t i = offset; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        // i + 1 counts the offending byte, in line with the parser's own peek errors.
        return std::unexpected(Error{"trailing characters", position_of(text, i + 1), false});
    }
    return {};
}

std::expected<Value, Error> parse(std::string_view text) {
    auto parsed = parse_prefix(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto t = check_trailing(text, parsed->end); !t) return std::unexpected(std::move(t.error()));
    return std::move(parsed->root);
}

// The list applies to a root object; a root of another kind is built whole.
std::expected<Value, Error> parse_kept(std::string_view text, std::span<const Keep> keep) {
    if (text.size() >= no_offset) return std::unexpected(Error{"document too large", std::nullopt, false});
    auto parsed = Parser(text, keep, true).run();
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto t = check_trailing(text, parsed->end); !t) return std::unexpected(std::move(t.error()));
    return std::move(parsed->root);
}

}  // namespace velmont_core::json
