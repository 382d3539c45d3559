/*
 * Checks how a markdown agent file becomes TOML, working from the parts up to the whole. Tables of
 * input and exact output cover reading one front matter key, splitting the text into front matter
 * and body, and choosing a quoting form for a string. The last test runs the full conversion,
 * where those steps meet the fallback name and the trimming of the instructions. The rows share no
 * state, so they can be reordered or extended freely.
 */
#include "projection/codex_agent.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmont_core::codex_agent;

// In want, nullopt means that the key is absent, while an empty string means that it is there with
// no value, as for "name:".
struct FieldCase {
    const char* front_matter;
    const char* key;
    std::optional<std::string> want;
};

TEST(CodexAgentField, ReadsOneKey) {
    // Quotes come off only as a matching pair around the whole value, and a doubled apostrophe
    // inside stays doubled. Indented lines that follow are joined with one space each, until a
    // blank line or the next key. A key must start its line and touch its colon.
    const FieldCase cases[] = {
        {"name: Reviewer\ndescription: Checks code", "name", "Reviewer"},
        {"name: Reviewer\ndescription: Checks code", "description", "Checks code"},
        {"name: \"Quoted Name\"", "name", "Quoted Name"},
        {"name: 'it''s'", "name", "it''s"},
        {"name: \"", "name", "\""},
        {"name: 'mismatched\"", "name", "'mismatched\""},
        {"description: one\n  two\n\tthree\nname: x", "description", "one two three"},
        {"description: one\n\n  two", "description", "one"},
        {"description:\n  later", "description", "later"},
        {"name:", "name", ""},
        {"name : spaced", "name", std::nullopt},
        {"  name: indented", "name", std::nullopt},
        {"names: other\nname: right", "name", "right"},
        {"name: first\r\nname: second", "name", "first"},
        {"title: x", "name", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(field(c.front_matter, c.key), c.want) << c.front_matter;
}

// Where front is nullopt, body has to be the whole input, byte for byte.
struct SplitCase {
    const char* text;
    std::optional<std::string> front;
    std::string body;
};

TEST(CodexAgentSplit, FindsFrontMatter) {
    // The closing line may end in spaces, and blank lines and indentation before the body are
    // dropped, but its final newline stays. A later --- belongs to the body.
    const SplitCase cases[] = {
        {"---\nname: a\n---\nbody\n", "name: a", "body\n"},
        {"---\nname: a\n---", "name: a", ""},
        {"---\nname: a\n---  \n\n  body", "name: a", "body"},
        {"---\r\nname: a\r\n---\r\nbody", std::nullopt, "---\r\nname: a\r\n---\r\nbody"},
        {"---\nname: a\nno close", std::nullopt, "---\nname: a\nno close"},
        {"# Title\n---\nx", std::nullopt, "# Title\n---\nx"},
        {"---\na\n---\nb\n---\nc", "a", "b\n---\nc"},
    };
    for (const auto& c : cases) {
        SplitMarkdown s = split(c.text);
        // The conversion gives both sides the same optional string type for the comparison.
        EXPECT_EQ(s.front_matter ? std::optional<std::string>(*s.front_matter) : std::nullopt, c.front) << c.text;
        EXPECT_EQ(s.body, c.body) << c.text;
    }
}

struct FormCase {
    const char* name;
    std::string value;
    std::string toml;
};

TEST(CodexAgentToml, ChoosesTheFirstFittingStringForm) {
    // The order tried is basic, literal, multi-line basic, multi-line literal, then escaped. For
    // example, it's C:\x has a backslash, which rules out both basic forms, and an apostrophe,
    // which rules out the plain literal. A value with a line end starts on a new line after the
    // delimiter, since TOML drops that first newline. In the escaped multi-line form only the
    // third of four quotes gets a backslash, enough to break the run.
    const FormCase cases[] = {
        {"basic", "Reviewer", "\"Reviewer\""},
        {"basic keeps a tab", "a\tb", "\"a\tb\""},
        {"empty basic", "", "\"\""},
        {"literal for quotes", "say \"hi\"", "'say \"hi\"'"},
        {"literal for a backslash", "C:\\dir", "'C:\\dir'"},
        {"multi-line basic", "one\ntwo 'x'", "\"\"\"\none\ntwo 'x'\"\"\""},
        {"multi-line basic on one line", "it's \"q\"", "\"\"\"it's \"q\"\"\"\""},
        {"multi-line literal", "it's C:\\x", "'''it's C:\\x'''"},
        {"multi-line literal with a line end", "a\\b\nit's", "'''\na\\b\nit's'''"},
        {"escaped for CR", "a\rb", "\"a\\rb\""},
        {"escaped single line", "q\"\"\"\"\x01\t\\", "\"q\\\"\\\"\\\"\\\"\\u0001\\t\\\\\""},
        {"escaped multi-line", "a\"\"\"\"b\n\x7f\x08\x0c", "\"\"\"\na\"\"\\\"\"b\n\\u007F\\b\\f\"\"\""},
        {"escaped keeps run of three apostrophes", "'''\x1b", "\"'''\\u001B\""},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_string(c.value), c.toml) << c.name;
}

TEST(CodexAgentToml, WritesTheThreeKeys) {
    // The instructions lose their final newline but keep the inner one, hence the multi-line form.
    EXPECT_EQ(to_toml("---\nname: Reviewer\ndescription: Checks code\n---\nReview the diff.\nBe kind.\n", "fallback"),
              "name = \"Reviewer\"\n"
              "description = \"Checks code\"\n"
              "developer_instructions = \"\"\"\nReview the diff.\nBe kind.\"\"\"\n");
    // No front matter: the fallback name, an empty description, the whole text.
    EXPECT_EQ(to_toml("\n  Just do it.  \n", "helper"),
              "name = \"helper\"\ndescription = \"\"\ndeveloper_instructions = \"Just do it.\"\n");
    // An empty name falls back; the body may be empty.
    EXPECT_EQ(to_toml("---\nname:\n---", "stem"), "name = \"stem\"\ndescription = \"\"\ndeveloper_instructions = \"\"\n");
    // CR LF after the opening line is no front matter: all of it is instructions.
    EXPECT_EQ(parse("---\r\nname: x\r\n---\r\nbody", "f").developer_instructions, "---\r\nname: x\r\n---\r\nbody");
    const char* text = "---\nname: \"A \\\"b\\\"\"\n---\nline\twith tab\r\nand CR\n";
    // Only the sameness of two runs is checked here, not the form chosen.
    EXPECT_EQ(to_toml(text, "x"), to_toml(text, "x"));
}

}  // namespace
