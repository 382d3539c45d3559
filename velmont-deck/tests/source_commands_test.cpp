// The source, capability-body and starter-layout commands through deck-ipc.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

using velmont_core::Settings;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
namespace json = velmont_core::json;
namespace fs = std::filesystem;

namespace {

// Every "{H}" replaced by the test's HOME.
std::string with_home(std::string text) {
    const std::string h = home().string();
    // The search resumes behind the inserted path, so a HOME that itself held "{H}" would not be
    // replaced again without end. The 3 is the length of "{H}".
    for (auto at = text.find("{H}"); at != std::string::npos; at = text.find("{H}", at + h.size())) text.replace(at, 3, h);
    return text;
}

// `args` is JSON text and goes in as it stands, with only "{H}" expanded, so the caller must pass
// a complete value. The newline at the end is what lets `answers` join requests by plain
// concatenation.
std::string request(const std::string& cmd, const std::string& args = "{}") {
    return R"({"cmd":")" + cmd + R"(","args":)" + with_home(args) + "}\n";
}

// The answers of one deck-ipc run, one request a line.
std::vector<std::string> answers(const std::vector<std::string>& requests) {
    std::string input;
    for (const auto& r : requests) input += r;
    auto run = run_deck_ipc(input);
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. A run with too few answers therefore still returns, and a caller checks the size
    // itself before it indexes.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines.size(), requests.size());
    return run.lines;
}

std::string error_line(const std::string& code, const std::string& message) {
    // The literal opens no quote for the message: json::write adds the quotes and the escapes,
    // after "{H}" has been expanded. The tests compare whole lines, so the order code, details,
    // message matters.
    return R"({"err":{"code":")" + code + R"(","details":null,"message":)" + *json::write(json::Value(with_home(message))) +
           "}}";
}

// "id label path" of the stored sources of a settings answer.
std::vector<std::string> sources_of(const std::string& line) {
    auto v = json::parse(line);
    std::vector<std::string> out;
    // A refused or unparsable answer becomes one entry holding the raw line, so the comparison in
    // the test fails and prints it instead of a null being dereferenced.
    if (!v || !v->find("ok")) return {"not ok: " + line};
    for (const json::Value& s : v->find("ok")->find("sources")->as_array())
        out.push_back(s.find("id")->as_string() + " " + s.find("label")->as_string() + " " + s.find("path")->as_string());
    return out;
}

TEST(SourceCommands, SourcesAreAppendedAndRemovedByResolvedId) {
    fs::create_directories(home() / "lib");
    // All six go to one process in this order, so each works on the settings the ones before it
    // left. The third gives its input as an array, matched by position: path, then label.
    auto lines = answers({
        request("cmd_add_source", R"({"input":{"path":"~/lib","label":"Lib"}})"),
        request("cmd_add_source", R"({"input":{"path":"{H}/lib","label":"Lib"}})"),
        request("cmd_add_source", R"({"input":["~/lib",""]})"),
        request("cmd_resolve_sources"),
        request("cmd_remove_source", R"({"input":{"id":"lib-2"}})"),
        request("cmd_remove_source", R"({"input":{"id":"nope"}})"),
    });
    ASSERT_EQ(lines.size(), 6u);
    const std::string lib = home().string() + "/lib";
    // Added sources are stored with an empty id, hence the leading space: "" + " " + "Lib" + " " +
    // path. The "~" has been expanded by then.
    EXPECT_EQ(sources_of(lines[0]), std::vector<std::string>{" Lib " + lib});
    // Adding the same folder under the same label again is no error and is not merged: three adds
    // give three entries. The outer parentheses keep the macro from splitting the list at its
    // commas.
    EXPECT_EQ(sources_of(lines[2]), (std::vector<std::string>{" Lib " + lib, " Lib " + lib, "  " + lib}));
    // Ids are made when sources are resolved: "Lib" gives "lib", the second one takes "lib-2", and
    // an empty label falls back to "source".
    EXPECT_EQ(lines[3], with_home(R"({"ok":[{"id":"lib","label":"Lib","path":"{H}/lib"},)"
                                  R"({"id":"lib-2","label":"Lib","path":"{H}/lib"},)"
                                  R"({"id":"source","label":"","path":"{H}/lib"}]})"));
    // "lib-2" is stored nowhere, yet removing by it takes out one of the two equal Lib entries and
    // leaves the unlabelled one.
    EXPECT_EQ(sources_of(lines[4]), (std::vector<std::string>{" Lib " + lib, "  " + lib}));
    // An id that matches nothing is no error: the answer is the unchanged list.
    EXPECT_EQ(sources_of(lines[5]), sources_of(lines[4]));
    // Read back from disk by the test itself, after deck-ipc has ended: the changes were saved,
    // not just answered.
    auto stored = Settings::load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sources.size(), 2u);
}

