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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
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
#include "usage/usage_store.hpp"
#include "usage_fixture.hpp"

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

// A home whose projects lie on a drive that can stop answering, and the app
// started on it as the desktop starts it (the spool drained at its start
// and every 30 s), as often as a test quits and starts it again.
class DeadDrive : public ::testing::Test {
protected:
    const fs::path home = velmont_core::paths::home_dir();
    std::optional<vdeck_test::StoppableMount> drive;
    uint16_t port = 0;
    std::vector<std::unique_ptr<vdeck_test::DeckIpcSession>> decks;
    int id = 0;

    void SetUp() override {
        if (!vdeck_test::can_mount()) GTEST_SKIP() << "needs bindfs, fusermount and /dev/fuse";
        vdeck_test::write_file(home / ".velmont/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
        for (const char* project : {"project", "p1", "p2", "p3", "p4"}) {
            fs::create_directories(home / "remote" / project / ".git");
            vdeck_test::write_file(home / "remote" / project / ".claude/skills/local/SKILL.md",
                                   "---\nname: local\n---\n");
        }
        drive.emplace(home / "remote", home / "drive");
        if (!drive->mounted()) GTEST_SKIP() << "bindfs could not mount here";
        velmont_core::Settings settings = velmont_core::Settings::defaults();
        settings.usage_tracing.collector_port = port = vdeck_test::free_port();
        settings.usage_tracing.collector_token = "stall-test";
        ASSERT_TRUE(settings.save());
    }
    // The drive answers first: a quit app's caught threads keep it until then.
    void TearDown() override {
        if (drive) drive->resume();
        for (auto& deck : decks) (void)deck->finish();
    }

    void start() {
        decks.push_back(std::make_unique<vdeck_test::DeckIpcSession>(
            std::vector<std::string>{"HOME=" + home.string()}, std::vector<std::string>{"--setup"}));
        ASSERT_TRUE(decks.back()->started());
        const std::string health = "GET /health HTTP/1.1\r\nx-velmont-deck-token: stall-test\r\n\r\n";
        for (auto end = std::chrono::steady_clock::now() + 30s;
             status_within(port, health, 1s) != "HTTP/1.1 204 No Content" && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(50ms);
    }
    // Its window gone, as a quit leaves it; the process stays while a
    // thread of it is caught in the drive.
    void quit() {
        decks.back()->close_input();
        EXPECT_TRUE(main_thread_ended(decks.back()->pid(), 20s)) << "the quit waited for the drive";
    }
    // The settings saved as they are: each save starts the collector again,
    // which drains the spool.
    void save() {
        auto& deck = *decks.back();
        auto answer = [&](const std::string& cmd, const std::string& args) {
            const std::string tag = "\"id\":" + std::to_string(++id);
            deck.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
            return deck.read_until([&](const std::string& l) { return l.find(tag) != std::string::npos; }, 20s);
        };
        auto loaded = answer("cmd_load_settings", "{}");
        ASSERT_TRUE(loaded);
        auto saved = answer("cmd_save_settings", "{\"settings\":" + ok_of(*loaded) + "}");
        ASSERT_TRUE(saved && saved->find("\"ok\"") != std::string::npos) << saved.value_or("no answer");
    }

    std::string posted(const std::string& body) { return status_within(port, post(body), 10s); }
    static std::string prompt(const std::string& text, const std::string& session) {
        return R"({"hook_event_name": "UserPromptSubmit", "prompt": ")" + text + R"(", "session_id": ")" + session +
               R"("})";
    }
    // A use of the Skill tool in the project at `cwd`.
    static std::string used(const std::string& skill, const std::string& session, const fs::path& cwd) {
        return R"({"hook_event_name": "PostToolUse", "tool_name": "Skill", "tool_input": {"skill": ")" + skill +
               R"("}, "session_id": ")" + session + R"(", "cwd": ")" + cwd.string() + R"("})";
    }
    // A skill made in the library a moment before the miss that names it.
    std::string miss(const std::string& name) {
        vdeck_test::write_file(home / ".velmont/skills" / name / "SKILL.md", "---\nname: " + name + "\n---\n");
        return posted(prompt("/" + name, name));
    }
    static std::size_t count(const std::string& sql) {
        const auto n = vdeck_test::column_values(velmont_core::usage_store::UsageStore(), sql);
        return n.size() == 1 && !n[0].empty() && std::isdigit(static_cast<unsigned char>(n[0][0])) ? std::stoul(n[0])
                                                                                                     : SIZE_MAX;
    }
    static std::size_t stored_with(const std::string& capability) {
        return count("SELECT count(*) FROM usage_events WHERE capability_id = '" + capability + "'");
    }
    static std::size_t kept() { return count("SELECT count(*) FROM usage_pending_posts"); }
    static bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
        for (auto end = std::chrono::steady_clock::now() + limit; !done(); std::this_thread::sleep_for(50ms))
            if (std::chrono::steady_clock::now() >= end) return false;
        return true;
    }
    static std::size_t fresh_stored() {
        return count("SELECT count(*) FROM usage_events WHERE capability_id LIKE 'skill:fresh-%'");
    }
    static std::size_t local_stored() {
        return count("SELECT count(*) FROM usage_events WHERE skill_name = 'local' AND capability_id IS NOT NULL");
    }
};

