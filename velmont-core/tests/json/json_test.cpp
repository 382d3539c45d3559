/*
 * Checks the JSON layer from both ends: text read into a value tree or straight into typed
 * records, and trees written back in compact, pretty and sorted form. Three small helpers turn a
 * result into its error text, or `<ok>`, so tables of inputs can be compared with exact messages.
 * They differ in route: parsing alone, reading a type from text with a position in the error, and
 * reading a type from a finished tree without one. A sample record and its codec take the record
 * reader through its policies. The cases share no changing state.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "model/ids.hpp"
#include "model/source_ref.hpp"

using namespace velmont_core;
using namespace velmont_core::json;

namespace {

// Success gives `<ok>` instead of touching an absent error, so input accepted by mistake shows up
// as a plain text mismatch.
std::string parse_error(std::string_view text) {
    auto r = parse(text);
    return r ? std::string("<ok>") : r.error().text();
}

// Takes the direct route from text to type, so a failure ends in ` at line L column C`.
template <class T>
std::string read_error(std::string_view text) {
    auto r = from_text<T>(text);
    return r ? std::string("<ok>") : r.error().text();
}

// Builds the tree first and reads the type from it. The position is gone by then, and
// `<unparsable>` keeps a typing mistake in a test input apart from the typed error it was meant to
// cause.
template <class T>
std::string value_error(std::string_view text) {
    auto v = parse(text);
    if (!v) return "<unparsable>";
    auto r = from_value<T>(*v);
    return r ? std::string("<ok>") : r.error().text();
}

using BoolMap = std::map<std::string, bool>;

// A record with every reading policy, for the record-reader cases.
struct Sample {
    std::string name;
    // A value other than zero, so that a kept default can be told from a zeroed field.
    uint16_t port = 7;
    std::optional<std::string> note;
    std::vector<SourceRef> refs;
    ToolId tool = ToolId::Codex;
};

}  // namespace

namespace velmont_core::json {
// The specialization has to stand in the namespace of `Codec` and ahead of the first
// `from_text<Sample>`, or the primary template would be chosen.
template <>
struct Codec<Sample> {
    // The order of the chain matters twice: an object is matched by key, but an array is matched
    // by place, so `["n", 9, "note"]` fills name, port and note in that order. Moving a line here
    // changes what an array means.
    static Status read(const Value& v, Sample& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct Sample")
            .required("name", out.name)
            .defaulted("port", out.port)
            .optional("note", out.note)
            .defaulted("refs", out.refs)
            .defaulted("tool", out.tool)
            .finish();
    }
    static Value write(const Sample& s) {
        Value o = Value::object();
        o.push("name", s.name);
        o.push("port", to_value(s.port));
        o.push("note", to_value(s.note));
        o.push("refs", to_value(s.refs));
        o.push("tool", to_value(s.tool));
        return o;
    }
};
}  // namespace velmont_core::json

TEST(JsonReader, SyntaxErrorsCarryTheirPlace) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "invalid number at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{}\n x", "trailing characters at line 2 column 2"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{},", "trailing characters at line 1 column 3"},
        {"[\n  1,\n  }", "expected value at line 3 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

TEST(JsonReader, KeptMembersOnlyAreBuilt) {
    // A name alone keeps the member whole, while a name with a list keeps only the listed members
    // of that object. The lists nest, so the innermost is declared first.
    static constexpr Keep git[] = {{"branch"}};
    static constexpr Keep payload[] = {{"id"}, {"git", git}};
    static constexpr Keep keep[] = {{"type"}, {"payload", payload}, {"list"}};
    auto v = parse_kept(
        R"({"type":"a","big":{"x":[1,"\u00e9",{"y":null}]},"payload":{"id":"p","git":{"branch":"main","sha":"1"},)"
        R"("body":"long"},"list":[{"deep":true}],"ty\u0070e":"b"})",
        keep);
    ASSERT_TRUE(v) << v.error().text();
    // Kept: "type" (both spellings of the key, the last one read wins), the
    // named part of "payload" and "list" whole; "big" and "body" are gone.
    EXPECT_EQ(write(*v).value(),
              R"({"type":"a","payload":{"id":"p","git":{"branch":"main"}},"list":[{"deep":true}],"type":"b"})");
    // Both `type` members are still in the tree, as the written text above shows; it is the lookup
    // that picks the later one.
    EXPECT_EQ(v->find("type")->as_string(), "b");
    // A value that is not an object is built whole at any level.
    EXPECT_EQ(write(parse_kept(R"([{"a":1}])", keep).value()).value(), R"([{"a":1}])");
    EXPECT_EQ(write(parse_kept(R"({"payload":"text"})", keep).value()).value(), R"({"payload":"text"})");
}

// Dropping a member saves building it, not checking it. Each document is broken inside the dropped
// member or after it, and both readers must give the same message at the same place.
TEST(JsonReader, DroppedMembersAreCheckedAsStrictly) {
    static constexpr Keep keep[] = {{"kept"}};
    const char* documents[] = {
        R"({"kept":1,"dropped":[1,2,})",
        R"({"dropped":{"a" 1},"kept":1})",
        R"({"dropped":"\x"})",
        R"({"dropped":"\ud800x"})",
        "{\"dropped\":\"a\nb\"}",
        R"({"dropped":01})",
        R"({"dropped":tru})",
        R"({"dropped":{"a":1,}})",
        R"({"dropped":[[[1]]] "kept":2})",
        R"({"dropped":1} x)",
        R"({"dropped":{"ke\y":1}})",
    };
    for (const char* doc : documents) {
        auto strict = parse(doc);
        auto kept = parse_kept(doc, keep);
        ASSERT_FALSE(strict) << doc;
        ASSERT_FALSE(kept) << doc;
        EXPECT_EQ(kept.error().text(), strict.error().text()) << doc;
    }
    // Skipped values count towards the nesting limit too. The brackets are never closed, but the
    // limit is reached long before the reader could notice that.
    std::string deep(200, '[');
    EXPECT_EQ(parse_kept("{\"dropped\":" + deep + "}", keep).error().message, "recursion limit exceeded");
}

TEST(JsonReader, AcceptsWhatIsValid) {
    // The text around the object holds the four whitespace bytes JSON allows: space, carriage
    // return, newline and tab.
    auto v = parse(" {\"a\": [1, -2, 3.5, true, false, null, \"\\u00e9\\ud83d\\ude00\\n\"], \"b\": {}} \r\n\t");
    ASSERT_TRUE(v) << v.error().text();
    const Value& a = *v->find("a");
    ASSERT_EQ(a.as_array().size(), 7u);
    // A negative integer is tagged signed, while a fraction makes the number a float.
    EXPECT_EQ(a.as_array()[1].as_number().tag, Number::Tag::I64);
    EXPECT_EQ(a.as_array()[2].as_number().tag, Number::Tag::F64);
    EXPECT_EQ(a.as_array()[6].as_string(), "\xC3\xA9\xF0\x9F\x98\x80\n");
    // Integers beyond 64 bits, and "-0", become floats, as they do in the reference reader.
    EXPECT_EQ(parse("18446744073709551616")->as_number().tag, Number::Tag::F64);
    // This is 2^64 - 1, the largest number that stays an integer; the text above is one more.
    // Large unsigned values are read through `u`, negative ones through `i`.
    EXPECT_EQ(parse("18446744073709551615")->as_number().u, UINT64_MAX);
    EXPECT_EQ(parse("-0")->as_number().tag, Number::Tag::F64);
    EXPECT_EQ(parse("-9223372036854775808")->as_number().i, INT64_MIN);
    // Too small for a double, yet underflow is not an error.
    EXPECT_TRUE(parse("1e-400"));
}

// A user's document keeps its numbers as written: a rewrite of it changes
// no digit of what it did not mean to change.
TEST(JsonWriter, NumbersGoBackExactlyAsWritten) {
    // Printing these from a double or a 64-bit integer would alter them: `0.10` would lose its
    // zero, `1E5` its capital letter, and the 30-digit integer most of its digits. The tree
    // therefore has to carry the source text along with the number.
    for (const char* text : {"0.10", "1e400", "-1E400", "18446744073709551616", "-9223372036854775809", "1.0",
                             "1E5", "-0", "2.50e-3", "123456789012345678901234567890", "1e-400", "7", "-7"}) {
        auto v = parse(std::string("{\"n\": [") + text + "]}");
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(write(*v, Style::Compact).value(), std::string("{\"n\":[") + text + "]}") << text;
        EXPECT_EQ(write_sorted(*v, Style::Pretty).value(), std::string("{\n  \"n\": [\n    ") + text + "\n  ]\n}")
            << text;
    }
    // Equal texts are equal numbers, and numbers made in code compare by value.
    EXPECT_EQ(*parse("0.10"), *parse("0.10"));
    // Both texts give the same double, so it is the spelling that sets them apart.
    EXPECT_FALSE(*parse("0.10") == *parse("0.1"));
    EXPECT_EQ(*parse("0.5"), Value(0.5));
    // A typed value cannot hold what lies beyond the double range.
    EXPECT_EQ(value_error<double>("1e400"), "number out of range");
    // Column 5 is the last byte of `1e400`. The tree reader reports the same failure without a
    // place.
    EXPECT_EQ(read_error<double>("1e400"), "number out of range at line 1 column 5");
    EXPECT_EQ(read_error<double>("1e300"), "<ok>");
}

TEST(JsonReader, DeepNestingIsRefusedWithoutOverflow) {
    // 127 open arrays are accepted and the 128th is refused at its own bracket.
    std::string ok(127, '['), bad(128, '[');
    ok += std::string(127, ']');
    EXPECT_TRUE(parse(ok));
    EXPECT_EQ(parse_error(bad), "recursion limit exceeded at line 1 column 128");
    // A million brackets fail at the same column as 128, so reading stops at the limit and the
    // depth of recursion does not grow with the input.
    std::string huge(1000000, '[');
    EXPECT_EQ(parse_error(huge), "recursion limit exceeded at line 1 column 128");
}

// A scalar of the wrong type is placed at its last byte: in `{"name": null}` that is column 13. An
// array or object is placed just before its opening bracket, so `{"name": {}}` gives column 9. A
// duplicate is placed at the end of the second key, and a missing field at the closing brace of
// its record. `1e3` counts as a float although it is whole, and the message shows it as `1000.0`.
TEST(JsonReader, TypedErrorsNameTheValueAndThePlace) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"name": {}})", "invalid type: map, expected a string at line 1 column 9"},
        {R"({"name": [1]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"name": "a\"b", "name": "c"})", "duplicate field `name` at line 1 column 23"},
        {R"({"port": 1})", "missing field `name` at line 1 column 11"},
        {R"({"name": "x", "port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 27"},
        {R"({"name": "x", "port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 24"},
        {R"({"name": "x", "port": 1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 25"},
        {R"({"name": "x", "port": 1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 25"},
        {R"({"name": "x", "port": null})", "invalid type: null, expected u16 at line 1 column 26"},
        {R"({"name": "x", "port": "1"})", "invalid type: string \"1\", expected u16 at line 1 column 25"},
        {R"({"name": "x", "tool": "Codex"})",
         "unknown variant `Codex`, expected one of `codex`, `claude`, `cursor`, `openclaw`, `openstandard`, `kiro`, "
         "`copilot`, `antigravity`, `grok` at line 1 column 29"},
        {R"({"name": "x", "tool": 3})", "invalid type: integer `3`, expected string or map at line 1 column 23"},
        {R"({"name": "x", "refs": [{"relHome": "~"}]})", "missing field `folder` at line 1 column 39"},
        {R"({"name": "x", "refs": {}})", "invalid type: map, expected a sequence at line 1 column 22"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"{\n  \"name\": true\n}", "invalid type: boolean `true`, expected a string at line 2 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<Sample>(c.text), c.error) << "input: " << c.text;
}

TEST(JsonReader, RecordPolicies) {
    // Unknown members are skipped whatever their shape, and a repeated unknown name is no
    // duplicate error, unlike a repeated field of the record.
    auto s = from_text<Sample>(R"({"name": "n", "unknown": [1, {"deep": 2}], "unknown": 3})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->port, 7);  // missing: the default stays
    EXPECT_FALSE(s->note);
    // Null is accepted for an optional field and leaves it empty; for the defaulted port it is a
    // type error.
    auto nulls = from_text<Sample>(R"({"name": "n", "note": null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->note);
    // A missing-field failure wins over text after the document only once the value has been read.
    EXPECT_EQ(read_error<Sample>("{} x"), "missing field `name` at line 1 column 2");
    // Here the record itself is complete, so the check for leftover text is reached and points at
    // the `x` in column 15.
    EXPECT_EQ(read_error<Sample>(R"({"name": "n"} x)"), "trailing characters at line 1 column 15");
}

TEST(JsonReader, RecordsAlsoReadAsArrays) {
    // Elements go to the fields in the order the codec lists them. The array stops after the
    // third, and the two fields left over keep their defaults.
    auto s = from_text<Sample>(R"(["n", 9, "note"])");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->port, 9);
    EXPECT_EQ(s->note, "note");
    // Both fields of this record are required, so one element is too few, and a third is refused
    // rather than ignored.
    EXPECT_EQ(value_error<SourceRef>(R"(["~"])"), "invalid length 1, expected struct SourceRef with 2 elements");
    EXPECT_EQ(value_error<SourceRef>(R"(["~", "a", "b"])"), "invalid length 3, expected fewer elements in array");
    // The only element lands on the first field, the name, and gets the same type error as it
    // would under its key.
    EXPECT_EQ(value_error<Sample>("[5]"), "invalid type: integer `5`, expected a string");
}

// The wording matches that of the text reader with the ` at line` ending left off, so callers must
// not rely on finding a place in it.
TEST(JsonReader, ValuesFromIpcCarryNoPlace) {
    EXPECT_EQ(value_error<Sample>(R"({"name": 5})"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(value_error<Sample>("{}"), "missing field `name`");
    // Parsing alone lets a repeated key through; the record reader is what refuses it.
    EXPECT_EQ(value_error<Sample>(R"({"name":"a","name":"b"})"), "duplicate field `name`");
    // Variant names are matched with their case, so `Today` is not `today`.
    EXPECT_EQ(value_error<UsageDateRange>(R"("Today")"),
              "unknown variant `Today`, expected one of `today`, `last7Days`, `last30Days`, `last90Days`, `allTime`");
    EXPECT_EQ(value_error<ToolId>("true"), "invalid type: boolean `true`, expected string or map");
}

// The rows stand on both sides of each type's limits. 2147483648 is 2^31, one too many for i32 but
// well inside u32, and 4294967296 is 2^32, which only u64 still holds. `1.0` and `1e2` are whole
// numbers in value, but their spelling makes them floats and no integer type takes them.
TEST(JsonReader, IntegerRanges) {
    struct Case {
        const char* text;
        // Whether each type accepts the text.
        bool u16, u32, i32, u64;
    } cases[] = {
        {"0", true, true, true, true},
        {"65535", true, true, true, true},
        {"65536", false, true, true, true},
        {"2147483647", false, true, true, true},
        {"2147483648", false, true, false, true},
        {"4294967295", false, true, false, true},
        {"4294967296", false, false, false, true},
        {"-1", false, false, true, false},
        {"-2147483648", false, false, true, false},
        {"-2147483649", false, false, false, false},
        {"1.0", false, false, false, false},
        {"1e2", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bool(from_text<uint16_t>(c.text)), c.u16) << c.text;
        EXPECT_EQ(bool(from_text<uint32_t>(c.text)), c.u32) << c.text;
        EXPECT_EQ(bool(from_text<int32_t>(c.text)), c.i32) << c.text;
        EXPECT_EQ(bool(from_text<uint64_t>(c.text)), c.u64) << c.text;
    }
}

TEST(JsonReader, ErrorsInsideArraysArePlacedAfterTheContainer) {
    // Failures raised without a place take the place where reading stopped.
    EXPECT_EQ(read_error<std::vector<SourceRef>>(R"([{"relHome": "a", "folder": "b"}, {}])"),
              "missing field `relHome` at line 1 column 36");
    // Column 18 is the `1` itself, the last byte read when the map's value failed.
    EXPECT_EQ(read_error<BoolMap>(R"({"a": true, "b": 1})"),
              "invalid type: integer `1`, expected a boolean at line 1 column 18");
}

TEST(JsonWriter, CompactAndPrettyForms) {
    // The keys are added as b, a, c, so insertion order and sorted order give different texts.
    Value v = Value::object();
    v.push("b", Value::array());
    v.push("a", Value(Object{}));
    Value arr = Value::array();
    arr.push_back(1);
    arr.push_back("x\"\n\x01/");
    arr.push_back(nullptr);
    arr.push_back(2.5);
    arr.push_back(-3);
    v.push("c", arr);
    EXPECT_EQ(*write(v), R"({"b":[],"a":{},"c":[1,"x\"\n\u0001/",null,2.5,-3]})");
    // Empty containers stay closed on one line even in the pretty form.
    EXPECT_EQ(*write(v, Style::Pretty),
              "{\n  \"b\": [],\n  \"a\": {},\n  \"c\": [\n    1,\n    \"x\\\"\\n\\u0001/\",\n    null,\n    2.5,\n"
              "    -3\n  ]\n}");
    EXPECT_EQ(*write_sorted(v), R"({"a":{},"b":[],"c":[1,"x\"\n\u0001/",null,2.5,-3]})");
}

TEST(JsonWriter, SortedWritingKeepsTheLastDuplicate) {
    auto v = parse(R"({"z": 1, "a": {"y": 1, "b": 2}, "z": 2, "\u00e9": 0, "B": 0})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*write_sorted(*v), "{\"B\":0,\"a\":{\"b\":2,\"y\":1},\"z\":2,\"\xC3\xA9\":0}");
}

TEST(JsonWriter, RefusesInvalidUtf8) {
    Value v = Value::object();
    // The byte 0xFF cannot occur in UTF-8. Building the value does not fail; the error comes when
    // it is written, so callers have to check the result of writing.
    v.push("path", Value(std::filesystem::path("/tmp/\xff")));
    auto r = write(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
}

// The special bytes are moved through all 18 places among 17 plain ones, so a writer that handles
// several bytes at a time meets them at the start, inside and at the end of a block. 0x7F is not
// escaped, and a cut-off sequence is refused whether more text follows it or not.
TEST(JsonWriter, EscapesWhereverTheByteStandsInALongText) {
    struct Case {
        const char* raw;
        const char* written;  // null: the text is refused
    } cases[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},
                 {"\xC3\xA9", "\xC3\xA9"}, {"\xff", nullptr}, {"\xE2\x82", nullptr}};
    for (const auto& c : cases) {
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string text = std::string(at, 'a') + c.raw + std::string(17 - at, 'b');
            auto out = write(Value(text));
            // Leaving here also keeps the null pointer out of the string concatenation below.
            if (!c.written) {
                EXPECT_FALSE(out) << at;
                continue;
            }
            ASSERT_TRUE(out) << at;
            EXPECT_EQ(*out, "\"" + std::string(at, 'a') + c.written + std::string(17 - at, 'b') + "\"") << at;
            // Reading the result back shows that escaping and unescaping undo each other at every
            // offset.
            auto back = parse(*out);
            ASSERT_TRUE(back) << at;
            EXPECT_EQ(back->as_string(), text) << at;
        }
    }
    // The reader stops at a raw control character wherever it stands.
    for (std::size_t at = 0; at <= 17; ++at) {
        // The closing quote is present, so the control character is the only thing wrong with the
        // text.
        auto raw = parse("\"" + std::string(at, 'a') + "\x01" + std::string(17 - at, 'b') + "\"");
        ASSERT_FALSE(raw) << at;
        EXPECT_EQ(raw.error().message, "control character (\\u0000-\\u001F) found while parsing a string") << at;
    }
}

// The exponent form starts at 1e16 and is used again for 1e-6, while 1e15 and 1e-5 are still
// written out. Whole numbers get `.0`; without it `1.0` would read back as an integer and lose its
// tag.
TEST(JsonWriter, FloatsReadBackAndLookLikeFloats) {
    struct Case {
        double d;
        const char* text;
    } cases[] = {{1.0, "1.0"},        {0.5, "0.5"},     {-0.0, "-0.0"},    {1e16, "1e16"},
                 {1e15, "1000000000000000.0"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.25e-7, "1.25e-7"},
                 {123456.789, "123456.789"}, {1.5e300, "1.5e300"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.d), c.text);
        auto back = parse(c.text);
        ASSERT_TRUE(back);
        // Zero and negative zero compare equal here, so the sign is covered by the text comparison
        // above.
        EXPECT_EQ(back->as_number().f, c.d);
    }
}

// Spacing is the one difference that does not count. Member order, a repeated key, the spelling of
// a number (`1.50` against `1.5`) and the kind of an empty container all do.
TEST(JsonValue, SameTreeTellsEveryDifferenceAReaderSees) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {R"({"a":[1,"x",null,true],"b":{"c":2.5}})", R"({ "a" : [1, "x", null, true], "b": {"c": 2.5} })", true},
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
        {R"({"a":1,"a":2})", R"({"a":2})", false},
        {R"([1])", R"([1.0])", false},
        {R"([1.50])", R"([1.5])", false},
        {R"([-1])", R"([1])", false},
        {R"(["a\u00e9"])", R"(["a\u00e8"])", false},
        {R"([true])", R"([1])", false},
        {R"([[]])", R"([{}])", false},
        {R"([1,2])", R"([1])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = parse(c.a), b = parse(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(same_tree(*a, *b), c.same);
        // Asked both ways round, since a walk over one side's elements could miss the extra `2`
        // when `[1]` is compared with `[1,2]`.
        EXPECT_EQ(same_tree(*b, *a), c.same);
    }
}

TEST(JsonText, LossyUtf8) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    // The literal is split because `b` is a hex digit and would otherwise become part of the
    // escape. The bad byte turns into U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
    // These bytes would decode to U+D800, half of a surrogate pair, which UTF-8 does not allow on
    // its own.
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));       // encoded surrogate
}
