// The streamed installer on the headless platform, with scripts standing in
// for the skills command line.

#include "install/installer.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/lifecycle.hpp"
#include "install/install_window.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "process_probe.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"

using velmont_core::child_process::Command;
using velmont_deck::Channel;
using velmont_deck::install_window::RunOutcome;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_script;
namespace fs = std::filesystem;
namespace iw = velmont_deck::install_window;
using namespace std::chrono_literals;

namespace {

// Runs small shell scripts through run_skill_stream and checks both the outcome and the channel
// messages that reach the main window. A run blocks until it ends, so the cancelling tests start
// it on another thread, wait for its "started" line and only then cancel from the test thread. Run
// and cancel meet in the app's install state, which admits one run at a time. Messages pile up
// over a test, so the table tests note the count before each run and compare only what came after.
class InstallerTest : public vdeck_test::ShellFixture {
protected:
    // Every call names the same window and number, so the messages of all runs in a test gather in
    // one list.
    Channel channel() { return Channel(*platform_, "main", 7); }

    // The channel messages the main window received, as compact JSON.
    std::vector<std::string> messages() {
        // Payloads become text so they can be compared as strings; one that cannot be written
        // turns into "?", which matches no expected line.
        std::vector<std::string> out;
        auto main = platform_->window("main");
        for (const auto& d : main->received)
            if (d.kind == velmont_deck::platform::HeadlessPlatform::Delivery::Kind::Channel)
                out.push_back(velmont_core::json::write(d.payload).value_or("?"));
        return out;
    }

    // Polls every 10 ms on the steady clock, which wall-clock changes do not affect. It searches
    // all messages since the test began, so the text must be new to the run awaited. A timeout
    // returns false, so callers assert on it.
    bool wait_for_message(const std::string& message, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& m : messages())
                if (m == message) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The static counter gives each script its own file, so a new script never overwrites one that
    // is still running.
    Command script(const std::string& body) {
        static int n = 0;
        fs::path file = write_script(home() / ("child-" + std::to_string(++n) + ".sh"), "#!/bin/sh\n" + body + "\n");
        return Command(file.string());
    }

    velmont_deck::IpcResult<RunOutcome> run(Command command) {
        return iw::run_skill_stream(std::move(command), app_->install_state(), channel());
    }

    // The explicit async policy matters: a deferred run would not start until get(), and waiting
    // for its first message would time out. The future's destructor waits for the run, so the
    // fixture captured through this outlives the thread even when a test stops early.
    std::future<velmont_deck::IpcResult<RunOutcome>> run_async(Command command) {
        return std::async(std::launch::async, [this, command = std::move(command)]() mutable { return run(command); });
    }
};

// The text must already be JSON, quotes included: line("stdout", "\"one\"") gives
// {"kind":"line","stream":"stdout","text":"one"}. Key order counts, as messages are compared as
// strings.
std::string line(const std::string& stream, const std::string& text_json) {
    return R"({"kind":"line","stream":")" + stream + R"(","text":)" + text_json + "}";
}

}  // namespace

TEST_F(InstallerTest, EveryLineIsSentAsItIsRead) {
    // A carriage return is dropped only as part of a line break: "one\r\ntwo" gives "one" and
    // "two", while "a\rb" stays whole. The unfinished "two" is still sent when the stream ends.
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> messages;
        bool ok;
        // Both streams: compared stream by stream, each in its own order.
        bool interleaved = false;
    } cases[] = {
        {"line breaks", "printf 'one\\r\\ntwo'", {line("stdout", "\"one\""), line("stdout", "\"two\"")}, true},
        {"an empty line", "printf 'a\\n\\nb\\n'", {line("stdout", "\"a\""), line("stdout", "\"\""), line("stdout", "\"b\"")}, true},
        {"silent success", "exit 0", {}, true},
        {"failure status", "echo no >&2; exit 1", {line("stderr", "\"no\"")}, false},
        {"ended by a signal", "kill -9 $$", {}, false},
        {"carriage return and escapes kept", "printf 'a\\rb\\033[0m\\n'", {line("stdout", R"("a\rb\u001b[0m")")}, true},
        {"invalid UTF-8 decoded lossily, reading goes on",
         "printf 'bad\\377x\\n' >&2; printf 'after\\n' >&2; echo out",
         {line("stderr", "\"bad\xef\xbf\xbdx\""), line("stderr", "\"after\""), line("stdout", "\"out\"")}, true, true},
    };
    for (const Case& c : cases) {
        auto before = messages().size();
        auto outcome = run(script(c.body));
        // A child that fails or dies by a signal still yields an outcome, with ok false. An error
        // means that the run did not take place.
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
        EXPECT_EQ(outcome->ok, c.ok) << c.name;
        EXPECT_FALSE(outcome->cancelled) << c.name;
        auto all = messages();
        std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
        // The two streams are separate pipes with no fixed order between them, so only the order
        // within each can be checked.
        if (c.interleaved) {
            auto by_stream = [](const std::vector<std::string>& ms) {
                std::vector<std::string> errs, outs;
                for (const auto& m : ms) (m.find("\"stderr\"") != std::string::npos ? errs : outs).push_back(m);
                return std::pair(errs, outs);
            };
            EXPECT_EQ(by_stream(got), by_stream(c.messages)) << c.name;
        } else {
            EXPECT_EQ(got, c.messages) << c.name;
        }
    }
}

