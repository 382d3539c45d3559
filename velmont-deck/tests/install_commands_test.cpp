// Installing and updating skills through the skills command line: the input
// checks on the headless platform, the runs through deck-ipc with a fake
// npx on the login PATH.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/managed_copy.hpp"
#include "commands/commands.hpp"
#include "deck_ipc_process.hpp"
#include "library/source_skill_lock.hpp"
#include "library/workspace_target_store.hpp"
#include "process_probe.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"

using velmont_core::Settings;
using velmont_core::SourceConfig;
using velmont_core::WorkspaceTargetStore;
using vdeck_test::DeckIpcSession;
using vdeck_test::fake_program;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
using vdeck_test::write_script;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A fake npx: notes its folder and arguments in ~/npx.log, then runs `body`.
void fake_npx(const std::string& body) {
    // The log is overwritten by each run, so it tells of the latest one: the working folder on the
    // first line, then one argument per line. Calling this again replaces the fake, and the status
    // of `body` is the one npx ends with.
    fake_program("npx", "#!/bin/sh\nprintf '%s\\n' \"$(pwd)\" \"$@\" > \"$HOME/npx.log\"\n" + body + "\n");
}

// What the skills package does for a library install: the skill named
// after --skill, copied under the working folder.
const std::string copies_the_skill =
    "slug=; prev=; for a in \"$@\"; do [ \"$prev\" = --skill ] && slug=$a; prev=$a; done\n"
    "mkdir -p \".claude/skills/$slug/refs\"\n"
    "printf -- '---\\nname: %s\\n---\\nnew\\n' \"$slug\" > \".claude/skills/$slug/SKILL.md\"\n"
    "echo ref > \".claude/skills/$slug/refs/a.md\"\n"
    "echo \"Installed $slug\"";

// Entry 0 is the folder npx ran in, the rest are its arguments. The result is empty if npx did not
// run, in which case `at(0)` in the tests throws.
std::vector<std::string> logged() {
    std::vector<std::string> out;
    std::ifstream in(home() / "npx.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Channel 1 is the number `install` and `update` pass as `onEvent`. The helpers below put their
// text in unescaped, so it must not contain quotes or backslashes.
std::string channel(const std::string& message) { return R"({"channel":1,"message":)" + message + "}"; }
std::string out_line(const std::string& text) {
    return channel(R"({"kind":"line","stream":"stdout","text":")" + text + "\"}");
}
std::string err_line(const std::string& text) {
    return channel(R"({"kind":"line","stream":"stderr","text":")" + text + "\"}");
}
// The message that closes a stream. A failed run has both flags false; a cancelled one has `ok`
// false and `cancelled` true.
std::string done(bool ok, bool cancelled) {
    return channel(std::string(R"({"kind":"done","ok":)") + (ok ? "true" : "false") +
                   R"(,"cancelled":)" + (cancelled ? "true" : "false") + "}");
}

// With `wait` off the request asks not to be waited for, so that another one, such as a cancel,
// can be handled while the installer runs. The line has no newline at its end; callers of
// `run_deck_ipc` add it.
std::string install(const std::string& input, bool wait = true) {
    return R"({"cmd":"cmd_install_skill_stream","args":{"input":)" + input + R"(,"onEvent":{"__channel":1}})" +
           (wait ? "" : R"(,"wait":false)") + "}";
}
std::string update(const std::string& input) {
    return R"({"cmd":"cmd_update_skill_stream","args":{"input":)" + input + R"(,"onEvent":{"__channel":1}}})";
}

// A remembered project and a library source "library" at ~/library.
struct Places {
    std::string workspace_id;
    fs::path project = home() / "project";
    fs::path library = home() / "library";
    // Runs against the current HOME, so a test that changes HOME has to do so before making a
    // Places.
    Places() {
        fs::create_directories(project);
        fs::create_directories(library);
        workspace_id = WorkspaceTargetStore().add(project).value().id;
        Settings settings = Settings::defaults();
        // The folder of "Gone" is not created, which gives the input checks a configured source
        // whose path is no directory.
        settings.sources = {SourceConfig{"", "Library", library}, SourceConfig{"", "Gone", home() / "gone"}};
        EXPECT_TRUE(settings.save());
    }
};