TEST(SourceCommands, WithoutStoredSourcesTheSharedRootIsTheOneSource) {
    auto lines = answers({request("cmd_resolve_sources"), request("cmd_remove_source", R"({"input":{"id":"default"}})")});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], with_home(R"({"ok":[{"id":"default","label":"Default","path":"{H}/.velmont"}]})"));
    // Removing the default source removes nothing, yet the file is written.
    EXPECT_TRUE(sources_of(lines[1]).empty());
    EXPECT_TRUE(fs::exists(Settings::config_path()));
}

TEST(SourceCommands, RefusalsAnswerWithTheirCodeAndChangeNothing) {
    write_file(home() / "file.md", "x");
    // The first two have well-formed input and fail on the path; the other five fail while their
    // arguments are read.
    auto lines = answers({
        request("cmd_add_source", R"({"input":{"path":"~/file.md","label":"F"}})"),
        request("cmd_add_source", R"({"input":{"path":"~/missing","label":"M"}})"),
        request("cmd_add_source", R"({"input":{"path":"~/lib"}})"),
        request("cmd_remove_source"),
        request("cmd_read_capability_body", R"({"input":{}})"),
        request("cmd_scaffold_demo", R"({"input":{"mode":"replace"}})"),
        request("cmd_scaffold_demo", R"({"input":{}})"),
    });
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], error_line("source_path_invalid", "Source path is not a directory: {H}/file.md"));
    EXPECT_EQ(lines[1], error_line("source_path_invalid", "Source path is not a directory: {H}/missing"));
    // Argument errors carry a bare string under "err" and no code object, so error_line does not
    // fit them.
    EXPECT_EQ(lines[2], R"({"err":"invalid args `input` for command `cmd_add_source`: missing field `label`"})");
    EXPECT_EQ(lines[3], R"({"err":"command cmd_remove_source missing required key input"})");
    EXPECT_EQ(lines[4], R"({"err":"invalid args `input` for command `cmd_read_capability_body`: missing field `path`"})");
    EXPECT_EQ(lines[5], R"({"err":"invalid args `input` for command `cmd_scaffold_demo`: unknown variant `replace`, expected `merge` or `overwrite`"})");
    EXPECT_EQ(lines[6], R"({"err":"invalid args `input` for command `cmd_scaffold_demo`: missing field `mode`"})");
    // Neither a settings file nor the library folder appears, so a refusal comes before anything
    // is written.
    EXPECT_FALSE(fs::exists(Settings::config_path()));
    EXPECT_FALSE(fs::exists(home() / ".velmont"));
}

TEST(SourceCommands, UnreadableSettingsStopEveryCommandBeforeItActs) {
    write_file(Settings::config_path(), "{oops");
    // The folder exists, so the add cannot fail on its path: the settings are the only thing left
    // to refuse it.
    fs::create_directories(home() / "lib");
    auto lines = answers({
        request("cmd_add_source", R"({"input":{"path":"~/lib","label":"Lib"}})"),
        request("cmd_remove_source", R"({"input":{"id":"lib"}})"),
        request("cmd_resolve_sources"),
        request("cmd_read_capability_body", R"({"input":{"path":"~/lib"}})"),
        request("cmd_scaffold_demo", R"({"input":{"mode":"merge"}})"),
    });
    // rfind with position 0 matches only at the start of the line. The rest of the message is the
    // parser's own detail and is left open.
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind(R"({"err":{"code":"manifest_malformed","details":null,"message":"failed to parse settings: )", 0), 0u)
            << line;
    EXPECT_EQ(read_file(Settings::config_path()), "{oops");
    EXPECT_FALSE(fs::exists(home() / ".velmont"));
}

