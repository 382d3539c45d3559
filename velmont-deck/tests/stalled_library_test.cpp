// A library, or a post's path or project, on a file system that stops
// answering (a FUSE mount whose server is stopped: a network drive gone
// away, a sync client hung) holds up no command that does not read it, no
// other post and no quit: deck-ipc on the headless platform, set up as the
// desktop is (watcher, collector, tracer hooks).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "child_run.hpp"
#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "stoppable_mount.hpp"
#include "test_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process's main thread has exited, within `limit`.
bool main_thread_ended(pid_t pid, std::chrono::milliseconds limit) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
    for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) S ...": the state follows the last ")".
        const std::size_t close = text.rfind(')');
        if (!in || close == std::string::npos || close + 2 >= text.size()) return true;
        if (text[close + 2] == 'Z' || text[close + 2] == 'X') return true;
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

std::string ok_of(const std::string& line) {
    auto v = velmont_core::json::parse(line);
    if (!v || !v->find("ok")) return {};
    return velmont_core::json::write(*v->find("ok")).value_or("");
}

TEST(StalledLibrary, ASaveASwitchOffAndAQuitAnswerWhileTheLibraryDoesNot) {
    if (!vdeck_test::can_mount())
        GTEST_SKIP() << "needs bindfs, fusermount and /dev/fuse";
    const fs::path home = velmont_core::paths::home_dir();
    fs::create_directories(home / "real/skills/alpha");
    std::ofstream(home / "real/skills/alpha/SKILL.md") << "---\nname: alpha\n---\nAlpha.\n";
    vdeck_test::StoppableMount library(home / "real", home / ".velmont");
    if (!library.mounted()) GTEST_SKIP() << "bindfs could not mount here";
    // The collector on a port the system picks, not the one a running app has.
    velmont_core::Settings defaults = velmont_core::Settings::defaults();
    defaults.usage_tracing.collector_port = 0;
    ASSERT_TRUE(defaults.save());

    vdeck_test::DeckIpcSession deck({"HOME=" + home.string()}, {"--setup"});
    ASSERT_TRUE(deck.started());
    int id = 0;
    auto answer = [&](const std::string& cmd, const std::string& args, std::chrono::milliseconds limit) {
        const std::string tag = "\"id\":" + std::to_string(++id);
        deck.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
        return deck.read_until([&](const std::string& l) { return l.find(tag) != std::string::npos; }, limit);
    };
    auto loaded = answer("cmd_load_settings", "{}", 30s);
    ASSERT_TRUE(loaded);
    const std::string settings = ok_of(*loaded);
    ASSERT_FALSE(settings.empty()) << *loaded;
    // The watcher runs, as a desktop start leaves it, and watches the library.
    auto first = answer("cmd_save_settings", "{\"settings\":" + settings + "}", 30s);
    ASSERT_TRUE(first && first->find("\"ok\"") != std::string::npos) << first.value_or("no answer");

    library.stop();
    // Each was answered at once before the stall; the limit is for a machine
    // under load, far below the stall's own length.
    auto saved = answer("cmd_save_settings", "{\"settings\":" + settings + "}", 20s);
    ASSERT_TRUE(saved) << "no answer to a save while the library does not answer";
    EXPECT_NE(saved->find("\"ok\""), std::string::npos) << *saved;
    auto off = answer("cmd_set_usage_tracing_enabled", "{\"enabled\":false}", 20s);
    ASSERT_TRUE(off) << "no answer to switching tracing off while the library does not answer";
    EXPECT_NE(off->find("\"ok\""), std::string::npos) << *off;
    // The quit: with its input closed, its main thread ends without waiting
    // for the library. A thread caught in a request the server took before
    // it stopped cannot be ended by anyone (the kernel waits for the answer),
    // and keeps the process until the library answers: the main thread is
    // then left as a zombie.
    deck.close_input();
    EXPECT_TRUE(main_thread_ended(deck.pid(), 20s)) << "the quit waited for the library";
    library.resume();
    EXPECT_EQ(deck.finish().status, 0);
}