// Files below a folder, relative, sorted.
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a folder that does not exist yields the end iterator, hence an empty
    // list and no exception. Folders are not listed, so an empty folder leaves no trace in the
    // result.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Runs commands through a dispatcher inside the test process, so that the checks can look at the
// replies and at what the window received without starting deck-ipc.
class InstallChecks : public vdeck_test::ShellFixture {
protected:
    // `app_` is dereferenced here, so the base class has to have set it up in its constructor;
    // SetUp would be too late.
    InstallChecks() : dispatcher_(*app_, velmont_deck::commands::all()) {}
    velmont_deck::dispatch::Dispatcher dispatcher_;
};

// Most inputs carry more than one mistake, and the reply names the one that is checked first. The
// last checks show that no refused request reached the window or started npx.
TEST_F(InstallChecks, EveryInputCheckComesInItsOrderBeforeAnythingRuns) {
    Places places;
    fs::path deleted = home() / "deleted";
    // The folder has to exist while it is remembered and be gone afterwards; this gives an id the
    // store knows for a path that is no directory.
    fs::create_directories(deleted);
    std::string deleted_id = WorkspaceTargetStore().add(deleted).value().id;
    fs::remove(deleted);
    // This fake would leave npx.log behind if any of the cases got as far as running it.
    fake_npx("echo ran");
    const std::string ws = places.workspace_id;
    auto error = [](const std::string& code, const std::string& message) {
        return R"(err {"code":")" + code + R"(","details":null,"message":")" + message + "\"}";
    };
    // An install checks provider, reference and slug first, then its place. With slug "-x" and
    // destSubpath "../x" the slug is reported; with "../x" and no source, the subpath. An update
    // checks its name and place before the reference, so "bad" together with "ws-gone" gives
    // `workspace_not_found`. The library's need for a slug comes last. The final three inputs do
    // not fit the expected types and are answered with a plain string instead of a coded error.
    struct Case {
        std::string command;
        std::string input;
        std::string reply;
    } cases[] = {
        {"install", R"({"provider":"Quillery","installRef":"acme","slug":"-x"})",
         error("unknown_provider", "Unknown skill source provider")},
        {"install", R"({"provider":"quillery","installRef":"acme","slug":"-x"})",
         error("invalid_skill_ref", "invalid skill reference: acme")},
        {"install", R"({"provider":"quillery","installRef":"-acme/tools"})",
         error("invalid_skill_ref", "invalid skill reference: -acme/tools")},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","slug":"-x","scope":"library","destSubpath":"../x"})",
         error("invalid_skill_slug", "Unsafe skill slug")},
        {"install", R"({"provider":"quillery","installRef":"acme/tools"})",
         error("workspace_not_found", "No workspace selected")},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","workspaceId":"ws-gone"})",
         error("workspace_not_found", "Workspace target no longer exists")},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","workspaceId":")" + deleted_id + "\"}",
         error("source_path_invalid", "path is not a directory: " + deleted.string())},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","scope":"library","destSubpath":"../x"})",
         error("invalid_dest_subpath", "Unsafe destination path")},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","scope":{"library":null},"destSubpath":"/x"})",
         error("invalid_dest_subpath", "Unsafe destination path")},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","scope":"library"})",
         error("source_not_found", "No source selected")},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","scope":"library","sourceId":"other"})",
         error("source_not_found", "Source no longer exists")},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","scope":"library","sourceId":"gone"})",
         error("source_path_invalid", "path is not a directory: " + (home() / "gone").string())},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","scope":"library","sourceId":"library"})",
         error("invalid_skill_slug", "Library install requires a skill")},
        {"update", R"({"provider":"quillery ","name":"a b"})", error("unknown_provider", "Unknown skill source provider")},
        {"update", R"({"provider":"quillery","name":"a b","scope":"library"})",
         error("invalid_skill_slug", "Unsafe skill name")},
        {"update", R"({"provider":"quillery","name":"pdf","installRef":"bad","workspaceId":"ws-gone"})",
         error("workspace_not_found", "Workspace target no longer exists")},
        {"update", R"({"provider":"quillery","name":"pdf","scope":"library","installRef":"bad"})",
         error("source_not_found", "No source selected")},
        {"update", R"({"provider":"quillery","name":"pdf","scope":"library","sourceId":"library"})",
         error("invalid_skill_ref", "Missing install ref for library update")},
        {"update", R"({"provider":"quillery","name":"pdf","scope":"library","sourceId":"library","installRef":"acme/../x"})",
         error("invalid_skill_ref", "invalid skill reference: acme/../x")},
        {"update",
         R"({"provider":"quillery","name":"pdf","scope":"library","sourceId":"library","installRef":"acme/tools","slug":"-x"})",
         error("invalid_skill_slug", "Unsafe skill slug")},
        {"update",
         R"({"provider":"quillery","name":"pdf","scope":"library","sourceId":"library","installRef":"acme/tools","destSubpath":"a//b"})",
         error("invalid_dest_subpath", "Unsafe destination path")},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","scope":null})",
         R"(err "invalid args `input` for command `cmd_install_skill_stream`: invalid type: null, expected string or map")"},
        {"install", R"({"provider":"quillery","installRef":"acme/tools","toolIds":["vim"]})",
         "err \"invalid args `input` for command `cmd_install_skill_stream`: unknown variant `vim`, expected one of "
         "`codex`, `claude`, `cursor`, `openclaw`, `openstandard`, `kiro`, `copilot`, `antigravity`, `grok`\""},
        {"update", R"({"provider":"quillery"})",
         R"(err "invalid args `input` for command `cmd_update_skill_stream`: missing field `name`")"},
    };
    for (const Case& c : cases) {
        std::string command = c.command == "install" ? "cmd_install_skill_stream" : "cmd_update_skill_stream";
        auto reply = call(dispatcher_, command, R"({"input":)" + c.input + R"(,"onEvent":{"__channel":1}})");
        EXPECT_EQ(vdeck_test::text(reply), c.reply) << c.input;
    }
    // Without a channel there is nowhere to stream to, so the command refuses before it looks at
    // the input.
    EXPECT_EQ(vdeck_test::text(call(dispatcher_, "cmd_install_skill_stream",
                                    R"({"input":{"provider":"quillery","installRef":"acme/tools"}})")),
              R"(err "command cmd_install_skill_stream missing required key onEvent")");
    EXPECT_TRUE(platform_->window("main")->received.empty());
    EXPECT_FALSE(fs::exists(home() / "npx.log"));
}