TEST(SourceCommands, BodiesAreReadOnlyInsideKnownRoots) {
    Settings s = Settings::defaults();
    s.sources = {velmont_core::SourceConfig{"", "Lib", home() / "lib"}};
    ASSERT_TRUE(s.save());
    // Front matter, outer spaces and non-ASCII letters are all there to show that the body comes
    // back unchanged, not trimmed or stripped.
    const std::string body = "---\ndescription: d\n---\n\n  Body with ünïcode  \n";
    write_file(home() / "lib/rules/r.md", body);
    write_file(home() / "outside/secret.md", "secret");
    write_file(home() / "lib/bad.md", "\xff\xfe");
    // By its text a path through this link lies inside lib; only following the link shows that it
    // leads out.
    fs::create_directory_symlink(home() / "outside", home() / "lib/escape");
    auto lines = answers({
        request("cmd_read_capability_body", R"({"input":{"path":"~/lib/rules/r.md"}})"),
        request("cmd_read_capability_body", R"({"input":{"path":"~/lib/rules/../../outside/secret.md"}})"),
        request("cmd_read_capability_body", R"({"input":{"path":"~/lib/escape/secret.md"}})"),
        request("cmd_read_capability_body", R"({"input":{"path":"~/lib/rules/missing.md"}})"),
        request("cmd_read_capability_body", R"({"input":{"path":"~/lib"}})"),
        request("cmd_read_capability_body", R"({"input":{"path":"~/lib/bad.md"}})"),
    });
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], R"({"ok":)" + *json::write(json::Value(body)) + "}");
    // The message repeats the path as asked for, with "~" expanded but ".." kept, although the
    // decision follows where it leads.
    EXPECT_EQ(lines[1], error_line("path_not_openable",
                                   "Refusing to read a path outside known roots: {H}/lib/rules/../../outside/secret.md"));
    EXPECT_EQ(lines[2], error_line("path_not_openable", "Refusing to read a path outside known roots: {H}/lib/escape/secret.md"));
    // A missing file gets the same refusal as one outside, even though its folder is inside a
    // root.
    EXPECT_EQ(lines[3], error_line("path_not_openable", "Refusing to read a path outside known roots: {H}/lib/rules/missing.md"));
    // The root itself passes the check on roots and fails only at the read. Just the start is
    // compared, as more text follows the system's message.
    EXPECT_EQ(lines[4].rfind(R"({"err":{"code":"read_failed","details":null,"message":"Is a directory)", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], error_line("read_failed", "stream did not contain valid UTF-8"));
}

