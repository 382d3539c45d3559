/*
 * Checks the catalog of command line tools and the probes that find out whether a tool is
 * installed and signed in. The catalog tests follow its path from the built-in list or a user's
 * file, through parsing, to the merge in which the user's entries override the built-in ones. The
 * probe tests run small shell scripts written under the test home folder and compare the whole
 * status that comes back. Those with a slow script rely on a short time limit, so they take real
 * time to run.
 */
#include "skills/cli_tools.hpp"

#include <gtest/gtest.h>

#include "test_home.hpp"

using namespace velmont_core;
using namespace velmont_core::cli_tools;
using namespace std::chrono_literals;
using vdeck_test::home;
using vdeck_test::write_file;
using vdeck_test::write_script;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> ids(const std::vector<CliTool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.id);
    return out;
}

// Without a category and without a sign-in command. Two tools made with the same id and name are
// equal, which the merge test relies on when it compares whole records.
CliTool tool(std::string id, std::string name = "Tool") {
    return CliTool{std::move(id), std::move(name), std::nullopt, "https://example.org", {"true", {}}, std::nullopt};
}

// A probed tool as a script with an absolute path.
CliCommand script(const std::string& name, const std::string& body) {
    // Scripts of the same name share one path, so each row of a table overwrites the script of the
    // row before. A script has to be run before the next one is written.
    return CliCommand{write_script(home() / "bin" / name, "#!/bin/sh\n" + body + "\n").string(), {}};
}

TEST(CliToolsCatalog, TheBuiltInCatalogHoldsElevenToolsInOrder) {
    auto catalog = bundled_catalog();
    ASSERT_TRUE(catalog) << catalog.error().message();
    EXPECT_EQ(ids(*catalog), (std::vector<std::string>{"node", "python3", "homebrew", "git", "ripgrep", "gh", "glab",
                                                       "claude", "codex", "cursor-agent", "vercel"}));
    std::vector<std::string> without_auth;
    for (const CliTool& t : *catalog) {
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(t.install_url.rfind("https://", 0), 0u) << t.id;
        EXPECT_EQ(t.check.args, std::vector<std::string>{"--version"}) << t.id;
        if (!t.auth) without_auth.push_back(t.id);
    }
    EXPECT_EQ(without_auth, (std::vector<std::string>{"node", "python3", "homebrew", "git", "ripgrep", "claude"}));
    EXPECT_EQ(find(*catalog, "gh")->auth, (CliCommand{"gh", {"auth", "status"}}));
    // The id and the program can differ, so a tool must be looked up by its id and run by its
    // program.
    EXPECT_EQ(find(*catalog, "ripgrep")->check.program, "rg");
    // Ids match by exact case, and an unknown id gives a null pointer.
    EXPECT_EQ(find(*catalog, "GH"), nullptr);
    EXPECT_EQ(*json::write(json::to_value(*find(*catalog, "node"))),
              R"({"id":"node","name":"Node.js","category":"Runtime","installUrl":"https://nodejs.org/en/download",)"
              R"("check":{"program":"node","args":["--version"]},"auth":null})");
}

TEST(CliToolsCatalog, ACatalogThatDoesNotReadFailsWhole) {
    struct Case {
        std::string text;
        std::string message;  // empty: reads
    };
    const std::string prefix = "failed to parse settings: malformed CLI tools catalog: ";
    // The columns can be counted in the texts: the missing `check` is reported at the closing
    // brace of its object, column 44, and the repeated `id` at the closing quote of the second
    // key, column 17. Unknown keys such as `extra` are accepted.
    const std::vector<Case> cases{
        {"[]", ""},
        {R"([{"id": "x", "name": "X", "installUrl": "u", "check": {"program": "x"}, "extra": [1], "auth": null}])", ""},
        {R"({"id": "x"})", prefix + "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"id": "x", "name": "X", "installUrl": "u"}])", prefix + "missing field `check` at line 1 column 44"},
        {R"([{"id": "x", "id": "y"}])", prefix + "duplicate field `id` at line 1 column 17"},
        {"[] []", prefix + "trailing characters at line 1 column 4"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_catalog(c.text);
        if (c.message.empty()) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().kind(), CoreError::Kind::SettingsParse);
            EXPECT_EQ(parsed.error().message(), c.message);
        }
    }
    // The second row gives no args, which reads as an empty list and not as a missing field.
    EXPECT_EQ(parse_catalog(cases[1].text).value()[0].check.args, std::vector<std::string>{});
}

TEST(CliToolsCatalog, AUserFileIsOptionalAndReadWhole) {
    // A missing file is a success without a catalog, which keeps it apart from a file that exists
    // but cannot be read, such as the folder below.
    EXPECT_EQ(read_catalog_file(home() / "missing.json").value(), std::nullopt);
    fs::create_directories(home() / "folder.json");
    auto folder = read_catalog_file(home() / "folder.json");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), CoreError::Kind::Io);
    write_file(home() / "tools.json", R"([{"id": "gh", "name": "Mine", "installUrl": "u", "check": {"program": "gh"}}])");
    // Only the user's own entry comes back: reading the file does not mix in the built-in tools.
    EXPECT_EQ(ids(read_catalog_file(home() / "tools.json").value().value()), std::vector<std::string>{"gh"});
}