// Cancelling while idle is no error, so a cancel that arrives just after the end does no harm.
TEST_F(InstallChecks, CancelWithNothingRunningAnswersNull) {
    EXPECT_EQ(vdeck_test::text(call(dispatcher_, "cmd_cancel_install")), "ok null");
}

TEST(InstallStream, AWorkspaceInstallStreamsEveryLineAndEndsWithDone) {
    Places places;
    fake_npx("echo 'Installing pdf'\necho 'careful' >&2\necho 'Done'");
    // Without a scope the install goes to the workspace, and the `sourceId` sent along has no
    // effect.
    auto run = run_deck_ipc(install(R"({"provider":"quillery","installRef":"acme/tools","workspaceId":")" +
                                    places.workspace_id +
                                    R"(","slug":"pdf","toolIds":["claude","cursor"],"sourceId":"ignored"})") +
                            "\n");
    // The command line, three lines of output, the event, "done" and the reply.
    ASSERT_EQ(run.lines.size(), 7u);
    // The command line is shown before any output. The tool "claude" becomes the agent name
    // "claude-code", while "cursor" keeps its own.
    EXPECT_EQ(run.lines[0], out_line("$ npx --yes skills@1.5.17 add acme/tools --skill pdf --agent claude-code --agent "
                                     "cursor --yes"));
    std::vector<std::string> output(run.lines.begin() + 1, run.lines.begin() + 4);
    // Stdout and stderr are separate streams, so "careful" may arrive anywhere among the three.
    // Sorting takes that freedom out, and the check after it still demands the order within
    // stdout.
    std::sort(output.begin(), output.end());
    std::vector<std::string> expected{out_line("Installing pdf"), err_line("careful"), out_line("Done")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(output, expected);
    EXPECT_LT(std::find(run.lines.begin(), run.lines.end(), out_line("Installing pdf")),
              std::find(run.lines.begin(), run.lines.end(), out_line("Done")));
    // The windows hear of the change before the stream is closed with "done".
    EXPECT_EQ(run.lines[4], R"({"event":"workspace-changed","payload":null})");
    EXPECT_EQ(run.lines[5], done(true, false));
    EXPECT_EQ(run.lines[6], R"({"ok":null})");
    // The arguments reach npx as separate words, and it runs in the project's folder.
    EXPECT_EQ(logged(), (std::vector<std::string>{places.project.string(), "--yes", "skills@1.5.17", "add", "acme/tools",
                                                  "--skill", "pdf", "--agent", "claude-code", "--agent", "cursor",
                                                  "--yes"}));
}

