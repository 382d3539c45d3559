// cmd_scan through deck-ipc, against a small library in the test's HOME.

#include <gtest/gtest.h>

#include "deck_ipc_process.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

using velmont_core::Settings;
using vdeck_test::home;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
namespace fs = std::filesystem;

namespace {

// Every "{H}" replaced by the test's HOME.
std::string with_home(std::string text) {
    const std::string h = home().string();
    // The search resumes just past the inserted path, so a HOME that itself held "{H}" could not
    // keep the loop running forever.
    for (auto at = text.find("{H}"); at != std::string::npos; at = text.find("{H}", at + h.size()))
        text.replace(at, 3, h);
    return text;
}

// Void because a fatal ASSERT can only return from a void function; it ends this helper, not the
// test that called it.
void save_untraced_settings() {
    Settings s = Settings::defaults();
    s.usage_tracing.enabled = false;
    ASSERT_TRUE(s.save());
}

TEST(CmdScan, AnswersTheScanOfTheGivenSources) {
    save_untraced_settings();
    // Kept as raw text, so the check at the end also catches a rewrite that merely reformats the
    // settings.
    std::string stored = vdeck_test::read_file(Settings::config_path());
    // The same skill is also put under extra. Main comes first in the request, so its copy is
    // listed and the other one becomes an error.
    write_file(home() / "main/skills/tone/SKILL.md", "x");
    write_file(home() / "main/skills/group/seo/SKILL.md", "x");
    write_file(home() / "main/mcp/docs/mcp.json", R"({"transport": "stdio", "command": "x"})");
    // The skillPath ties the lock entry to a scanned item: skills/group/seo/SKILL.md gives the id
    // skill:group/seo and, without the skill's own folder, the destSubpath group.
    write_file(home() / "main/skills-lock.json",
               R"({"skills": {"seo": {"source": "o/r", "sourceType": "github", "skillPath": "skills/group/seo/SKILL.md",
               "computedHash": ""}}})");
    write_file(home() / "extra/skills/tone/SKILL.md", "x");
    write_file(home() / "extra/hooks/lint/hook.json", R"({"id": "lint", "events": [], "command": "x"})");

    // The ids sent are not the ones answered: sourceId follows the label, so "Main Lib" sent as
    // sent-id comes back as main-lib. A missing folder does not fail the scan but adds an entry to
    // errors.
    auto run = run_deck_ipc(
        R"({"id":1,"cmd":"cmd_scan","args":{"input":{"sources":[)"
        R"({"id":"sent-id","label":"Main Lib","path":"~/main"},)"
        R"({"id":"x","label":"Extra","path":"~/extra"},)"
        R"({"id":"y","label":"Gone","path":"~/gone"}]}}})"
        "\n");
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    const std::string source_main = R"("sourceId":"main-lib","sourceLabel":"Main Lib","source":{"relHome":"~/main","folder":"main"})";
    const std::string source_extra = R"("sourceId":"extra","sourceLabel":"Extra","source":{"relHome":"~/extra","folder":"extra"})";
    // The line is compared whole, so key order and item order count too. Items are grouped by
    // kind, not by source: extra's hook comes before main's server.
    EXPECT_EQ(run.lines[0],
              with_home(R"({"id":1,"ok":{"items":[)"
                        R"({"id":"hook:lint","kind":"hook","name":"lint","sourcePath":"{H}/extra/hooks/lint","relativePath":"lint",)" +
                        source_extra +
                        R"(,"valid":false,"validationErrors":["hook must declare at least one event"]},)"
                        R"({"id":"mcp:docs","kind":"mcp","name":"docs","sourcePath":"{H}/main/mcp/docs","relativePath":"docs",)" +
                        source_main +
                        R"(,"valid":false,"validationErrors":["mcp server name is required"]},)"
                        R"({"id":"skill:group/seo","kind":"skill","name":"seo","sourcePath":"{H}/main/skills/group/seo","relativePath":"group/seo",)" +
                        source_main +
                        R"(,"valid":true,"validationErrors":[]},)"
                        R"({"id":"skill:tone","kind":"skill","name":"tone","sourcePath":"{H}/main/skills/tone","relativePath":"tone",)" +
                        source_main +
                        R"(,"valid":true,"validationErrors":[]}],)"
                        R"("errors":[)"
                        R"({"path":"{H}/extra/skills/tone","message":"shadowed by higher-priority source \"Main Lib\", which already provides skill:tone"},)"
                        R"({"path":"{H}/gone","message":"source folder is missing or not a directory"}],)"
                        R"("lockedSkills":[{"itemId":"skill:group/seo","name":"seo","source":"o/r","sourceType":"github","sourceId":"main-lib","destSubpath":"group"}]}})"));
    // The given sources are used, not kept.
    EXPECT_EQ(vdeck_test::read_file(Settings::config_path()), stored);
}

TEST(CmdScan, RefusesBadArgumentsAndUnreadableSettings) {
    // One process takes all three requests, so a refused one must not keep the next from being
    // answered.
    auto run = run_deck_ipc(R"({"id":1,"cmd":"cmd_scan","args":{}})" "\n"
                            R"({"id":2,"cmd":"cmd_scan","args":{"input":{"paths":[]}}})" "\n"
                            R"({"id":3,"cmd":"cmd_scan","args":{"input":[[]]}})" "\n");
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], R"({"id":1,"err":"command cmd_scan missing required key input"})");
    EXPECT_EQ(run.lines[1], R"({"id":2,"err":"invalid args `input` for command `cmd_scan`: missing field `sources`"})");
    // The array form of the input; an empty list scans the shared root.
    EXPECT_EQ(run.lines[2].rfind(R"({"id":3,"ok":{"items":[)", 0), 0u) << run.lines[2];

    // An empty source list was accepted above, so the error here comes from the settings file.
    write_file(Settings::config_path(), "{oops");
    auto broken = run_deck_ipc(R"({"id":4,"cmd":"cmd_scan","args":{"input":{"sources":[]}}})" "\n");
    ASSERT_EQ(broken.lines.size(), 1u);
    // rfind with position 0 tests for a prefix; the rest of the message is the parser's own
    // wording and is left open.
    EXPECT_EQ(broken.lines[0].rfind(
                  R"({"id":4,"err":{"code":"manifest_malformed","details":null,"message":"failed to parse settings: )", 0),
              0u)
        << broken.lines[0];
}

}  // namespace