TEST_F(DeadDrive, AKeptPostWhoseProjectDoesNotAnswerHoldsBackNoOtherPostBeforeOrAfterAQuit) {
    fs::create_directories(home / "work/app/.git");
    vdeck_test::write_file(home / "work/app/.claude/skills/app-skill/SKILL.md", "---\nname: app-skill\n---\n");
    start();
    ASSERT_EQ(posted(prompt("/pdf", "s0")), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(within(10s, [] { return stored_with("skill:pdf") == 1; }));

    drive->stop();
    // Kept past its bound, and waits by itself for its project to answer.
    ASSERT_EQ(posted(used("local", "stalled", home / "drive/project")), "HTTP/1.1 202 Accepted");
    for (int n = 0; n < 10; ++n) EXPECT_EQ(miss("fresh-" + std::to_string(n)), "HTTP/1.1 202 Accepted") << n;
    EXPECT_EQ(posted(used("app-skill", "here", home / "work/app")), "HTTP/1.1 202 Accepted");
    EXPECT_TRUE(within(30s, [] {
        return fresh_stored() == 10 &&
               count("SELECT count(*) FROM usage_events WHERE skill_name = 'app-skill' AND capability_id IS NOT NULL") ==
                   1;
    })) << fresh_stored() << " of 10 misses stored";
    EXPECT_EQ(kept(), 1u);

    // Started again while the drive still does not answer: the kept post
    // is tried again, and holds back none of those after it.
    quit();
    start();
    for (int n = 10; n < 13; ++n) EXPECT_EQ(miss("fresh-" + std::to_string(n)), "HTTP/1.1 202 Accepted") << n;
    EXPECT_TRUE(within(30s, [] { return fresh_stored() == 13; })) << fresh_stored() << " of 13 misses stored";
    EXPECT_EQ(kept(), 1u);

    // Tried again as soon as the caught thread is back, with no look nor
    // drain to wait for (the next drain is up to 30 s away).
    drive->resume();
    EXPECT_TRUE(within(10s, [] { return local_stored() == 1 && kept() == 0; })) << kept() << " still kept";
}

TEST_F(DeadDrive, ASpooledPostWhoseProjectDoesNotAnswerHoldsBackNoDrainAndNoPost) {
    const fs::path spool = home / ".velmont-deck/usage/spool";
    const std::string stalled = "claude-" + std::to_string(::time(nullptr)) + "-101";
    vdeck_test::write_file(spool / (stalled + ".meta"), "stall-test\nclaude\n");
    vdeck_test::write_file(spool / (stalled + ".body"), used("local", "spooled", home / "drive/project"));
    const std::string plain = "claude-" + std::to_string(::time(nullptr)) + "-102";
    vdeck_test::write_file(spool / (plain + ".meta"), "stall-test\nclaude\n");
    vdeck_test::write_file(spool / (plain + ".body"), prompt("/pdf", "spooled"));
    drive->stop();
    start();
    EXPECT_TRUE(within(20s, [&] { return stored_with("skill:pdf") == 1 && !fs::exists(spool / (plain + ".body")); }))
        << "the pair beside the stalled one was not replayed";
    // Each start drains the spool; none waits for another, nor takes a
    // thread of its own into the drive.
    for (int n = 0; n < 5; ++n) save();
    for (int n = 0; n < 8; ++n) EXPECT_EQ(posted(prompt("/pdf", "p" + std::to_string(n))), "HTTP/1.1 202 Accepted") << n;
    EXPECT_TRUE(within(30s, [] { return stored_with("skill:pdf") == 9; }))
        << stored_with("skill:pdf") - 1 << " of 8 posts stored";
    // Waiting for a later drain, no failed replay counted.
    ASSERT_TRUE(drive->listed()) << "the drive's server went away: its project no longer stalls";
    EXPECT_EQ(vdeck_test::read_file(spool / (stalled + ".meta")), "stall-test\nclaude\n");

    drive->resume();
    save();
    EXPECT_TRUE(within(45s, [&] { return local_stored() == 1 && !fs::exists(spool / (stalled + ".body")); }));
}

TEST_F(DeadDrive, StoredEventsResolvedAgainAtAStartHoldNoThreadWhereTheirProjectDoesNotAnswer) {
    // Stored by an earlier run with no capability, their skills made since:
    // one in a project on the drive, one from no project after it.
    const velmont_core::usage_store::UsageStore store;
    vdeck_test::put_row(store, {{"source_tool", "claude"}, {"event_type", "PostSkillUse"}, {"skill_name", "later-there"},
                                {"workspace", "~/drive/project"}, {"workspace_root", "~/drive/project"}});
    vdeck_test::put_row(store, {{"source_tool", "claude"}, {"event_type", "PostSkillUse"}, {"skill_name", "later"}});
    vdeck_test::write_file(home / "remote/project/.claude/skills/later-there/SKILL.md",
                           "---\nname: later-there\n---\n");
    vdeck_test::write_file(home / ".velmont/skills/later/SKILL.md", "---\nname: later\n---\n");
    auto resolved = [](const std::string& skill) {
        return count("SELECT count(*) FROM usage_events WHERE skill_name = '" + skill + "' AND capability_id IS NOT NULL");
    };
    // Whether the starts have told the views `n` times that they resolved
    // what waited: each once it went through all of it.
    auto told = [&](std::size_t n) {
        auto& deck = *decks.back();
        auto is_told = [](const std::string& l) { return l.find("usage-events-reconciled") != std::string::npos; };
        for (auto end = std::chrono::steady_clock::now() + 20s;
             static_cast<std::size_t>(std::ranges::count_if(deck.lines(), is_told)) < n;)
            if (std::chrono::steady_clock::now() >= end) return false;
            else (void)deck.read_until(is_told, 1s);
        return true;
    };
    drive->stop();
    start();
    EXPECT_TRUE(within(20s, [&] { return resolved("later") == 1; })) << "the event after the stalled one was not resolved";
    EXPECT_TRUE(told(1)) << "the start did not go past the stalled event";
    // Each save starts the collector again, which resolves them again: none
    // takes a thread of its own into the drive.
    for (int n = 0; n < 5; ++n) save();
    EXPECT_TRUE(told(6));
    for (int n = 0; n < 8; ++n) EXPECT_EQ(posted(prompt("/pdf", "p" + std::to_string(n))), "HTTP/1.1 202 Accepted") << n;
    EXPECT_TRUE(within(30s, [] { return stored_with("skill:pdf") == 8; })) << stored_with("skill:pdf") << " of 8 posts stored";
    ASSERT_TRUE(drive->listed()) << "the drive's server went away: its project no longer stalls";
    EXPECT_EQ(resolved("later-there"), 0u);

    // Resolved by the next start once the drive answers.
    drive->resume();
    save();
    EXPECT_TRUE(within(30s, [&] { return resolved("later-there") == 1; }));
}

TEST_F(DeadDrive, WhileEveryResolvingThreadIsCaughtEachPostIsKeptInTheDatabaseAndStoredOnceTheDriveAnswers) {
    start();
    ASSERT_EQ(posted(prompt("/pdf", "s0")), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(within(10s, [] { return stored_with("skill:pdf") == 1; }));
    drive->stop();
    // Four projects of the drive: a thread caught in each.
    for (int n = 1; n <= 4; ++n)
        ASSERT_EQ(posted(used("local", "p" + std::to_string(n), home / "drive" / ("p" + std::to_string(n)))),
                  "HTTP/1.1 202 Accepted");
    // By four clients, each waiting for its answers.
    constexpr int posts = 100, by = 4;
    std::vector<std::thread> clients;
    std::atomic<int> accepted{0};
    std::mutex others_mu;
    std::string others;
    for (int c = 0; c < by; ++c)
        clients.emplace_back([&, c] {
            for (int n = c; n < posts; n += by) {
                const std::string status = posted(prompt("/pdf", "c" + std::to_string(n)));
                if (status == "HTTP/1.1 202 Accepted") ++accepted;
                else if (std::lock_guard lock(others_mu); true) others += "[" + status + "] ";
            }
        });
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(accepted.load(), posts) << others;
    EXPECT_EQ(kept(), posts + 4u);

    drive->resume();
    // The next drain tries again what was passed over while the drive
    // did not answer.
    save();
    EXPECT_TRUE(within(45s, [] { return stored_with("skill:pdf") == posts + 1u && local_stored() == 4 && kept() == 0; }))
        << stored_with("skill:pdf") << " pdf rows, " << local_stored() << " local, " << kept() << " kept";
}

}  // namespace