// The failure shows in "done" alone: the reply is still "ok", and no workspace-changed event is
// sent. Without a slug or tools the command line has neither `--skill` nor `--agent`.
TEST(InstallStream, AFailedWorkspaceRunTellsNoWindow) {
    Places places;
    fake_npx("echo 'no such repository' >&2\nexit 1");
    auto run = run_deck_ipc(
        install(R"({"provider":"quillery","installRef":"acme/tools","workspaceId":")" + places.workspace_id + "\"}") +
        "\n");
    EXPECT_EQ(run.lines, (std::vector<std::string>{out_line("$ npx --yes skills@1.5.17 add acme/tools --yes"),
                                                   err_line("no such repository"), done(false, false),
                                                   R"({"ok":null})"}));
}

// A workspace update goes by the skill's name and uses the tool's own `update`, so the
// `installRef` is not even checked here; "not a ref" would be refused for a library.
TEST(InstallStream, AWorkspaceUpdateRunsTheUpdateInTheProject) {
    Places places;
    fake_npx("echo updated");
    auto run = run_deck_ipc(update(R"({"provider":"quillery","name":"my-skill","workspaceId":")" + places.workspace_id +
                                   R"(","installRef":"not a ref"})") +
                            "\n");
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             out_line("$ npx --yes skills@1.5.17 update my-skill --project --yes"), out_line("updated"),
                             R"({"event":"workspace-changed","payload":null})", done(true, false), R"({"ok":null})"}));
    EXPECT_EQ(logged(), (std::vector<std::string>{places.project.string(), "--yes", "skills@1.5.17", "update",
                                                  "my-skill", "--project", "--yes"}));
}

// The skill is fetched into a temporary staging folder, taken from there to skills/team/pdf in the
// source, and then entered in the lock.
TEST(InstallStream, ALibraryInstallMovesTheSkillIntoTheSourceAndLocksIt) {
    Places places;
    // An older copy of the skill, replaced whole.
    write_file(places.library / "skills" / "team" / "pdf" / "old.md", "old");
    velmont_core::source_skill_lock::SourceSkillLock lock;
    // The entry names the very folder that is about to be replaced. That is what permits the
    // replacement; an install into a folder the lock does not list is refused.
    lock.skills["pdf"] = {"old/repo", "github", "skills/team/pdf/SKILL.md", "0"};
    lock.skills["other"] = {"x/y", "github", "skills/other/SKILL.md", "1"};
    ASSERT_TRUE(velmont_core::source_skill_lock::write_source_lock(places.library, lock));
    fake_npx(copies_the_skill);

    auto run = run_deck_ipc(
        install(R"({"provider":"quillery","installRef":"acme/tools","scope":"library","sourceId":"library",)"
                R"("destSubpath":"team","slug":"pdf","workspaceId":"ignored","toolIds":["codex"]})") +
        "\n");
    // The agent is claude-code although the input names codex: a library install ignores `toolIds`
    // and `workspaceId` and has the skill copied to the one place it is then taken from. The event
    // is sources-changed here, not workspace-changed.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             out_line("$ npx --yes skills@1.5.17 add acme/tools --skill pdf --agent claude-code --copy --yes"),
                             out_line("Installed pdf"), R"({"event":"sources-changed","payload":null})",
                             done(true, false), R"({"ok":null})"}));
    fs::path skill = places.library / "skills" / "team" / "pdf";
    // old.md is gone, so the folder is replaced and not merged, and the subfolder came along.
    EXPECT_EQ(files_below(skill), (std::vector<std::string>{"SKILL.md", "refs/a.md"}));
    auto locked = velmont_core::source_skill_lock::read_source_lock(places.library).value();
    // The entry for "pdf" is rewritten under the same name and the unrelated one is kept, so there
    // are still two.
    ASSERT_EQ(locked.skills.size(), 2u);
    EXPECT_EQ(locked.skills["pdf"].source, "acme/tools");
    EXPECT_EQ(locked.skills["pdf"].source_type, "github");
    EXPECT_EQ(locked.skills["pdf"].skill_path, "skills/team/pdf/SKILL.md");
    // The hash covers SKILL.md alone, not the files next to it.
    EXPECT_EQ(locked.skills["pdf"].computed_hash, velmont_core::managed_copy::hash_bytes(read_file(skill / "SKILL.md")));
    EXPECT_EQ(locked.skills["other"].source, "x/y");
    // The staging folder went with the command.
    auto cwd = logged().at(0);
    // The first logged line is the staging folder, which lies in the system's temporary folder and
    // outside the library.
    EXPECT_TRUE(cwd.starts_with(fs::temp_directory_path().string())) << cwd;
    EXPECT_FALSE(fs::exists(cwd));
}

