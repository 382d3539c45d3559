// The headless command line as harnesses run it: the executable through a
// link named vdeck, in a fixture home, one JSON line and an exit code.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/parse.hpp"
#include "run_command.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

// Each test builds this fixture anew, and create_symlink throws when the link already exists, so
// home() must hold no entry named vdeck when the constructor runs.
class Vdeck : public testing::Test {
protected:
    Vdeck() {
        // The shell passes ./vdeck as the first argument, and that file name alone selects the
        // headless mode, so the tests need no extra word before the command.
        fs::create_symlink(VELMONT_DECK_BIN, home() / "vdeck");
        const fs::path lib = home() / ".velmont";
        write_file(lib / "skills/pdf/SKILL.md", "---\nname: pdf\ndescription: PDF tools\n---\nUse it.\n");
        write_file(lib / "rules/style.md", "Use tabs.\n");
        // The capabilities stand here with the skill first, while the show and bundle tests expect
        // the rule first or apart, so reordering this list should not change their results. The
        // tool name has to be one that is not installed, because the bundle test expects
        // "installed":false for it.
        write_file(home() / ".velmont-suites.json",
                   R"({"version": 1, "suites": [{"id": "dev", "name": "Dev", "capabilities": ["skill:pdf", "rule:style.md"],
                       "agent": {"emoji": "🤖", "instructions": "Be brief.", "requiredClis": ["no-such-tool"]},
                       "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}]})");
    }

    // Standard output and the exit code; standard error to `err` when given.
    vdeck_test::Ran vdeck(const std::string& args, const std::string& err = "/dev/null") {
        // The arguments go into the shell line unquoted, so a caller quotes its own words, as in
        // 'a b'. The error path is put in single quotes and so must contain none. The redirection
        // empties that file at the start of each run.
        return vdeck_test::run_command("cd '" + home().string() + "' && ./vdeck " + args + " 2>'" + err + "'");
    }
};

TEST_F(Vdeck, EachCommandPrintsItsDocument) {
    auto version = vdeck("version");
    EXPECT_EQ(version.out, "{\"appVersion\":\"0.18.0\",\"contract\":1,\"schema\":1}\n");
    EXPECT_EQ(version.status, 0);
    // Here the executable runs under its own name, so the word vdeck has to come second to select
    // the same mode. The --json flag leaves the output unchanged.
    auto second_word = vdeck_test::run_command("'" + std::string(VELMONT_DECK_BIN) + "' vdeck --json version");
    EXPECT_EQ(second_word.out, version.out);

    auto list = vdeck("agents list");
    EXPECT_EQ(list.status, 0);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The expected text stops inside the version value, so that value is left open.
    EXPECT_EQ(list.out.rfind(R"({"agents":[{"capabilityCounts":{"agent":0,"command":0,"hook":0,"mcp":0,"rule":1,"skill":1},)"
                             R"("description":null,"emoji":"🤖","id":"dev","isAgent":true,"name":"Dev",)"
                             R"("requiredClis":["no-such-tool"],"version":")", 0), 0u) << list.out;

    auto show = vdeck("agents show dev");
    EXPECT_EQ(show.status, 0);
    EXPECT_NE(show.out.find(R"("capabilities":["rule:style.md","skill:pdf"])"), std::string::npos) << show.out;

    auto bundle = vdeck("bundle dev --harness claude");
    // The later lines read paths out of this document, so the test stops here if the command
    // failed.
    ASSERT_EQ(bundle.status, 0) << bundle.out;
    auto doc = velmont_core::json::parse(bundle.out);
    ASSERT_TRUE(doc) << bundle.out;
    const velmont_core::json::Value* manifest = doc->find("bundle");
    const fs::path root = manifest->find("root")->as_string();
    EXPECT_TRUE(fs::exists(root / "bundle.json"));
    EXPECT_TRUE(fs::exists(root / "plugin/skills/pdf/SKILL.md"));
    // The suite's own instructions come first, then a blank line, then a marker with the rule's id
    // and the text of the rule file.
    EXPECT_EQ(vdeck_test::read_file(root / "instructions.md"), "Be brief.\n\n<!-- rule:style.md -->\nUse tabs.\n");
    EXPECT_NE(bundle.out.find(R"("requiredClis":[{"id":"no-such-tool","installed":false}])"), std::string::npos);
    // The flag's value may follow an equals sign too, and a second run for the same suite prints
    // the same document, root path included.
    EXPECT_EQ(vdeck("bundle dev --harness=claude").out, bundle.out);

    auto skills = vdeck("skills list --harness codex --workspace '" + home().string() + "'");
    EXPECT_EQ(skills.status, 0);
    // The printed path has its links resolved, so the expected one goes through canonical.
    // Otherwise the test would fail wherever the fixture home lies behind a symbolic link.
    EXPECT_EQ(skills.out, R"({"schema":1,"skills":[{"description":"PDF tools","name":"pdf","path":")" +
                              fs::canonical(home() / ".velmont/skills/pdf/SKILL.md").string() +
                              R"(","scope":"deck","sourceLabel":"Default","workspace":null}]})" "\n");
}

