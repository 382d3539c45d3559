/*
 * Runs real shell children through child_process and checks what comes back: output, exit status,
 * program lookup, time limits and the end of whole process groups. A test builds a Command, often
 * with sh(), and hands it to run() for a finished result or to spawn() for a live child. What
 * run() returns has two layers, the outer for errors and the inner left empty when the time limit
 * passes, so tests check `r && *r` before reading it. Where a grandchild matters, the script
 * writes its pid to a file that read_pid() polls.
 */
#include "base/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "process_probe.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using child_process::Command;
using child_process::Stdio;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_script;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Arguments a test adds afterwards follow the script, where `sh -c` takes the first as $0 and the
// rest from $1 on.
Command sh(const std::string& script) {
    Command c("/bin/sh");
    c.arg("-c").arg(script).stdin_to(Stdio::Null).stdout_to(Stdio::Pipe).stderr_to(Stdio::Pipe);
    return c;
}

// Polls up to 200 times, 10 ms apart, since the shell writes the file in its own time. The newline
// from `echo` shows that the number is whole; a half-written one could name another process.
pid_t read_pid(const fs::path& file) {
    for (int i = 0; i < 200; ++i) {
        std::string text = read_file(file);
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(10ms);
    }
    // Callers assert a pid above 0, so this stops the test before a probe is made with it.
    return -1;
}

}  // namespace

TEST(ChildProcess, RunCollectsBothStreamsAndTheExitStatus) {
    struct Case {
        const char* name;
        std::string script;
        std::string out, err;
        bool exited;
        int code_or_signal;
    } cases[] = {
        {"success", "printf 'a\\nb'; printf 'e' >&2", "a\nb", "e", true, 0},
        {"failure status", "echo out; exit 3", "out\n", "", true, 3},
        {"ended by a signal", "kill -9 $$", "", "", false, SIGKILL},
    };
    for (const Case& c : cases) {
        auto r = child_process::run(sh(c.script));
        ASSERT_TRUE(r && *r) << c.name;
        EXPECT_EQ((*r)->out, c.out) << c.name;
        EXPECT_EQ((*r)->err, c.err) << c.name;
        EXPECT_EQ((*r)->status.exited, c.exited) << c.name;
        // Only the field that fits the way the child ended is compared: `kill -9 $$` gives exited
        // false and signal 9.
        EXPECT_EQ(c.exited ? (*r)->status.code : (*r)->status.signal, c.code_or_signal) << c.name;
        EXPECT_EQ((*r)->status.success(), c.exited && c.code_or_signal == 0) << c.name;
    }
}

TEST(ChildProcess, EnvironmentWorkingFolderAndArgumentsReachTheChild) {
    fs::path dir = home() / "work dir";
    fs::create_directories(dir);
    Command c = sh("printf '%s|%s|%s|%s' \"$VD_ONE\" \"$(pwd)\" \"$1\" \"$#\"");
    // "sh" fills $0, so $1 is "two words" and $# is 2, counting the empty last argument; dropping
    // it would give 1. Of the two values for VD_ONE the later must win.
    c.arg("sh").arg("two words").arg("").env("VD_ONE", "first").env("VD_ONE", "last").current_dir(dir);
    auto r = child_process::run(c);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->out, "last|" + dir.string() + "|two words|2");
}

TEST(ChildProcess, BareNamesAreLookedUpOnTheChildsPath) {
    fs::path bin = home() / "login-bin";
    write_script(bin / "vd-tool", "#!/bin/sh\necho found\n");
    Command c("vd-tool");
    c.env("PATH", bin.string() + ":/usr/bin:/bin").stdout_to(Stdio::Pipe);
    auto r = child_process::run(c);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->out, "found\n");

    // Not on the child's PATH: not found, whatever the program's own PATH holds.
    Command missing("vd-tool");
    missing.env("PATH", (home() / "elsewhere").string());
    // The failure must come from spawn() itself, not from a child that starts and then exits with
    // an error status.
    auto m = child_process::spawn(missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().os_error(), ENOENT);
}

TEST(ChildProcess, AMissingWorkingFolderFailsToStartWithNotFound) {
    Command c = sh("true");
    c.current_dir(home() / "no-such-folder");
    auto r = child_process::spawn(c);
    ASSERT_FALSE(r);
    // The same number as for a missing program, so os_error() alone does not tell a caller which
    // of the two was absent.
    EXPECT_EQ(r.error().os_error(), ENOENT);
}