TEST(CliToolsCatalog, OverridesReplaceWholeInPlaceOrComeLast) {
    struct Case {
        std::string name;
        std::vector<CliTool> overrides;
        std::vector<std::string> ids;
        std::vector<std::string> names;
    };
    const std::vector<CliTool> base{tool("a", "A"), tool("b", "B"), tool("c", "C")};
    const std::vector<Case> cases{
        {"nothing", {}, {"a", "b", "c"}, {"A", "B", "C"}},
        {"replaced in place", {tool("b", "B2")}, {"a", "b", "c"}, {"A", "B2", "C"}},
        {"new ids in their order", {tool("y", "Y"), tool("x", "X")}, {"a", "b", "c", "y", "x"}, {"A", "B", "C", "Y", "X"}},
        {"a repeated id: the later wins at the first place", {tool("n", "N1"), tool("m", "M"), tool("n", "N2")},
         {"a", "b", "c", "n", "m"}, {"A", "B", "C", "N2", "M"}},
        {"ids compare by bytes", {tool("A", "upper")}, {"a", "b", "c", "A"}, {"A", "B", "C", "upper"}},
    };
    for (const Case& c : cases) {
        // The ids show where each entry ended up and the names show which record won, so both
        // lists are needed to tell a replacement in place from an entry moved to the end.
        std::vector<CliTool> merged = merge_catalogs(base, c.overrides);
        EXPECT_EQ(ids(merged), c.ids) << c.name;
        std::vector<std::string> names;
        for (const auto& t : merged) names.push_back(t.name);
        EXPECT_EQ(names, c.names) << c.name;
    }
    CliTool no_auth = tool("gh");
    auto merged = merge_catalogs(bundled_catalog().value(), {no_auth});
    // Index 5 is the place of gh in the built-in list. The override has no sign-in command, and
    // the built-in one must not be carried over into it.
    EXPECT_EQ(merged[5], no_auth);
}

TEST(CliToolsProbe, TheVersionIsTheFirstLineThatIsNotBlank) {
    struct Case {
        std::string out;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases{
        {"", std::nullopt},
        {"\n  \n\t\r\n", std::nullopt},
        {"v20.1.0\n", "v20.1.0"},
        {"\n   git version 2.39  \r\nmore\n", "git version 2.39"},
        {"no line feed", "no line feed"},
    };
    // Each line is trimmed before it is judged, so one holding only spaces, tabs or a carriage
    // return counts as blank. Later lines are ignored.
    for (const Case& c : cases) EXPECT_EQ(parse_version(c.out), c.version) << c.out;
}

TEST(CliToolsProbe, ChecksFoldEveryOutcomeIntoTheStatus) {
    struct Case {
        std::string name;
        std::string check;  // script body; empty: a program that does not exist
        // Absent means that the tool has no sign-in command, so its state is NotApplicable. Where
        // a failing check comes with a script that would succeed, the state is still
        // NotApplicable, because the sign-in result does not count for a tool that is not
        // installed.
        std::optional<std::string> auth;
        CliToolStatus status;
    };
    using enum AuthState;
    // A version is taken from standard output only, and a tool without one still counts as
    // installed. The last row prints a million characters, more than a pipe normally holds, so the
    // output must be read while the tool is still running.
    const std::vector<Case> cases{
        {"version on its second line", "echo; echo '  1.2.3 \r'; echo later", std::nullopt, {"t", true, "1.2.3", NotApplicable, {}}},
        {"version on standard error only", "echo v1 >&2", std::nullopt, {"t", true, {}, NotApplicable, {}}},
        {"nothing printed", "exit 0", std::nullopt, {"t", true, {}, NotApplicable, {}}},
        {"exit status 1", "echo 1.0; exit 1", "exit 0", {"t", false, {}, NotApplicable, {}}},
        {"not installed", "", "exit 0", {"t", false, {}, NotApplicable, {}}},
        {"check too slow", "sleep 30", std::nullopt, {"t", false, {}, NotApplicable, "Check timed out."}},
        {"signed in", "echo 2", "exit 0", {"t", true, "2", Authed, {}}},
        {"signed out", "echo 2", "exit 1", {"t", true, "2", NotAuthed, {}}},
        {"sign-in check too slow", "echo 2", "sleep 30", {"t", true, "2", Unknown, {}}},
        {"a chatty tool does not block on its pipe", "head -c 1000000 /dev/zero | tr '\\0' x; echo", std::nullopt,
         {"t", true, std::string(1000000, 'x'), NotApplicable, {}}},
    };
    for (const Case& c : cases) {
        CliTool t = tool("t");
        t.check = c.check.empty() ? CliCommand{(home() / "bin/absent").string(), {}} : script("check", c.check);
        if (c.auth) t.auth = script("auth", *c.auth);
        // The limit of 1500 ms lies far below the 30 seconds the slow scripts sleep and leaves the
        // quick ones time to start.
        EXPECT_EQ(check_tool(t, 1500ms), c.status) << c.name;
        // Only the row whose check runs out of time has a message. It is passed over here, because
        // is_installed is called without the short limit.
        if (!c.status.message) {
            EXPECT_EQ(is_installed(t), c.status.installed) << c.name;
        }
    }
    CliTool unstartable = tool("t");
    unstartable.check = script("check", "exit 0");
    unstartable.auth = CliCommand{(home() / "bin/absent").string(), {}};
    // A sign-in command that cannot be started says nothing about the account, so the state is
    // Unknown and not NotAuthed. The check itself succeeds, otherwise the state would be
    // NotApplicable.
    EXPECT_EQ(check_tool(unstartable).auth, AuthState::Unknown);
}

}  // namespace