// The run ends with status 0 but leaves another skill and an empty `pdf` in the wrong place.
// Success therefore depends on finding the requested skill where it belongs, not on the exit
// status.
TEST(InstallStream, ALibraryRunThatLeavesNoSkillChangesNothing) {
    Places places;
    fake_npx("mkdir -p .claude/skills/other && echo x > .claude/skills/other/SKILL.md\nmkdir -p pdf\necho 'nothing here'");
    auto run = run_deck_ipc(update(R"({"provider":"quillery","name":"pdf","scope":"library","sourceId":"library",)"
                                   R"("installRef":"acme/tools"})") +
                            "\n");
    // For a library an update is a fresh `add` of the reference, with the skill's name standing in
    // for the slug that was not given.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             out_line("$ npx --yes skills@1.5.17 add acme/tools --skill pdf --agent claude-code --copy --yes"),
                             out_line("nothing here"),
                             err_line("Could not locate the installed skill folder after install."), done(false, false),
                             R"({"ok":null})"}));
    // No file at all also means that no lock was written.
    EXPECT_TRUE(files_below(places.library).empty());
    EXPECT_FALSE(fs::exists(logged().at(0)));
}

TEST(InstallStream, NpxMissingFromTheLoginPathFailsAfterTheCommandLine) {
    Places places;
    fs::create_directories(home() / "empty-bin");
    // The login PATH is asked of the program in SHELL. This one sets PATH to an empty folder and
    // then runs its second argument, the command it was given, so the answer names a folder
    // without npx.
    fs::path shell = write_script(home() / "login-shell", "#!/bin/sh\nPATH='" + (home() / "empty-bin").string() +
                                                              "'\neval \"$2\"\n");
    auto run = run_deck_ipc(
        install(R"({"provider":"quillery","installRef":"acme/tools","workspaceId":")" + places.workspace_id + "\"}") +
            "\n",
        {"SHELL=" + shell.string()});
    // The stream breaks off without "done"; the error reply takes its place.
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], out_line("$ npx --yes skills@1.5.17 add acme/tools --yes"));
    EXPECT_EQ(run.lines[1].rfind(R"({"err":{"code":"skill_cli_missing","details":null,"message":"npx (Node.js) was not found)", 0),
              0u)
        << run.lines[1];
}