// The status line the collector at `port` answers `request` with, within
// `limit`; "" when none comes.
std::string status_within(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        for (auto end = std::chrono::steady_clock::now() + limit; got.find("\r\n") == std::string::npos;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

std::string post(const std::string& body) {
    return "POST /events HTTP/1.1\r\nx-velmont-deck-token: stall-test\r\nx-velmont-deck-source-tool: claude\r\n"
           "content-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(StalledLibrary, APostWhosePathOrProjectDoesNotAnswerHoldsNoOtherPostNorASwitchOffNorAQuit) {
    if (!vdeck_test::can_mount()) GTEST_SKIP() << "needs bindfs, fusermount and /dev/fuse";
    const fs::path home = velmont_core::paths::home_dir();
    // The library is local; a project and some notes are on a network drive.
    fs::create_directories(home / ".velmont/skills/pdf");
    std::ofstream(home / ".velmont/skills/pdf/SKILL.md") << "---\nname: pdf\n---\n";
    fs::create_directories(home / "remote/project/.git");
    fs::create_directories(home / "remote/project/.claude/skills/local");
    std::ofstream(home / "remote/project/.claude/skills/local/SKILL.md") << "---\nname: local\n---\n";
    fs::create_directories(home / "remote/notes/review");
    std::ofstream(home / "remote/notes/review/SKILL.md") << "---\nname: review\n---\n";
    vdeck_test::StoppableMount drive(home / "remote", home / "drive");
    if (!drive.mounted()) GTEST_SKIP() << "bindfs could not mount here";
    velmont_core::Settings defaults = velmont_core::Settings::defaults();
    defaults.usage_tracing.collector_port = vdeck_test::free_port();
    defaults.usage_tracing.collector_token = "stall-test";
    ASSERT_TRUE(defaults.save());
    const uint16_t port = defaults.usage_tracing.collector_port;

    vdeck_test::DeckIpcSession deck({"HOME=" + home.string()}, {"--setup"});
    ASSERT_TRUE(deck.started());
    const std::string health = "GET /health HTTP/1.1\r\nx-velmont-deck-token: stall-test\r\n\r\n";
    for (auto end = std::chrono::steady_clock::now() + 30s;
         status_within(port, health, 1s) != "HTTP/1.1 204 No Content" && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    auto prompt = [](const std::string& text, const std::string& session, const std::string& cwd = "") {
        return post(R"({"hook_event_name": "UserPromptSubmit", "prompt": ")" + text + R"(", "session_id": ")" + session +
                    (cwd.empty() ? "" : R"(", "cwd": ")" + cwd) + R"("})");
    };
    ASSERT_EQ(status_within(port, prompt("/pdf", "s0"), 10s), "HTTP/1.1 202 Accepted");

    drive.stop();
    // More of them than the collector has threads: reads of a file there,
    // and prompts in the project, each left waiting on the drive.
    std::vector<std::thread> stalled;
    for (int n = 0; n < 3; ++n) {
        const std::string read = R"({"hook_event_name": "PostToolUse", "tool_name": "Read", "tool_input": {"file_path": ")" +
                                 (home / "drive/notes/review/SKILL.md").string() + R"("}, "session_id": "r)" +
                                 std::to_string(n) + R"("})";
        stalled.emplace_back([=] { (void)status_within(port, post(read), 3s); });
        stalled.emplace_back(
            [=] { (void)status_within(port, prompt("/local", "p" + std::to_string(n), (home / "drive/project").string()), 3s); });
    }
    for (std::thread& t : stalled) t.join();
    // Each was answered at once before the stall; the limits are for a
    // machine under load, far below the stall's own length.
    EXPECT_EQ(status_within(port, prompt("/pdf", "s1"), 5s), "HTTP/1.1 202 Accepted");
    EXPECT_EQ(status_within(port, health, 5s), "HTTP/1.1 204 No Content");
    deck.send(R"({"id":1,"cmd":"cmd_set_usage_tracing_enabled","args":{"enabled":false}})");
    auto off = deck.read_until([](const std::string& l) { return l.find("\"id\":1") != std::string::npos; }, 20s);
    ASSERT_TRUE(off) << "no answer to switching tracing off while a post waits on the drive";
    EXPECT_NE(off->find("\"ok\""), std::string::npos) << *off;
    deck.close_input();
    EXPECT_TRUE(main_thread_ended(deck.pid(), 20s)) << "the quit waited for the drive";
    drive.resume();
    EXPECT_EQ(deck.finish().status, 0);
}

}  // namespace
