/*
 * Checks how an MCP manifest is read from text and loaded from a folder, mostly by comparing whole
 * error messages. The two table tests send each text through `outcome`, which folds a result into
 * one string, so that accepted and refused texts can share a table. The other tests compare
 * complete parsed values, try the rule for variable names alone, and load real files below the
 * test home. As messages are compared in full, rewording one in the parser needs the same change
 * here.
 */
#include <gtest/gtest.h>

#include "library/mcp.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

// The message of a refused manifest, or "ok".
std::string outcome(std::string_view text) {
    // The parsed value is dropped, so a row expecting "ok" proves acceptance only; `ValidResult`
    // compares the contents.
    auto m = mcp::parse_manifest(text);
    return m ? "ok" : m.error().message;
}

}  // namespace

// Rows with one fault pin a rule's text, rows with several pin which rule speaks first: schema,
// then name, then env, then the needs of the transport. A null `$schema`, `url` or `env` counts as
// absent, but an empty `url` on stdio counts as given and is refused. A blank `command` is as good
// as none on both transports: stdio refuses it, http lets it pass.
TEST(McpManifest, RefusalsInRuleOrder) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"transport": "stdio", "command": "npx"})", "mcp server name is required"},
        {R"({"name": "  ", "transport": "stdio", "command": "npx"})", "mcp server name is required"},
        {R"({"$schema": "velmont-deck.mcp.v1", "name": "a", "transport": "stdio", "command": "x"})", "ok"},
        {R"({"$schema": null, "name": "a", "transport": "stdio", "command": "x"})", "ok"},
        // The schema check comes before every later rule.
        {R"({"$schema": "Velmont-Deck.mcp.v1", "transport": "http"})",
         "unsupported $schema (expected velmont-deck.mcp.v1)"},
        {R"({"name": "a", "transport": "stdio", "command": "   "})", "stdio transport requires a command"},
        {R"({"name": "a", "transport": "stdio"})", "stdio transport requires a command"},
        {R"({"name": "a", "transport": "stdio", "command": "x", "url": ""})", "`url` is not used by the stdio transport"},
        {R"({"name": "a", "transport": "stdio", "command": "x", "url": null})", "ok"},
        {R"({"name": "a", "transport": "http"})", "http transport requires an http(s) url"},
        {R"({"name": "a", "transport": "http", "url": "ftp://host"})", "http transport requires an http(s) url"},
        {R"({"name": "a", "transport": "http", "url": "HTTPS://host"})", "http transport requires an http(s) url"},
        {R"({"name": "a", "transport": "http", "url": " https://host"})", "http transport requires an http(s) url"},
        {R"({"name": "a", "transport": "http", "url": "http://"})", "ok"},
        {R"({"name": "a", "transport": "http", "url": "https://h", "command": "x"})",
         "`command` is not used by the http transport"},
        {R"({"name": "a", "transport": "http", "url": "https://h", "args": ["x"]})",
         "`command` is not used by the http transport"},
        {R"({"name": "a", "transport": "http", "url": "https://h", "command": "  "})", "ok"},
        {R"({"name": "a", "transport": "stdio", "command": "x", "env": {"API_KEY": "v"}})",
         "env must be an array of variable names; values are never stored"},
        {R"({"name": "a", "transport": "stdio", "command": "x", "env": ["1ABC"]})",
         "env must be an array of variable names; values are never stored"},
        {R"({"name": "a", "transport": "stdio", "command": "x", "env": ["MY-VAR"]})",
         "env must be an array of variable names; values are never stored"},
        {R"({"name": "a", "transport": "stdio", "command": "x", "env": [""]})",
         "env must be an array of variable names; values are never stored"},
        {R"({"name": "a", "transport": "stdio", "command": "x", "env": [5]})",
         "env must be an array of variable names; values are never stored"},
        {R"({"name": "a", "transport": "stdio", "command": "x", "env": "API_KEY"})",
         "env must be an array of variable names; values are never stored"},
        {R"({"name": "a", "transport": "stdio", "command": "x", "env": null, "extra": [1]})", "ok"},
        // A bad name hides a bad env; a bad env hides a missing command.
        {R"({"name": "", "transport": "stdio", "env": 1})", "mcp server name is required"},
        {R"({"name": "a", "transport": "stdio", "env": 1})",
         "env must be an array of variable names; values are never stored"},
    };
    // All rows fail on this one line, so the input is printed to tell which row it was.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

TEST(McpManifest, ReaderFaultsNameTheirClassAndPlace) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "invalid mcp.json (Eof error at line 1, column 0)"},
        {"{\"name\": \"a\",\n \"command\": \"x\"}", "invalid mcp.json (Data error at line 2, column 16)"},
        {R"({"name": "a", "transport": "Stdio"})", "invalid mcp.json (Data error at line 1, column 34)"},
        {R"({"name": 5, "transport": "stdio"})", "invalid mcp.json (Data error at line 1, column 10)"},
        {R"({"name": "a", "name": "b", "transport": "stdio"})", "invalid mcp.json (Data error at line 1, column 20)"},
        {R"({"name": "a", "transport": "stdio", "args": null})", "invalid mcp.json (Data error at line 1, column 48)"},
        {R"({"name": "a", "transport": "stdio")", "invalid mcp.json (Eof error at line 1, column 34)"},
        {R"({"name": "a" "transport": "stdio"})", "invalid mcp.json (Syntax error at line 1, column 14)"},
        {R"({"name": "a", "transport": "stdio", "command": "x"} x)", "invalid mcp.json (Syntax error at line 1, column 53)"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

// The name is trimmed, while the command keeps its blanks and repeated env names stay, in the
// order given.
TEST(McpManifest, ValidResult) {
    auto stdio = mcp::parse_manifest(
        R"({"name": " docs ", "transport": "stdio", "command": " npx ", "args": ["-y", "srv"], "env": ["API_KEY", "_X1", "API_KEY"]})");
    ASSERT_TRUE(stdio);
    // The expected fields are set by position: name, transport, command, args, env, url.
    // Reordering the struct changes what these lines mean.
    EXPECT_EQ(*stdio, (mcp::McpManifest{"docs", mcp::McpTransport::Stdio, " npx ", {"-y", "srv"},
                                        {"API_KEY", "_X1", "API_KEY"}, std::nullopt}));

    // An empty command on http comes back as no command at all, not as an empty string.
    auto http = mcp::parse_manifest(R"({"name": "web", "transport": "http", "url": "https://h/x", "command": ""})");
    ASSERT_TRUE(http);
    EXPECT_EQ(*http, (mcp::McpManifest{"web", mcp::McpTransport::Http, std::nullopt, {}, {}, "https://h/x"}));
}

// A name starts with an ASCII letter or underscore and goes on with those or digits, in either
// case. The last bad name is a single non-ASCII letter in UTF-8, so a locale-dependent letter test
// would not do.
TEST(McpManifest, EnvNames) {
    for (const char* good : {"A", "_", "_X1", "api_KEY9"}) EXPECT_TRUE(mcp::is_env_name(good)) << good;
    for (const char* bad : {"", "1A", "A-B", "A.B", "A B", "\xc3\xa4"}) EXPECT_FALSE(mcp::is_env_name(bad)) << bad;
}

TEST(McpManifest, ReadFailuresNameTheKindOnly) {
    // The loader takes the folder and adds `mcp.json` itself. Here even the folder is absent,
    // which reads the same as a missing file.
    auto missing = mcp::load_manifest(home() / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "cannot read mcp.json: not found");

    // The byte 0xff never occurs in UTF-8. The text also lacks a transport, yet no line and column
    // are reported, so the encoding fault wins over the manifest's own faults.
    write_file(home() / "bytes/mcp.json", "{\"name\": \"\xff\"}");
    EXPECT_EQ(mcp::load_manifest(home() / "bytes").error().message, "cannot read mcp.json: invalid data");

    // On POSIX systems a folder can be opened for reading and fails only when read, so checking
    // the open alone would not catch this case.
    std::filesystem::create_directories(home() / "dir/mcp.json");
    EXPECT_EQ(mcp::load_manifest(home() / "dir").error().message, "cannot read mcp.json: is a directory");

    write_file(home() / "ok/mcp.json", R"({"name": "a", "transport": "stdio", "command": "x"})");
    EXPECT_TRUE(mcp::load_manifest(home() / "ok"));
}