TEST_F(Vdeck, ErrorsAreOneDocumentWithTheirExitCode) {
    struct Case {
        std::string args;
        std::string code;
        std::string message;
        int status;
    };
    // The messages are pasted into the expected JSON as they are, so a quote inside one must be
    // written here in its escaped form.
    const std::vector<Case> cases{
        {"", "INVALID_ARGUMENT", "Missing command", 2},
        {"agents show 'a b'", "INVALID_ARGUMENT", "Invalid suite id \\\"a b\\\"", 2},
        {"agents show nope", "NOT_FOUND", "No suite with id nope", 3},
        {"bundle nope --harness codex", "NOT_FOUND", "No suite with id nope", 3},
        {"bundle dev --harness Cursor", "UNSUPPORTED_HARNESS",
         "Unsupported harness \\\"Cursor\\\" (expected cursor, claude, codex, or grok)", 4},
        {"agents list --harness codex", "INVALID_ARGUMENT", "--harness is only valid for bundle and skills list", 2},
        {"--help", "INVALID_ARGUMENT", "Unknown flag --help", 2},
    };
    for (const Case& c : cases) {
        auto r = vdeck(c.args);
        EXPECT_EQ(r.out, "{\"error\":{\"code\":\"" + c.code + "\",\"message\":\"" + c.message + "\"},\"schema\":1}\n") << c.args;
        EXPECT_EQ(r.status, c.status) << c.args;
    }
    // This replaces the store the constructor wrote. Only the start of the message is compared,
    // since the parser's own detail follows it, and the version command still succeeds with the
    // store broken.
    write_file(home() / ".velmont-suites.json", "{oops");
    auto broken = vdeck("agents list");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out.rfind(R"({"error":{"code":"INTERNAL","message":"failed to parse suite store: )", 0), 0u);
    EXPECT_EQ(vdeck("version").status, 0);
}

TEST_F(Vdeck, ABrokenToolsCatalogIsOneWarningOnStandardError) {
    velmont_core::Settings settings = velmont_core::Settings::defaults();
    // The file is written under home(), so the warning can appear only if the program expands the
    // tilde to the fixture home.
    settings.cli_tools_path = "~/tools.json";
    ASSERT_TRUE(settings.save());
    write_file(home() / "tools.json", "not json");
    const fs::path err = home() / "err.txt";
    auto r = vdeck("agents list", err.string());
    EXPECT_EQ(r.status, 0);
    // The parser takes the n of "not json" for the start of null and fails on the o, hence column
    // 2.
    EXPECT_EQ(vdeck_test::read_file(err),
              "vdeck: ignoring CLI tools override: failed to parse settings: malformed CLI tools catalog: "
              "expected ident at line 1 column 2\n");
    EXPECT_EQ(vdeck("version", err.string()).status, 0);
    EXPECT_EQ(vdeck_test::read_file(err), "");  // the version reads no settings
}

// Whatever the answer would have been: a document that cannot be written
// is an internal failure.
TEST_F(Vdeck, AnOutputThatCannotBeWrittenEndsWithOne) {
    for (const char* args : {"version", "", "agents show nope", "--help"}) {
        for (const char* output : {">&-", ">/dev/full"}) {
            // The first redirection closes standard output and the second makes writes fail as on
            // a full disk. Both apply to vdeck alone, so echo can still print its exit code into
            // r.out. With a working output the four commands would end with 0, 2, 3 and 2.
            auto r = vdeck_test::run_command("cd '" + home().string() + "' && ./vdeck " + args + " " + output + "; echo $?");
            EXPECT_EQ(r.out, "1\n") << args << " " << output;
        }
    }
}

}  // namespace