TEST_F(InstallerTest, AChattyChildIsReadToTheEndOnBothStreams) {
    // Each stream carries about 129 kB, more than a usual pipe buffer holds. Reading one to its
    // end before the other would leave the child blocked on the full pipe and the run would never
    // finish.
    auto outcome = run(script("i=0; while [ $i -lt 20000 ]; do echo \"o$i\"; echo \"e$i\" >&2; i=$((i+1)); done"));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    std::vector<std::string> outs, errs;
    for (const auto& m : messages()) (m.find("\"stderr\"") != std::string::npos ? errs : outs).push_back(m);
    ASSERT_EQ(outs.size(), 20000u);
    ASSERT_EQ(errs.size(), 20000u);
    // The script counts from 0, so a line's number equals its index unless a line was lost or
    // reordered.
    EXPECT_EQ(outs[19999], line("stdout", "\"o19999\""));
    EXPECT_EQ(errs[12345], line("stderr", "\"e12345\""));
}

TEST_F(InstallerTest, ALongLineIsCutAndGoesOnAsFurtherLines) {
    // Writes 65536 letters without a line break, so what a case appends decides how the line ends.
    const std::string a64k = "head -c 65536 /dev/zero | tr '\\0' a";
    struct Case {
        const char* name;
        std::string body;
        // Sizes are in bytes of UTF-8. 150000 letters make 65536 + 65536 + 18928. In the last case
        // the two-byte é would straddle the limit after 65535 letters, so the cut comes before it
        // and é and b follow as 3 bytes.
        std::vector<std::size_t> sizes;
        std::string last;
    } cases[] = {
        {"a line of the limit is one line", a64k + "; echo", {65536}, ""},
        {"a byte more is a line more", a64k + "; printf x", {65536, 1}, "x"},
        {"no line break at all", "head -c 150000 /dev/zero | tr '\\0' a; printf '\\nend\\n'",
         {65536, 65536, 18928, 3}, "end"},
        {"a character is never split", "head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251b'", {65535, 3}, "\u00e9b"},
    };
    for (const Case& c : cases) {
        auto before = messages().size();
        auto outcome = run(script(c.body));
        ASSERT_TRUE(outcome && outcome->ok) << c.name;
        std::vector<std::size_t> sizes;
        std::string last;
        auto all = messages();
        for (auto m = all.begin() + static_cast<long>(before); m != all.end(); ++m) {
            // Parsed back from JSON so that the size is that of the text itself, without escapes
            // or the surrounding object.
            last = velmont_core::json::parse(*m)->find("text")->as_string();
            sizes.push_back(last.size());
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        // Only short last pieces are compared by content; the case that ends in a full-length
        // piece leaves its expected text empty.
        if (c.sizes.back() < 10) {
            EXPECT_EQ(last, c.last) << c.name;
        }
    }
}

// The parts are joined by single spaces, so "two words" looks like two arguments and an empty one
// leaves only a trailing space. The line is for reading and cannot be split back into arguments.
TEST_F(InstallerTest, TheCommandLineIsEchoedUnquoted) {
    iw::echo_command(channel(), "npx", {"--yes", "skills@1.5.17", "update", "my-skill", "--project", "--yes"});
    iw::echo_command(channel(), "npx", {"two words", ""});
    iw::echo_command(channel(), "npx", {});
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              line("stdout", "\"$ npx --yes skills@1.5.17 update my-skill --project --yes\""),
                              line("stdout", "\"$ npx two words \""),
                              line("stdout", "\"$ npx \""),
                          }));
}