TEST(ChildProcess, AChattyChildIsDrainedWhileItRunsAndKeptToTheCap) {
    // Far more than a pipe holds, on both streams at once; what is kept of each stops at the cap.
    struct Case {
        const char* script;
        std::size_t out, err;
    } cases[] = {
        {"head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2", 300000, 200000},
        {"head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2", child_process::output_cap, child_process::output_cap},
    };
    for (const Case& c : cases) {
        // A child whose pipe is full blocks in its write, and so would one whose stderr waits
        // until stdout has ended. The limit turns such a hang into a failed assertion.
        auto r = child_process::run(sh(c.script), 20s);
        ASSERT_TRUE(r && *r) << c.script;
        EXPECT_EQ((*r)->out.size(), c.out) << c.script;
        EXPECT_EQ((*r)->err.size(), c.err) << c.script;
        // Success beyond the cap shows that the surplus is still read and dropped; otherwise
        // `head` would block or die of a closed pipe.
        EXPECT_TRUE((*r)->status.success()) << c.script;
    }
}

TEST(ChildProcess, TheTimeLimitKillsTheChildAndWhatItStarted) {
    fs::path pid_file = home() / "grandchild.pid";
    auto started = std::chrono::steady_clock::now();
    auto r = child_process::run(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), 300ms);
    ASSERT_TRUE(r);
    // Running out of time is no error: the outer result holds and the inner one is empty.
    EXPECT_FALSE(*r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(vdeck_test::process_gone_within(grandchild, 2s));
}

// The end of the pipe comes only when its last writer closes it, so a run() that stopped at the
// child's exit would lose "late".
TEST(ChildProcess, APipeHeldByAGrandchildIsReadToItsEnd) {
    // The child exits at once; its background job writes later on the same pipe.
    auto r = child_process::run(sh("(sleep 0.3; echo late) & echo early"), 10s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->out, "early\nlate\n");
}

TEST(ChildProcess, TerminateEndsTheGroupAndFallsBackToKill) {
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        {"leaves on SIGTERM", "sleep 30 & echo $! > '{pid}'; wait"},
        {"ignores SIGTERM", "trap '' TERM; sh -c 'trap \"\" TERM; sleep 30' & echo $! > '{pid}'; wait"},
    };
    for (const Case& c : cases) {
        fs::path pid_file = home() / (std::string(c.name) + ".pid");
        std::string script = c.script;
        script.replace(script.find("{pid}"), 5, pid_file.string());
        auto child = child_process::spawn(sh(script));
        ASSERT_TRUE(child) << c.name;
        // Waiting for the pid also orders the signals: the script sets its trap before it writes
        // the file, and the background job inherits the ignored SIGTERM.
        pid_t grandchild = read_pid(pid_file);
        ASSERT_GT(grandchild, 0) << c.name;
        pid_t leader = child->pid();
        auto started = std::chrono::steady_clock::now();
        // In the second case SIGTERM does nothing, so only the kill after the 500 ms grace can end
        // the group.
        child->terminate(500ms);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
        EXPECT_TRUE(vdeck_test::process_gone(leader)) << c.name;
        EXPECT_TRUE(vdeck_test::process_gone_within(grandchild, 2s)) << c.name;
    }
}

TEST(ChildProcess, TheChildInheritsItsStandardStreamsOnly) {
    // As a library would leave one: open without close-on-exec.
    const int stray = ::open("/dev/null", O_RDONLY);
    // A number from 0 to 2 would be replaced by the child's own streams and prove nothing.
    ASSERT_GT(stray, 2);
    // The shell's own listing, less the folder it opened to list it (gone
    // by the time each entry is looked at).
    auto r = child_process::run(sh("cd /proc/$$/fd && for f in *; do [ -L \"$f\" ] && printf '%s ' \"$f\"; done"), 10s);
    ::close(stray);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->out, "0 1 2 ");
}

TEST(ChildProcess, DroppingAChildThatWasNotWaitedForKillsIt) {
    pid_t pid = -1;
    {
        auto child = child_process::spawn(sh("sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Checked without a wait: the child must be gone by the time its owner leaves the scope.
    EXPECT_TRUE(vdeck_test::process_gone(pid));
}

TEST(ChildProcess, FindProgram) {
    fs::path a = home() / "a", b = home() / "b";
    write_script(b / "tool", "#!/bin/sh\n");
    vdeck_test::write_file(a / "tool", "not executable");
    fs::create_directories(a / "dir-tool");
    // The search must pass over the non-executable file in `a` and the empty entry between the
    // colons to reach `b`.
    std::string path = a.string() + "::" + b.string();
    EXPECT_EQ(child_process::find_program("tool", path), b / "tool");
    EXPECT_EQ(child_process::find_program("dir-tool", path), std::nullopt);
    // A name with a slash is returned as given, without a search of the path.
    EXPECT_EQ(child_process::find_program("./x/tool", path), fs::path("./x/tool"));
    EXPECT_EQ(child_process::find_program("", path), std::nullopt);
}