TEST(InstallStream, AChattyInstallerWithBrokenBytesIsStreamedWhole) {
    Places places;
    // The loop prints enough lines to show any that get lost. The octal 351 is the byte E9, which
    // is not valid UTF-8 when a newline follows it.
    fake_npx("i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done\nprintf 'caf\\351\\n'\necho last");
    auto run = run_deck_ipc(
        install(R"({"provider":"quillery","installRef":"acme/tools","workspaceId":")" + places.workspace_id + "\"}") +
        "\n");
    // The command line, 3000 numbered lines, "caf" and "last", then the event, "done" and the
    // reply. Line n of the loop thus stands at index n + 1, and "done" at 3004.
    ASSERT_EQ(run.lines.size(), 1u + 3000u + 2u + 3u);
    EXPECT_EQ(run.lines[1], out_line("line 0"));
    EXPECT_EQ(run.lines[3000], out_line("line 2999"));
    // The invalid byte arrives as U+FFFD, which is EF BF BD in UTF-8, so the message stays valid
    // JSON text and the line is not dropped.
    EXPECT_EQ(run.lines[3001], out_line("caf\xef\xbf\xbd"));
    EXPECT_EQ(run.lines[3002], out_line("last"));
    EXPECT_EQ(run.lines[3004], done(true, false));
}

// Because SIGTERM is ignored by both processes, and by the sleep that inherits this, asking
// politely is not enough: the cancel has to end them by force, and to reach the child as well as
// npx itself.
TEST(InstallStream, CancelStopsTheInstallerAndAllItsChildren) {
    Places places;
    // The installer and the process it starts both ignore SIGTERM.
    fake_npx("trap '' TERM\n(trap '' TERM; sleep 60; echo late) &\necho $! > \"$HOME/pids\"\necho $$ >> \"$HOME/pids\"\n"
             "echo started\nwait");
    // A session keeps the process open for both directions, which `run_deck_ipc` with its complete
    // input cannot do.
    DeckIpcSession session;
    ASSERT_TRUE(session.started());
    session.send(install(R"({"provider":"quillery","installRef":"acme/tools","scope":"library","sourceId":"library",)"
                         R"("slug":"pdf"})",
                         false));
    // The fake writes both process ids before it prints "started", so from here on the pids file
    // is complete and there is something to cancel.
    ASSERT_TRUE(session.read_until([](const std::string& l) { return l == out_line("started"); }, 10s));
    auto cancelled_at = std::chrono::steady_clock::now();
    // The id comes back in the reply and tells it apart from the install's.
    session.send(R"({"cmd":"cmd_cancel_install","id":"cancel"})");
    auto end = session.read_until([](const std::string& l) { return l.find(R"("kind":"done")") != std::string::npos; },
                                  10s);
    auto took = std::chrono::steady_clock::now() - cancelled_at;
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, done(false, true));
    // Far below the 60 seconds of the child's sleep, so a cancel that merely waited for the child
    // to end would fail here.
    EXPECT_LT(took, 3s);
    auto run = session.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), R"({"id":"cancel","ok":null})"), run.lines.end());
    // The install's own reply comes last and is "ok" even when cancelled; it has no id because the
    // request had none.
    EXPECT_EQ(run.lines.back(), R"({"ok":null})");
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), out_line("late")), 0);

    std::vector<pid_t> started = vdeck_test::read_pids(home() / "pids");
    // The background child first, then npx itself.
    ASSERT_EQ(started.size(), 2u);
    // A process that was just killed may take a moment to vanish, hence the short grace.
    for (pid_t pid : started) EXPECT_TRUE(vdeck_test::process_gone_within(pid, 500ms)) << pid;
    // Nothing reached the library; the staging folder is gone.
    EXPECT_TRUE(files_below(places.library).empty());
    EXPECT_FALSE(fs::exists(logged().at(0)));
}