TEST_F(InstallerTest, AChildThatCannotStartSendsNothing) {
    fs::path not_executable = home() / "plain.sh";
    vdeck_test::write_file(not_executable, "echo hi\n");
    // The script itself exists here and only its working folder does not, yet the code is the same
    // as for a missing program.
    Command missing_dir = script("echo hi");
    missing_dir.current_dir(home() / "no-such-folder");
    struct Case {
        const char* name;
        Command command;
        std::string code;
        // Left empty where the message is not compared.
        std::string message;
    } cases[] = {
        {"missing program", Command((home() / "no-such-npx").string()), "skill_cli_missing",
         "npx (Node.js) was not found on PATH. Install Node 20+ and make sure it loads in your shell startup file "
         "(e.g. nvm/Homebrew in ~/.zshrc), then retry. Config \u2192 quillery \u2192 Check CLI verifies this."},
        {"missing working folder", missing_dir, "skill_cli_missing", ""},
        {"not executable", Command(not_executable.string()), "install_failed", "Permission denied (os error 13)"},
    };
    for (Case& c : cases) {
        auto outcome = run(c.command);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().code, c.code) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.error().message, c.message) << c.name;
        }
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(InstallerTest, CancelStopsTheChildAndEverythingItStarted) {
    // Receives two process ids, the background subshell's and the script's own, both written
    // before "started" is printed.
    fs::path pids = home() / "pids";
    // Both the child and its own child ignore SIGTERM: only the SIGKILL
    // that follows stops them.
    std::string body = "trap '' TERM\n(trap '' TERM; sleep 60) & echo $! >> '" + pids.string() +
                       "'\necho $$ >> '" + pids.string() + "'\necho started\nwait\n";
    iw::kill_active(app_->install_state());  // nothing runs: nothing happens
    auto running = run_async(script(body));
    ASSERT_TRUE(wait_for_message(line("stdout", "\"started\"")));

    // One run at a time.
    auto second = run(script("echo second"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, "install_failed");

    auto cancelled_at = std::chrono::steady_clock::now();
    iw::kill_active(app_->install_state());
    // The 10 s only keep a hung run from blocking here; the bound that counts is the 3 s below.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    auto outcome = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    // This flag tells a cancelled run from a child killed by someone else, which also has ok false
    // but cancelled false.
    EXPECT_TRUE(outcome->cancelled);
    auto started = vdeck_test::read_pids(pids);
    // Without this check an empty file would let the loop below pass with nothing tested.
    ASSERT_EQ(started.size(), 2u);
    for (pid_t pid : started) EXPECT_TRUE(vdeck_test::process_gone_within(pid, 500ms)) << pid;
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);

    // The slot is free again.
    auto next = run(script("echo next"));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->ok);
}

TEST_F(InstallerTest, ACancelledRunEndsThoughAProcessThatLeftTheGroupHoldsItsPipes) {
    // Its process id stays valid because exec turns the shell that wrote it into sleep. The new
    // session takes that process out of the child's group, so a signal to the group misses it,
    // while the pipes it inherited stay open. A run that waited for end of file would last the
    // full 60 s.
    fs::path pid_file = home() / "escaped.pid";
    // Written from inside the new session, so "started" comes once it has left.
    auto running = run_async(script("setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' '" + pid_file.string() +
                                    "' &\nwhile [ ! -s '" + pid_file.string() + "' ]; do sleep 0.01; done\necho started\nwait"));
    ASSERT_TRUE(wait_for_message(line("stdout", "\"started\"")));
    auto cancelled_at = std::chrono::steady_clock::now();
    iw::kill_active(app_->install_state());
    // Kept and not asserted yet, so the escaped process is killed even when the run has not ended.
    // That also closes the pipes, letting a stuck run finish before its future is destroyed.
    const auto answered = running.wait_for(10s);
    const auto waited = std::chrono::steady_clock::now() - cancelled_at;
    const pid_t escaped = static_cast<pid_t>(std::stol(read_file(pid_file)));
    ::kill(escaped, SIGKILL);
    ASSERT_EQ(answered, std::future_status::ready);
    EXPECT_LT(waited, 3s);
    auto outcome = running.get();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled);
}

TEST_F(InstallerTest, ClosingTheInstallWindowCancelsTheRun) {
    // With exec, sleep takes the shell's place, so there is a single process to stop.
    auto running = run_async(script("echo started; exec sleep 60"));
    ASSERT_TRUE(wait_for_message(line("stdout", "\"started\"")));
    velmont_deck::platform::WindowEvent close{velmont_deck::platform::WindowEvent::Kind::CloseRequested};
    // The event is handed straight to the handler with the install window's label, and this test
    // never opens that window. The handler must reach the same install state that the run uses.
    EXPECT_TRUE(velmont_deck::handle_window_event(*app_, iw::label, close));
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    auto outcome = running.get();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled);
}