// A pipe where a file is read (a capability body, a hook's manifest, a
// skill's SKILL.md, the settings file) is a read failure at once: neither
// that command nor the next one waits for a writer that never comes.
TEST(SourceCommands, APipeWhereAFileIsReadFailsAtOnce) {
    Settings s = Settings::defaults();
    s.sources = {velmont_core::SourceConfig{"", "Lib", home() / "lib"}};
    s.usage_tracing.enabled = false;
    ASSERT_TRUE(s.save());
    for (const char* dir : {"lib/rules", "lib/hooks/h", "lib/skills/s"}) fs::create_directories(home() / dir);
    for (const char* fifo : {"lib/rules/pipe.md", "lib/hooks/h/hook.json", "lib/skills/s/SKILL.md"})
        ASSERT_EQ(::mkfifo((home() / fifo).c_str(), 0600), 0) << fifo;
    write_file(home() / "lib/rules/fine.md", "fine");
    // The plain file is asked for last, in the same process, so its answer shows that neither pipe
    // held up the commands after it.
    auto lines = answers({
        request("cmd_read_capability_body", R"({"input":{"path":"~/lib/rules/pipe.md"}})"),
        request("cmd_scan", R"({"input":{"sources":[{"id":"lib","label":"Lib","path":"~/lib"}]}})"),
        request("cmd_read_capability_body", R"({"input":{"path":"~/lib/rules/fine.md"}})"),
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], error_line("read_failed", "not a regular file"));
    auto scan = json::parse(lines[1]);
    ASSERT_TRUE(scan && scan->find("ok")) << lines[1];
    std::vector<std::string> ids;
    for (const json::Value& item : scan->find("ok")->find("items")->as_array()) ids.push_back(item.find("id")->as_string());
    // A pipe is no hook's manifest, no skill's SKILL.md and no rule file.
    EXPECT_EQ(ids, (std::vector<std::string>{"rule:fine.md"}));
    EXPECT_EQ(lines[2], R"({"ok":"fine"})");

    // mkfifo fails on a path that exists, so the saved settings file has to go first.
    fs::remove(Settings::config_path());
    ASSERT_EQ(::mkfifo(Settings::config_path().c_str(), 0600), 0);
    // Asked twice in one run: the second answer shows that the first load left nothing waiting on
    // the pipe.
    auto settings = answers({request("cmd_load_settings"), request("cmd_load_settings")});
    for (const std::string& line : settings) EXPECT_EQ(line, error_line("internal", "not a regular file"));
}

TEST(SourceCommands, ARememberedWorkspaceFolderIsAKnownRoot) {
    write_file(home() / "proj/AGENTS.md", "agents");
    const std::string read = request("cmd_read_capability_body", R"({"input":{"path":"~/proj/AGENTS.md"}})");
    auto before = answers({read});
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].rfind(R"({"err":{"code":"path_not_openable")", 0), 0u) << before[0];

    // Each call of `answers` starts a deck-ipc of its own, so the second run meets this state file
    // at its start. The request is the same; only the remembered folder turns the refusal into a
    // read.
    write_file(home() / ".velmont-deck/state.json",
               with_home(R"({"workspaceTargets":[{"id":"ws-1","label":"proj","dir":"{H}/proj","lastUsedAt":"x"}]})"));
    EXPECT_EQ(answers({read}), std::vector<std::string>{R"({"ok":"agents"})"});
}

TEST(SourceCommands, TheScaffoldFillsTheFirstSourceAndMergesOnARerun) {
    auto lines = answers({
        request("cmd_scaffold_demo", R"({"input":{"mode":"merge"}})"),
        request("cmd_scaffold_demo", R"({"input":{"mode":"merge"}})"),
        request("cmd_scaffold_demo", R"({"input":["overwrite"]})"),
    });
    ASSERT_EQ(lines.size(), 3u);
    // Each of the 15 files lands in one counter: written on the first run, skipped by the second
    // merge, replaced by the overwrite. With no sources stored, the destination is the default
    // root.
    EXPECT_EQ(lines[0], with_home(R"({"ok":{"written":15,"skipped":0,"replaced":0,"errors":[],"destinationRoot":"{H}/.velmont"}})"));
    EXPECT_EQ(lines[1], with_home(R"({"ok":{"written":0,"skipped":15,"replaced":0,"errors":[],"destinationRoot":"{H}/.velmont"}})"));
    EXPECT_EQ(lines[2], with_home(R"({"ok":{"written":0,"skipped":0,"replaced":15,"errors":[],"destinationRoot":"{H}/.velmont"}})"));

    write_file(home() / "taken", "x");
    Settings s = Settings::defaults();
    // Stored with its "~" unexpanded, while the error below names the full path: the scaffold
    // expands a stored path before it checks it.
    s.sources = {velmont_core::SourceConfig{"", "Taken", "~/taken"}};
    ASSERT_TRUE(s.save());
    EXPECT_EQ(answers({request("cmd_scaffold_demo", R"({"input":{"mode":"merge"}})")}),
              std::vector<std::string>{error_line("source_path_invalid", "path is not a directory: {H}/taken")});
}

}  // namespace