// Two ways for an update to fail, a run with an error status and a lock that cannot be parsed.
// Both times the new skill was already complete in the staging folder.
TEST(InstallStream, ALibraryUpdateThatFailsKeepsTheInstalledSkill) {
    Places places;
    fs::path skill = places.library / "skills" / "pdf";
    const std::string update_input =
        R"({"provider":"quillery","name":"pdf","scope":"library","sourceId":"library","installRef":"acme/tools"})";
    const std::string command_line =
        out_line("$ npx --yes skills@1.5.17 add acme/tools --skill pdf --agent claude-code --copy --yes");

    // The run fails: nothing in the source is touched.
    write_file(skill / "SKILL.md", "installed");
    // The lock lists the skill, so the failed run is the only thing that can keep it from being
    // replaced.
    velmont_core::source_skill_lock::SourceSkillLock lock;
    lock.skills["pdf"] = {"acme/tools", "github", "skills/pdf/SKILL.md", "h"};
    ASSERT_TRUE(velmont_core::source_skill_lock::write_source_lock(places.library, lock));
    const std::string lock_bytes = read_file(places.library / "skills-lock.json");
    // The copy succeeds and just the exit status is bad, so finding the skill in the staging
    // folder must not be enough.
    fake_npx(copies_the_skill + "\nexit 1");
    auto failed = run_deck_ipc(update(update_input) + "\n");
    EXPECT_EQ(failed.lines, (std::vector<std::string>{command_line, out_line("Installed pdf"), done(false, false),
                                                      R"({"ok":null})"}));
    EXPECT_EQ(read_file(skill / "SKILL.md"), "installed");
    EXPECT_EQ(read_file(places.library / "skills-lock.json"), lock_bytes);

    // The lock cannot be read, so nothing shows the skill was installed:
    // skill and lock stay as they were.
    write_file(places.library / "skills-lock.json", "{broken");
    fake_npx(copies_the_skill);
    auto unlocked = run_deck_ipc(update(update_input) + "\n");
    // The run itself succeeds this time. The lock's error is streamed as a line on stderr,
    // followed by "done", and no sources-changed event is sent.
    ASSERT_EQ(unlocked.lines.size(), 5u);
    EXPECT_TRUE(unlocked.lines[2].starts_with(
        R"({"channel":1,"message":{"kind":"line","stream":"stderr","text":"failed to parse workspace state: )"))
        << unlocked.lines[2];
    EXPECT_EQ(unlocked.lines[3], done(false, false));
    EXPECT_EQ(read_file(skill / "SKILL.md"), "installed");
    EXPECT_EQ(read_file(places.library / "skills-lock.json"), "{broken");
}

// Permission to replace needs both the name and the path in the lock to match. The second case has
// the right name, but its entry points to skills/team/pdf while the install, without a
// `destSubpath`, aims at skills/pdf.
TEST(InstallStream, ALibraryInstallNeverReplacesAFolderTheLockDoesNotList) {
    // The lock lists other skills, or a skill of this name installed into
    // another folder: either way skills/pdf is the user's.
    struct Case {
        const char* name;
        const char* locked_name;
        const char* locked_path;
    };
    const Case cases[] = {
        {"another skill locked", "other", "skills/other/SKILL.md"},
        {"the name locked in a group folder", "pdf", "skills/team/pdf/SKILL.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a HOME of its own. It must come before Places, which creates its folders
        // and saves its settings there.
        vdeck_test::TempHome case_home;
        Places places;
        fs::path own = places.library / "skills" / "pdf";
        write_file(own / "SKILL.md", "my own pdf notes");
        velmont_core::source_skill_lock::SourceSkillLock lock;
        lock.skills[c.locked_name] = {"x/y", "github", c.locked_path, "1"};
        ASSERT_TRUE(velmont_core::source_skill_lock::write_source_lock(places.library, lock));
        const std::string lock_bytes = read_file(places.library / "skills-lock.json");
        fake_npx(copies_the_skill);
        auto run = run_deck_ipc(install(R"({"provider":"quillery","installRef":"acme/tools","scope":"library",)"
                                        R"("sourceId":"library","slug":"pdf","workspaceId":"ignored","toolIds":["codex"]})") +
                                "\n");
        // The refusal comes after npx has run: the command line and "Installed pdf" stand before
        // it, "done" and the reply behind.
        ASSERT_EQ(run.lines.size(), 5u);
        EXPECT_EQ(run.lines[2], R"({"channel":1,"message":{"kind":"line","stream":"stderr","text":"Refusing to replace )" +
                                    own.string() +
                                    R"(: it was not installed by Velmont Deck. Move it away to install this skill."}})");
        EXPECT_EQ(run.lines[3], done(false, false));
        // Neither the new SKILL.md nor refs/a.md got in, so the folder was not partly filled
        // either.
        EXPECT_EQ(files_below(own), std::vector<std::string>{"SKILL.md"});
        EXPECT_EQ(read_file(own / "SKILL.md"), "my own pdf notes");
        EXPECT_EQ(read_file(places.library / "skills-lock.json"), lock_bytes);
    }
}
