// The collector through real sockets on a free loopback port: requests,
// its lifecycle and health checks, the tracer script posting to it and
// spooling when it is away, and the spool replayed at its start.

#include "usage_collector/collector_state.hpp"

#include <arpa/inet.h>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "child_run.hpp"
#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "test_home.hpp"
#include "usage/tracer_hooks.hpp"
#include "usage/usage_store.hpp"
#include "usage_collector/catalog_cache.hpp"
#include "usage_collector/catalog_looks.hpp"
#include "usage_collector/collector_server.hpp"
#include "usage_fixture.hpp"

namespace {

using namespace velmont_deck::usage_collector;
using velmont_core::Settings;
using velmont_core::ToolId;
using velmont_core::usage_store::UsageStore;
using vdeck_test::free_port;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;

// A connected socket to 127.0.0.1 `port`, or -1.
int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes the bytes, reads until the server closes.
std::string exchange(uint16_t port, const std::string& bytes) {
    const int fd = connect_to(port);
    if (fd < 0) return "connect failed";
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string post(const std::string& token, const std::string& tool, const std::string& body) {
    std::string head = "POST /events HTTP/1.1\r\n";
    if (!token.empty()) head += "x-velmont-deck-token: " + token + "\r\n";
    if (!tool.empty()) head += "x-velmont-deck-source-tool: " + tool + "\r\n";
    return head + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string health_request(const std::string& token) {
    return "GET /health HTTP/1.1\r\nx-velmont-deck-token: " + token + "\r\n\r\n";
}

// /bin/sh with the tracer script and `args`, `input` on standard input.
int run_tracer(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{"/bin/sh", velmont_core::tracer_hooks::script_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vdeck_test::run_with_input(std::move(argv), input);
}

std::vector<std::string> spooled() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(velmont_core::tracer_hooks::spool_dir(), ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The status line the server sends on `fd` within `wait`: "" when nothing
// comes, "closed" when the server hangs up without a word.
std::string status_within(int fd, std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[512];
    while (out.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 && out.empty()) return "closed";
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out.substr(0, out.find("\r\n"));
}

TEST(CollectorServerTest, ServesAtMostSixtyFourConnectionsAndCutsOffTheSilentOnes) {
    boost::asio::thread_pool pool(4);
    std::atomic<int> handled{0};
    auto server = CollectorServer::start(pool, 0, [&](const HttpRequest&, Respond respond) {
        ++handled;
        respond({202, "accepted"});
    });
    ASSERT_TRUE(server) << server.error();
    const uint16_t port = (*server)->port();

    // Silent clients hold every place.
    std::vector<int> silent;
    for (std::size_t i = 0; i < max_connections; ++i) {
        silent.push_back(connect_to(port));
        ASSERT_GE(silent.back(), 0);
    }
    const auto since = std::chrono::steady_clock::now();
    const int late = connect_to(port);
    ASSERT_GE(late, 0);
    const std::string request = post("t", "claude", "{}");
    ASSERT_EQ(::send(late, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(status_within(late, std::chrono::milliseconds(500)), "");
    EXPECT_EQ(handled.load(), 0);

    // One of them hangs up: its place goes to the waiting client.
    ::close(silent.front());
    silent.erase(silent.begin());
    EXPECT_EQ(status_within(late, std::chrono::seconds(5)), "HTTP/1.1 202 Accepted");
    EXPECT_EQ(handled.load(), 1);
    ::close(late);

    // The rest are let go of when their time to send a request is up.
    for (int fd : silent) {
        EXPECT_EQ(status_within(fd, connection_deadline + std::chrono::seconds(5)), "closed");
        ::close(fd);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - since, connection_deadline - std::chrono::seconds(1));
    (*server)->stop();
}

// The catalogs' look at the library, counted, which a test may hold back
// to see what is done before it, or make slow: stalled as a file system
// that does not answer, or busy with the processor. Its state is shared
// with the looks, so that one left behind by a collector that has gone
// never outlives it.
class HeldScan {
public:
    velmont_core::usage_catalog::LibraryScan scan() {
        return [state = state_](const Settings& s, const velmont_core::usage_catalog::ScanOptions& options) {
            std::chrono::milliseconds stall{0}, burn{0};
            {
                std::unique_lock lock(state->mu);
                ++state->runs;
                state->cv.notify_all();
                state->cv.wait(lock, [&] { return !state->held; });
                stall = std::exchange(state->stall_next, std::chrono::milliseconds(0));
                burn = std::exchange(state->burn_next, std::chrono::milliseconds(0));
            }
            std::this_thread::sleep_for(stall);
            burn_processor(burn);
            auto found = velmont_core::usage_catalog::scan_global_sources(s, options);
            std::lock_guard lock(state->mu);
            ++state->returned;
            state->cv.notify_all();
            return found;
        };
    }
    void hold(bool on) {
        std::lock_guard lock(state_->mu);
        state_->held = on;
        state_->cv.notify_all();
    }
    // The next scan first waits this long, using no processor.
    void stall_next(std::chrono::milliseconds wait) {
        std::lock_guard lock(state_->mu);
        state_->stall_next = wait;
    }
    // The next scan first spends this much of the processor's time.
    void burn_next(std::chrono::milliseconds spend) {
        std::lock_guard lock(state_->mu);
        state_->burn_next = spend;
    }
    int runs() {
        std::lock_guard lock(state_->mu);
        return state_->runs;
    }
    // Whether `n` looks have begun, waiting a few seconds at most.
    bool begun(int n) {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->runs >= n; });
    }
    // Whether every look begun has returned, waiting `within` at most.
    bool all_returned(std::chrono::seconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, within, [&] { return state_->returned == state_->runs; });
    }

private:
    static void burn_processor(std::chrono::milliseconds spend) {
        auto used = [] {
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        };
        const auto until = used() + spend;
        for (volatile uint64_t n = 0; used() < until;) n = n + 1;
    }

    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int runs = 0;
        int returned = 0;
        bool held = false;
        std::chrono::milliseconds stall_next{0};
        std::chrono::milliseconds burn_next{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether `done` comes true within `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The capabilities of the stored events, in the order they were stored.
std::vector<std::string> stored_capabilities() {
    return vdeck_test::column_values(
        UsageStore(), "SELECT capability_id FROM usage_events WHERE capability_id IS NOT NULL ORDER BY rowid");
}

bool holds(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

// Posts answered and not yet attributed.
std::size_t kept_posts() {
    auto n = vdeck_test::column_values(UsageStore(), "SELECT count(*) FROM usage_pending_posts");
    const bool counted = n.size() == 1 && !n[0].empty() && std::isdigit(static_cast<unsigned char>(n[0][0]));
    return counted ? std::stoul(n[0]) : SIZE_MAX;
}

std::string prompt_body(const std::string& text, const std::string& session) {
    return R"({"hook_event_name": "UserPromptSubmit", "prompt": ")" + text + R"(", "session_id": ")" + session +
           R"("})";
}

class CollectorTest : public ::testing::Test {
protected:
    Settings settings = Settings::defaults();
    HeldScan library;
    UsageCollectorState collector{library.scan()};

    void SetUp() override {
        for (ToolId t : velmont_core::all_tools) settings.tools.get(t).enabled = false;
        settings.tools.claude.enabled = true;
        settings.watcher_enabled = false;
        settings.usage_tracing.enabled = true;
        settings.usage_tracing.collector_token = "trace-test";
        settings.usage_tracing.collector_port = free_port();
        save();
        write_file(home() / ".velmont/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    }
    // Nothing is left held for the collector's threads to wait on, and no
    // look of this test runs on into the next one's home.
    void TearDown() override {
        library.hold(false);
        collector.shutdown();
        EXPECT_TRUE(library.all_returned());
    }
    void save() { ASSERT_TRUE(settings.save()); }
    // Started, with what a start does on the pool done: a post spooled
    // before it is replayed last. The first start of a test: the start
    // tells once it is through, after the replay, when it has opened the
    // database once more.
    void start_and_settle() {
        auto told = std::make_shared<std::atomic<bool>>(false);
        collector.on_reconciled([told] { *told = true; });
        const fs::path spool = velmont_core::tracer_hooks::spool_dir();
        write_file(spool / "claude-1-1.meta", "trace-test\nclaude\n");
        write_file(spool / "claude-1-1.body", R"({"skill_name": "pdf", "session_id": "spooled"})");
        ASSERT_TRUE(collector.apply_settings(settings));
        ASSERT_TRUE(eventually([&] { return spooled().empty() && *told; }));
    }
    uint16_t port() const { return settings.usage_tracing.collector_port; }
    std::string prompt(const std::string& text, const std::string& session) {
        return status_line(exchange(port(), post("trace-test", "claude", prompt_body(text, session))));
    }
    // Skills behind a link inside the library, which no watch of the
    // library's own folders sees.
    fs::path linked_team() {
        const fs::path team = home() / "elsewhere/team";
        write_file(team / "alpha/SKILL.md", "---\nname: alpha\n---\n");
        fs::create_directory_symlink(team, home() / ".velmont/skills/team");
        return team;
    }
};

TEST_F(CollectorTest, ServesTheTwoRoutesOverASocket) {
    ASSERT_TRUE(collector.apply_settings(settings));
    const std::string body = R"({"hook_event_name": "PostToolUse", "skill_name": "pdf", "call_id": "c1"})";
    struct Case {
        const char* name;
        std::string request;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"no token", post("", "claude", body), "HTTP/1.1 401 Unauthorized"},
        {"another token", post("trace-other", "claude", body), "HTTP/1.1 401 Unauthorized"},
        {"no tool", post("trace-test", "", body), "HTTP/1.1 400 Bad Request"},
        {"bad JSON", post("trace-test", "claude", "{"), "HTTP/1.1 400 Bad Request"},
        {"a body over the limit", post("trace-test", "claude", std::string(max_body_bytes + 1, ' ')),
         "HTTP/1.1 400 Bad Request"},
        {"stored", post("trace-test", "claude", body), "HTTP/1.1 202 Accepted"},
        {"health", health_request("trace-test"), "HTTP/1.1 204 No Content"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_line(exchange(port(), c.request)), c.answer) << c.name;
    // Another call of the same skill is another use; the same call again is
    // not.
    EXPECT_EQ(exchange(port(), post("trace-test", "claude", R"({"skill_name": "pdf", "call_id": "c2"})")),
              "HTTP/1.1 202 Accepted\r\ncontent-length: 8\r\nconnection: close\r\n\r\naccepted");
    EXPECT_EQ(status_line(exchange(port(), post("trace-test", "claude", body))), "HTTP/1.1 202 Accepted");
    EXPECT_EQ(vdeck_test::column_values(UsageStore(), "SELECT source_tool || ' ' || capability_id FROM usage_events"),
              (std::vector<std::string>{"claude skill:pdf", "claude skill:pdf"}));
}

TEST_F(CollectorTest, StartsAgainOnANewPortOrTokenAndStopsWhenSwitchedOff) {
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_TRUE(collector.apply_settings(settings));
    EXPECT_TRUE(probe_collector(settings));
    const uint16_t old_port = port();

    settings.usage_tracing.collector_port = free_port();
    ASSERT_TRUE(collector.apply_settings(settings));
    EXPECT_TRUE(probe_collector(settings));
    EXPECT_EQ(collector.running_port(), port());
    EXPECT_EQ(exchange(old_port, "GET /health HTTP/1.1\r\n\r\n"), "connect failed");

    // A new token on the same port: the server is replaced, not kept.
    settings.usage_tracing.collector_token = "trace-new";
    ASSERT_TRUE(collector.start(settings));
    EXPECT_TRUE(probe_collector(settings));
    EXPECT_FALSE(probe_collector(port(), "trace-test"));

    settings.usage_tracing.enabled = false;
    ASSERT_TRUE(collector.apply_settings(settings));
    EXPECT_EQ(collector.running_port(), std::nullopt);
    settings.usage_tracing.enabled = true;
    EXPECT_FALSE(probe_collector(settings));
}

TEST_F(CollectorTest, ATakenPortFailsTheStartAndTheHealthCheckTellsOnce) {
    settings.usage_tracing.collector_token = "  ";
    EXPECT_EQ(collector.start(settings), std::unexpected<std::string>("usage tracing token is empty"));
    EXPECT_FALSE(probe_collector(settings));
    settings.usage_tracing.collector_token = "trace-test";
    save();

    auto holder = std::make_unique<vdeck_test::OtherProgramOnPort>(port());
    ASSERT_TRUE(holder->listening());
    auto started = collector.start(settings);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("failed to bind usage collector: ")) << started.error();
    EXPECT_EQ(collector.ensure_healthy(settings), std::unexpected<std::string>("usage collector health check failed"));

    auto first = collector.check_health(3, std::chrono::milliseconds(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->attempts, 3);
    EXPECT_EQ(first->message, health_failure_message);
    EXPECT_FALSE(collector.check_health(3, std::chrono::milliseconds(0)));

    // Once it answers again, a later failure is told again.
    holder.reset();
    ASSERT_TRUE(collector.ensure_healthy(settings));
    collector.stop();
    holder = std::make_unique<vdeck_test::OtherProgramOnPort>(port());
    ASSERT_TRUE(holder->listening());
    EXPECT_TRUE(collector.check_health(1, std::chrono::milliseconds(0)));
}

TEST_F(CollectorTest, TheTracerScriptPostsOrSpoolsAndTheSpoolIsReplayed) {
    ASSERT_TRUE(velmont_core::tracer_hooks::sync_tracer_hooks(settings));
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/events";
    auto payload_of = [](const char* session) {
        return std::string(R"({"hook_event_name": "PostToolUse", "skill_name": "pdf", "session_id": ")") + session +
               R"("})";
    };
    const std::string payload = payload_of("s1");

    // Nobody listens: one private pair, named after the tool, and exit 0.
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(run_tracer({url, "claude"}, payload + "\n\n"), 0);
    auto pair = spooled();
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_TRUE(pair[0].starts_with("claude-") && pair[0].ends_with(".body")) << pair[0];
    EXPECT_EQ(pair[1], pair[0].substr(0, pair[0].size() - 5) + ".meta");
    const auto secs = std::stoll(pair[0].substr(7, pair[0].find('-', 7) - 7));
    EXPECT_GE(secs, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1);
    const fs::path spool = velmont_core::tracer_hooks::spool_dir();
    EXPECT_EQ(vdeck_test::read_file(spool / pair[0]), payload);
    EXPECT_EQ(vdeck_test::read_file(spool / pair[1]), "trace-test\nclaude\n");
    struct stat st {};
    ASSERT_EQ(::stat((spool / pair[1]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The start replays it; then the script posts and leaves nothing.
    ASSERT_TRUE(collector.apply_settings(settings));
    EXPECT_TRUE(eventually([] { return spooled().empty() && UsageStore().event_count() == 1u; }));
    EXPECT_EQ(run_tracer({url, "claude"}, payload_of("s2")), 0);
    EXPECT_TRUE(spooled().empty());
    EXPECT_EQ(UsageStore().event_count(), 2u);

    // A stale token is refused by the collector, so the event is spooled.
    write_file(velmont_core::tracer_hooks::token_header_path(), "x-velmont-deck-token: trace-stale\n");
    EXPECT_EQ(run_tracer({url, "claude"}, payload_of("s3")), 0);
    EXPECT_EQ(spooled().size(), 2u);
}

TEST_F(CollectorTest, APostThatCannotBeStoredIsRefusedSoTheTracerSpoolsIt) {
    ASSERT_TRUE(velmont_core::tracer_hooks::sync_tracer_hooks(settings));
    start_and_settle();
    const std::string payload = R"({"hook_event_name": "PostToolUse", "skill_name": "pdf", "session_id": "s1"})";
    const std::string database = UsageStore().path().string();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database + suffix);
    write_file(database, std::string(4096, 'x'));

    EXPECT_EQ(status_line(exchange(port(), post("trace-test", "claude", payload))), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(run_tracer({"http://127.0.0.1:" + std::to_string(port()) + "/events", "claude"}, payload), 0);
    EXPECT_EQ(spooled().size(), 2u);
}

TEST_F(CollectorTest, TheHealthRouteAndTheStatusFollowTheStore) {
    start_and_settle();
    const std::string health = health_request("trace-test");
    const std::string payload = R"({"hook_event_name": "PostToolUse", "skill_name": "pdf", "session_id": "s1"})";
    const fs::path usage = home() / ".velmont-deck/usage";
    const std::string database = UsageStore().path().string();
    struct Case {
        const char* name;
        std::function<void()> break_store;
    };
    const Case cases[] = {
        {"a file where the usage folder belongs",
         [&] {
             fs::remove_all(usage);
             write_file(usage, "in the way");
         }},
        {"a database file that is no database",
         [&] {
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database + suffix);
             write_file(database, std::string(4096, 'x'));
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status_line(exchange(port(), health)), "HTTP/1.1 204 No Content") << c.name;
        EXPECT_TRUE(collector.status(settings).collector_running) << c.name;
        c.break_store();
        EXPECT_EQ(status_line(exchange(port(), post("trace-test", "claude", payload))),
                  "HTTP/1.1 503 Service Unavailable")
            << c.name;
        EXPECT_EQ(status_line(exchange(port(), health)), "HTTP/1.1 503 Service Unavailable") << c.name;
        EXPECT_FALSE(collector.status(settings).collector_running) << c.name;
        // Put right, the same collector answers again.
        fs::remove_all(usage);
    }
    EXPECT_EQ(status_line(exchange(port(), health)), "HTTP/1.1 204 No Content");
}

TEST_F(CollectorTest, RemovingTheUsageFolderLosesNoLaterPost) {
    ASSERT_TRUE(velmont_core::tracer_hooks::sync_tracer_hooks(settings));
    ASSERT_TRUE(collector.apply_settings(settings));
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/events";
    EXPECT_EQ(run_tracer({url, "claude"}, R"({"skill_name": "pdf", "session_id": "s1"})"), 0);
    fs::remove_all(home() / ".velmont-deck/usage");

    EXPECT_EQ(run_tracer({url, "claude"}, R"({"skill_name": "pdf", "session_id": "s2"})"), 0);
    EXPECT_TRUE(spooled().empty());
    EXPECT_EQ(UsageStore().event_count(), 1u);
}

TEST_F(CollectorTest, TheTokenFileIsWrittenWhenMissingAndAnOldOneMovedOver) {
    namespace tracer_hooks = velmont_core::tracer_hooks;
    const fs::path file = tracer_hooks::token_header_path();
    EXPECT_EQ(file, home() / ".velmont-deck/collector-token");
    const std::string header = "x-velmont-deck-token: trace-test\n";
    auto mode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };

    // Where an earlier version kept it: moved, so a running setup keeps it.
    const fs::path old = home() / ".velmont-deck/usage/collector-token";
    write_file(old, "x-velmont-deck-token: trace-kept\n");
    ASSERT_TRUE(collector.apply_settings(settings));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(vdeck_test::read_file(file), "x-velmont-deck-token: trace-kept\n");
    EXPECT_EQ(mode(), 0600);

    struct Case {
        const char* name;
        std::function<void()> step;
    };
    const Case cases[] = {
        {"a start", [&] { ASSERT_TRUE(collector.start(settings)); }},
        {"a health check on request", [&] { ASSERT_TRUE(collector.ensure_healthy(settings)); }},
        {"the periodic health check", [&] { EXPECT_FALSE(collector.check_health(1, std::chrono::milliseconds(0))); }},
        {"a health request",
         [&] {
             EXPECT_EQ(status_line(exchange(port(), health_request("trace-test"))), "HTTP/1.1 204 No Content");
         }},
        // Last, as it leaves the collector stopped.
        {"a status query while the collector is away",
         [&] {
             collector.stop();
             EXPECT_FALSE(collector.status(settings).collector_running);
         }},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        c.step();
        EXPECT_EQ(vdeck_test::read_file(file), header) << c.name;
        EXPECT_EQ(mode(), 0600) << c.name;
    }
}

TEST_F(CollectorTest, AHookEventPostedWhileTheTokenFileIsGoneIsStored) {
    ASSERT_TRUE(velmont_core::tracer_hooks::sync_tracer_hooks(settings));
    ASSERT_TRUE(collector.apply_settings(settings));
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/events";
    const fs::path file = velmont_core::tracer_hooks::token_header_path();
    fs::remove(file);
    EXPECT_EQ(run_tracer({url, "claude"}, R"({"skill_name": "pdf", "session_id": "s1"})"), 0);
    EXPECT_EQ(spooled().size(), 2u);

    // The next health answer writes the file again, and posts go through.
    EXPECT_EQ(status_line(exchange(port(), health_request("trace-test"))), "HTTP/1.1 204 No Content");
    EXPECT_EQ(vdeck_test::read_file(file), "x-velmont-deck-token: trace-test\n");
    EXPECT_EQ(run_tracer({url, "claude"}, R"({"skill_name": "pdf", "session_id": "s2"})"), 0);
    EXPECT_EQ(spooled().size(), 2u);

    // What was spooled without a token is stored by the next drain.
    collector.start_spool_drainer();
    EXPECT_TRUE(eventually([] { return spooled().empty(); }));
    EXPECT_EQ(UsageStore().event_count(), 2u);
}

TEST_F(CollectorTest, TheKeptCatalogFollowsTheLibrary) {
    ASSERT_TRUE(collector.apply_settings(settings));
    auto known = [&](const char* name) {
        collector.catalogs()->look(settings);
        return velmont_core::usage_catalog::Catalog(collector.catalogs()->kept("claude")).is_known(name);
    };
    EXPECT_TRUE(known("pdf"));
    EXPECT_FALSE(known("docx"));

    // A skill added while the collector runs is attributed without a restart.
    write_file(home() / ".velmont/skills/docx/SKILL.md", "---\nname: docx\n---\n");
    EXPECT_TRUE(known("docx"));
    EXPECT_EQ(status_line(exchange(port(), post("trace-test", "claude", R"({"skill_name": "docx", "call_id": "c1"})"))),
              "HTTP/1.1 202 Accepted");
    EXPECT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:docx"}; }));
}

TEST_F(CollectorTest, APostIsAttributedAgainstALookThatSawEveryChangeBeforeIt) {
    const fs::path team = linked_team();
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/alpha", "s1"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:team/alpha"}; }));

    // An ordinary prompt names what is no skill ("linked", "linked-now");
    // the skill renamed right after it is still found by the next post.
    EXPECT_EQ(prompt("/linked now", "s2"), "HTTP/1.1 202 Accepted");
    fs::rename(team / "alpha", team / "beta");
    write_file(team / "beta/SKILL.md", "---\nname: beta\n---\n");
    EXPECT_EQ(prompt("/beta", "s3"), "HTTP/1.1 202 Accepted");
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() == std::vector<std::string>{"skill:team/alpha", "skill:team/beta"};
    })) << ::testing::PrintToString(stored_capabilities());

    // A name looked for in vain is looked for again once it is there.
    EXPECT_EQ(prompt("/gamma", "s4"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return kept_posts() == 0u; }));
    write_file(team / "gamma/SKILL.md", "---\nname: gamma\n---\n");
    EXPECT_EQ(prompt("/gamma", "s5"), "HTTP/1.1 202 Accepted");
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() ==
               std::vector<std::string>{"skill:team/alpha", "skill:team/beta", "skill:team/gamma"};
    })) << ::testing::PrintToString(stored_capabilities());
}

TEST_F(CollectorTest, APostIsAnsweredBeforeTheLookItWaitsForAndKeptUntilOneAttributesIt) {
    const fs::path team = linked_team();
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/alpha", "s1"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:team/alpha"}; }));

    // Renamed a moment before the post: the kept catalog cannot have it,
    // and the look that will is held back.
    fs::rename(team / "alpha", team / "beta");
    write_file(team / "beta/SKILL.md", "---\nname: beta\n---\n");
    library.hold(true);
    const int looks = library.runs();
    const int fd = connect_to(port());
    const std::string request = post("trace-test", "claude", prompt_body("/beta", "s2"));
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(status_within(fd, std::chrono::seconds(5)), "HTTP/1.1 202 Accepted");
    ::close(fd);
    ASSERT_TRUE(library.begun(looks + 1));
    EXPECT_EQ(stored_capabilities(), std::vector<std::string>{"skill:team/alpha"});
    // Answered, so kept in the database: a collector started meanwhile (as
    // after this process was killed) attributes it, and the held look then
    // stores it no second time.
    EXPECT_EQ(kept_posts(), 1u);
    {
        UsageCollectorState next;
        Settings elsewhere = settings;
        elsewhere.usage_tracing.collector_port = free_port();
        ASSERT_TRUE(next.start(elsewhere));
        EXPECT_TRUE(eventually([] {
            return stored_capabilities() == std::vector<std::string>{"skill:team/alpha", "skill:team/beta"};
        })) << ::testing::PrintToString(stored_capabilities());
    }
    library.hold(false);
    EXPECT_TRUE(eventually([] { return kept_posts() == 0u; }));
    collector.stop();
    EXPECT_EQ(stored_capabilities(), (std::vector<std::string>{"skill:team/alpha", "skill:team/beta"}));
}

TEST_F(CollectorTest, ANameNoCatalogHoldsCostsNoLookWhileTheLibraryIsUnchanged) {
    linked_team();
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/pdf", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:pdf"}; }));
    const int looks = library.runs();
    for (const char* text : {"ask @reviewer about $HOME please", "/nothing", "/alpha /nowhere"})
        EXPECT_EQ(prompt(text, text), "HTTP/1.1 202 Accepted") << text;
    EXPECT_EQ(library.runs(), looks);
    EXPECT_EQ(stored_capabilities(), (std::vector<std::string>{"skill:pdf", "skill:team/alpha"}));
    ASSERT_TRUE(eventually([] { return kept_posts() == 0u; }));

    // Behind the link too, a change is one: the next miss looks again.
    write_file(home() / "elsewhere/team/nowhere/SKILL.md", "---\nname: nowhere\n---\n");
    EXPECT_EQ(prompt("/nowhere", "s9"), "HTTP/1.1 202 Accepted");
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() ==
               std::vector<std::string>{"skill:pdf", "skill:team/alpha", "skill:team/nowhere"};
    })) << ::testing::PrintToString(stored_capabilities());
    EXPECT_EQ(library.runs(), looks + 1);
}

TEST_F(CollectorTest, PostsKeptTogetherShareOneLookWithoutHoldingAThread) {
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/pdf", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:pdf"}; }));
    write_file(home() / ".velmont/skills/docx/SKILL.md", "---\nname: docx\n---\n");
    library.hold(true);
    const int looks = library.runs();
    // Four threads, each held until the look, would answer none of them.
    std::vector<int> waiting;
    for (int n = 1; n <= 40; ++n) {
        waiting.push_back(connect_to(port()));
        const std::string request = post("trace-test", "claude", prompt_body("/docx", "s" + std::to_string(n)));
        ASSERT_EQ(::send(waiting.back(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    for (int fd : waiting) {
        EXPECT_EQ(status_within(fd, std::chrono::seconds(5)), "HTTP/1.1 202 Accepted");
        ::close(fd);
    }
    library.hold(false);
    EXPECT_TRUE(eventually([] { return UsageStore().event_count() == 41u; }));
    EXPECT_EQ(library.runs(), looks + 1);
}

TEST_F(CollectorTest, MorePostsThanAreReadBackAtOnceAllSettleAfterTheirLook) {
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/pdf", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:pdf"}; }));
    write_file(home() / ".velmont/skills/docx/SKILL.md", "---\nname: docx\n---\n");
    library.hold(true);
    const int looks = library.runs();
    constexpr int kept = 600;
    for (int n = 1; n <= kept; ++n) ASSERT_EQ(prompt("/docx", "s" + std::to_string(n)), "HTTP/1.1 202 Accepted") << n;
    EXPECT_EQ(kept_posts(), static_cast<std::size_t>(kept));
    library.hold(false);
    EXPECT_TRUE(eventually([] { return UsageStore().event_count() == kept + 1u; }));
    EXPECT_EQ(kept_posts(), 0u);
    EXPECT_EQ(vdeck_test::column_values(UsageStore(),
                                        "SELECT count(*) FROM usage_events WHERE capability_id = 'skill:docx'"),
              std::vector<std::string>{std::to_string(kept)});
    EXPECT_EQ(library.runs(), looks + 1);
}

TEST_F(CollectorTest, APostIsAttributedAsTheLibraryNowHasWhatItNames) {
    // Claude keeps a deploy of its own beside the library's.
    write_file(home() / ".velmont/skills/deploy/SKILL.md", "---\nname: deploy\n---\nThe library's.\n");
    write_file(home() / ".claude/skills/deploy/SKILL.md", "---\nname: deploy\n---\nClaude's own.\n");
    const fs::path team = linked_team();
    struct Case {
        const char* name;
        const char* text;
        std::function<void()> change;
        std::vector<std::string> before, after;
    };
    const Case cases[] = {
        {"a library skill deleted, the tool's own of that name left", "/deploy",
         [&] { fs::remove_all(home() / ".velmont/skills/deploy"); }, {"skill:deploy"},
         {"installed::claude::skill:deploy"}},
        {"a skill renamed behind a link", "/alpha then /beta",
         [&] {
             fs::rename(team / "alpha", team / "beta");
             write_file(team / "beta/SKILL.md", "---\nname: beta\n---\n");
         },
         {"skill:team/alpha"}, {"skill:team/beta"}},
    };
    ASSERT_TRUE(collector.apply_settings(settings));
    std::vector<std::string> stored;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(prompt(c.text, std::string(c.name) + " before"), "HTTP/1.1 202 Accepted");
        stored.insert(stored.end(), c.before.begin(), c.before.end());
        ASSERT_TRUE(eventually([&] { return stored_capabilities() == stored && kept_posts() == 0; }))
            << ::testing::PrintToString(stored_capabilities());

        // Past the moment for which the last check vouches: what the kept
        // catalog holds is no longer taken on trust.
        c.change();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        library.hold(true);
        const int looks = library.runs();
        ASSERT_EQ(prompt(c.text, std::string(c.name) + " after"), "HTTP/1.1 202 Accepted");
        // Nothing of the post is stored against the kept catalog: it waits
        // whole for the look.
        EXPECT_TRUE(library.begun(looks + 1));
        EXPECT_EQ(stored_capabilities(), stored);
        EXPECT_EQ(kept_posts(), 1u);
        library.hold(false);
        stored.insert(stored.end(), c.after.begin(), c.after.end());
        EXPECT_TRUE(eventually([&] { return stored_capabilities() == stored && kept_posts() == 0; }))
            << ::testing::PrintToString(stored_capabilities());
    }
}

TEST_F(CollectorTest, AHitIsStoredAtOnceWhateverChangesWhereALinkLeads) {
    const fs::path team = linked_team();
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/pdf", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:pdf"}; }));
    // A skill made where the link leads, past the moment for which the
    // last look vouches: nothing a hit of the library's own leans on.
    write_file(team / "beta/SKILL.md", "---\nname: beta\n---\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    library.hold(true);
    const int looks = library.runs();
    ASSERT_EQ(prompt("/pdf", "s1"), "HTTP/1.1 202 Accepted");
    EXPECT_EQ(kept_posts(), 0u) << "the hit waits for a look";
    EXPECT_EQ(stored_capabilities(), (std::vector<std::string>{"skill:pdf", "skill:pdf"}));
    EXPECT_EQ(library.runs(), looks);
    library.hold(false);
    // The next miss's look finds what the link leads to.
    ASSERT_EQ(prompt("/beta", "s2"), "HTTP/1.1 202 Accepted");
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() == std::vector<std::string>{"skill:pdf", "skill:pdf", "skill:team/beta"};
    })) << ::testing::PrintToString(stored_capabilities());
}

TEST_F(CollectorTest, SettingsRewrittenOutsideTheAppCountAtOnce) {
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/pdf", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:pdf"}; }));
    // A dotfiles sync points the settings at another library, with a pdf
    // of its own; the app saves nothing.
    write_file(home() / "other-library/skills/docs/pdf/SKILL.md", "---\nname: pdf\n---\n");
    Settings other = settings;
    other.shared_root = home() / "other-library";
    ASSERT_TRUE(other.save());
    for (const char* session : {"s1", "s2"}) ASSERT_EQ(prompt("/pdf", session), "HTTP/1.1 202 Accepted");
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() == std::vector<std::string>{"skill:pdf", "skill:docs/pdf", "skill:docs/pdf"};
    })) << ::testing::PrintToString(stored_capabilities());
}

TEST_F(CollectorTest, APostThatMissesWhileTheSettingsDoNotReadIsKeptAndAttributed) {
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/pdf", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:pdf"}; }));
    write_file(Settings::config_path(), "{\"sharedRoot\": ");
    write_file(home() / ".velmont/skills/docx/SKILL.md", "---\nname: docx\n---\n");
    EXPECT_EQ(prompt("/docx", "s1"), "HTTP/1.1 202 Accepted");
    // By the settings the collector runs on.
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() == std::vector<std::string>{"skill:pdf", "skill:docx"} && kept_posts() == 0;
    })) << ::testing::PrintToString(stored_capabilities());
}

TEST_F(CollectorTest, APostGetsALookThatBeganAfterItWithinItsBoundHoweverLongTheLastOneTook) {
    struct Case {
        const char* name;
        std::function<void()> slow_look;
    };
    const Case cases[] = {
        // As a library on a file system that stops answering for a while.
        {"a look stalled", [&] { library.stall_next(std::chrono::seconds(2)); }},
        {"a look that kept the processor busy", [&] { library.burn_next(std::chrono::seconds(2)); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = "first" + std::to_string(n), second = "second" + std::to_string(n);
        const std::string warm = "warm" + std::to_string(n);
        write_file(home() / ".velmont/skills" / warm / "SKILL.md", "---\nname: " + warm + "\n---\n");
        UsageCollectorState bounded{library.scan(), {.wait = std::chrono::seconds(6)}};
        ASSERT_TRUE(bounded.apply_settings(settings));
        // The look made ahead of the first posts is done.
        ASSERT_EQ(prompt("/" + warm, warm), "HTTP/1.1 202 Accepted");
        ASSERT_TRUE(eventually([&] { return holds(stored_capabilities(), "skill:" + warm) && kept_posts() == 0; }));
        c.slow_look();
        const int looks = library.runs();
        write_file(home() / ".velmont/skills" / first / "SKILL.md", "---\nname: " + first + "\n---\n");
        ASSERT_EQ(prompt("/" + first, first), "HTTP/1.1 202 Accepted");
        // Served, and its look over, however long it took: two seconds of
        // the processor may take longer than the post's bound on a busy
        // machine, and the post is then stored without its skill.
        ASSERT_TRUE(library.begun(looks + 1));
        ASSERT_TRUE(library.all_returned(std::chrono::seconds(60)));
        ASSERT_TRUE(eventually([] { return kept_posts() == 0; }, std::chrono::seconds(60)));
        // Made and named right after that look.
        write_file(home() / ".velmont/skills" / second / "SKILL.md", "---\nname: " + second + "\n---\n");
        ASSERT_EQ(prompt("/" + second, second), "HTTP/1.1 202 Accepted");
        EXPECT_TRUE(eventually([&] { return kept_posts() == 0u; }));
        EXPECT_TRUE(holds(stored_capabilities(), "skill:" + second)) << ::testing::PrintToString(stored_capabilities());
        bounded.shutdown();
        ++n;
    }
}

TEST_F(CollectorTest, PostsThatNoLookCanResolvePushOutNoneThatALookCould) {
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/pdf", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:pdf"}; }));

    // A skill made a moment before it is read and named; the look that
    // finds it is held back while a flood of prompts naming no skill comes.
    const fs::path fresh = home() / ".velmont/skills/fresh/SKILL.md";
    write_file(fresh, "---\nname: fresh\n---\n");
    library.hold(true);
    const std::string read = R"({"hook_event_name": "PostToolUse", "tool_name": "Read", "tool_input": {"file_path": ")" +
                             fresh.string() + R"("}, "session_id": "reader"})";
    ASSERT_EQ(status_line(exchange(port(), post("trace-test", "claude", read))), "HTTP/1.1 202 Accepted");
    ASSERT_EQ(prompt("/fresh", "mention"), "HTTP/1.1 202 Accepted");
    for (int n = 0; n < 1'100; ++n)
        ASSERT_EQ(prompt("what is in $HOME", "home-" + std::to_string(n)), "HTTP/1.1 202 Accepted") << n;
    library.hold(false);
    EXPECT_TRUE(eventually([] { return kept_posts() == 0u; }));
    EXPECT_EQ(stored_capabilities(), (std::vector<std::string>{"skill:pdf", "skill:fresh", "skill:fresh"}));
}

TEST_F(CollectorTest, NoLookHoldsAStartASwitchOffOrAQuitAndNoPostIsLostToOne) {
    Settings off = settings;
    off.usage_tracing.enabled = false;
    struct Case {
        const char* name;
        std::function<void(UsageCollectorState&)> step;
    };
    const Case cases[] = {
        {"switched off", [&](UsageCollectorState& c) { EXPECT_TRUE(c.apply_settings(off)); }},
        {"shut down, as at a quit", [](UsageCollectorState& c) { c.shutdown(); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A look that hangs, as on a file system that no longer answers.
        HeldScan hung;
        auto running = std::make_unique<UsageCollectorState>(hung.scan());
        ASSERT_TRUE(running->apply_settings(settings));
        // The start's look ahead has been and gone: a skill made after it is
        // one that only a look the post waits for can find (made while it
        // ran, it would have that look scan again, and hang).
        ASSERT_TRUE(eventually([&] { return running->catalogs() && running->catalogs()->kept("claude"); }));
        const std::string late = "late" + std::to_string(n++);
        write_file(home() / ".velmont/skills" / late / "SKILL.md", "---\nname: " + late + "\n---\n");
        hung.hold(true);
        const int looks = hung.runs();
        ASSERT_EQ(prompt("/" + late, late), "HTTP/1.1 202 Accepted");
        ASSERT_TRUE(hung.begun(looks + 1));

        // Started again, as a save does: what the start settles waits for a
        // look beside it; then the step.
        for (const auto& step : std::vector<std::function<void()>>{[&] { EXPECT_TRUE(running->apply_settings(settings)); },
                                                                    [&] { c.step(*running); }}) {
            auto stepped = std::async(std::launch::async, step);
            EXPECT_EQ(stepped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            if (stepped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) hung.hold(false);
        }
        // Kept for the next start, not attributed against parts that never looked.
        EXPECT_EQ(kept_posts(), 1u);
        hung.hold(false);
        running.reset();
        EXPECT_TRUE(hung.all_returned());
        UsageCollectorState next;
        Settings elsewhere = settings;
        elsewhere.usage_tracing.collector_port = free_port();
        ASSERT_TRUE(next.start(elsewhere));
        EXPECT_TRUE(eventually([&] { return holds(stored_capabilities(), "skill:" + late) && kept_posts() == 0; }))
            << ::testing::PrintToString(stored_capabilities());
    }
}

// Another process holding the usage database's write lock until it is let
// go of.
class WriteLockHolder {
public:
    explicit WriteLockHolder(const fs::path& database) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = HOLD_WRITE_LOCK_BIN, path = database.string();
        char* argv[] = {program.data(), path.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~WriteLockHolder() { release(); }

    // Whether it says it holds the lock, within a few seconds.
    bool holding() {
        pollfd p{out_, POLLIN, 0};
        std::string said;
        char c = 0;
        while (said != "locked\n" && ::poll(&p, 1, 10'000) == 1 && ::read(out_, &c, 1) == 1) said.push_back(c);
        return said == "locked\n";
    }
    void release() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        in_ = out_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

TEST_F(CollectorTest, APostIsStoredOnceWhileAnotherProcessHoldsTheDatabase) {
    ASSERT_TRUE(velmont_core::tracer_hooks::sync_tracer_hooks(settings));
    ASSERT_TRUE(collector.apply_settings(settings));
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/events";
    // Prompts as Claude Code sends them: a session, no id of the turn.
    ASSERT_EQ(run_tracer({url, "claude"}, prompt_body("/pdf", "s-first")), 0);
    ASSERT_TRUE(eventually([] { return UsageStore().event_count() == 1u; }));

    constexpr int hooks = 4;
    {
        WriteLockHolder holder(UsageStore().path());
        ASSERT_TRUE(holder.holding());
        for (int n = 0; n < hooks; ++n)
            EXPECT_EQ(run_tracer({url, "claude"}, prompt_body("/pdf", "s" + std::to_string(n))), 0);
        // Given up on by the script, which spooled each.
        EXPECT_EQ(spooled().size(), 2u * hooks);
    }
    // Answered once the writer has done what it was handed before.
    EXPECT_EQ(status_line(exchange(port(), health_request("trace-test"))), "HTTP/1.1 204 No Content");
    collector.start_spool_drainer();
    EXPECT_TRUE(eventually([] { return spooled().empty(); }));
    EXPECT_EQ(UsageStore().event_count().value_or(0), 1u + hooks);
}

TEST_F(CollectorTest, ABurstTakenAfterItsClientsGaveUpIsStoredOnceWhenItsSpoolIsReplayed) {
    ASSERT_TRUE(velmont_core::tracer_hooks::sync_tracer_hooks(settings));
    ASSERT_TRUE(collector.apply_settings(settings));
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/events";
    // Each use one row, which the Skill tool's post took over from its prompt's.
    auto stored_from = [](const std::string& source, std::size_t uses) {
        const auto sources = vdeck_test::column_values(UsageStore(), "SELECT attribution_source FROM usage_events");
        return sources.size() == uses && kept_posts() == 0 &&
               std::all_of(sources.begin(), sources.end(), [&](const auto& s) { return s == source; });
    };
    auto rows = [] {
        return ::testing::PrintToString(
            vdeck_test::column_values(UsageStore(), "SELECT skill_name || ' ' || attribution_source FROM usage_events"));
    };
    // Every place held, as by threads that do not come back: the burst waits
    // in the listener's queue until the script has given each post up.
    std::vector<int> held;
    for (std::size_t i = 0; i < max_connections; ++i) {
        held.push_back(connect_to(port()));
        ASSERT_GE(held.back(), 0);
    }
    // Claude Code conversations at once, each a prompt turn and then a use
    // of the Skill tool: a session id, no id of the turn. The uses come
    // after every prompt, so that the queue holds each turn in order.
    constexpr std::size_t conversations = 12;
    std::latch prompted(conversations);
    std::vector<std::thread> hooks;
    for (std::size_t n = 0; n < conversations; ++n)
        hooks.emplace_back([&, session = "conversation-" + std::to_string(n)] {
            EXPECT_EQ(run_tracer({url, "claude"}, prompt_body("/pdf", session)), 0);
            prompted.arrive_and_wait();
            const std::string use = R"({"hook_event_name": "PostToolUse", "tool_name": "Skill", "session_id": ")" +
                                    session + R"(", "tool_input": {"skill": "pdf"}})";
            EXPECT_EQ(run_tracer({url, "claude"}, use), 0);
        });
    for (std::thread& h : hooks) h.join();
    EXPECT_EQ(spooled().size(), 4 * conversations);

    // One place comes free: the collector takes every post of the burst, one
    // after the other as they came.
    ::close(held.front());
    ASSERT_TRUE(eventually([&] { return stored_from("skill_tool", conversations); })) << rows();
    for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
    collector.start_spool_drainer();
    EXPECT_TRUE(eventually([] { return spooled().empty(); }));
    EXPECT_TRUE(stored_from("skill_tool", conversations)) << rows();
}

TEST_F(CollectorTest, ALookThatNeverEndsHoldsNoPostPastItsBound) {
    const fs::path team = linked_team();
    UsageCollectorState bounded{library.scan(), {.wait = std::chrono::milliseconds(300)}};
    // Whatever fails below, the held look ends before the collector does.
    struct Release {
        HeldScan& scan;
        ~Release() { scan.hold(false); }
    } release{library};
    ASSERT_TRUE(bounded.apply_settings(settings));
    ASSERT_EQ(prompt("/alpha", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([&] { return UsageStore().resolved_event_count() == 1u; }));
    write_file(team / "gamma/SKILL.md", "---\nname: gamma\n---\n");
    library.hold(true);
    for (int n = 1; n <= 2; ++n) {
        const std::string used = R"({"skill_name": "gamma", "session_id": "s)" + std::to_string(n) + R"("})";
        ASSERT_EQ(status_line(exchange(port(), post("trace-test", "claude", used))), "HTTP/1.1 202 Accepted");
    }
    // Stored as the kept catalog gives them, without a capability.
    EXPECT_TRUE(eventually([&] { return UsageStore().event_count() == 3u; }));
    EXPECT_EQ(kept_posts(), 0u);
    EXPECT_EQ(UsageStore().resolved_event_count(), 1u);
    library.hold(false);
    bounded.shutdown();
    // The next start's look resolves them.
    UsageCollectorState next;
    Settings elsewhere = settings;
    elsewhere.usage_tracing.collector_port = free_port();
    ASSERT_TRUE(next.start(elsewhere));
    EXPECT_TRUE(eventually([&] { return UsageStore().resolved_event_count() == 3u; }));
}

// The inotify watches of a process.
std::size_t inotify_watches(const std::string& pid = "self") {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fdinfo", ec)) {
        std::ifstream in(fd.path());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("inotify wd:")) ++n;
    }
    return n;
}

TEST_F(CollectorTest, HoldsNoWatchWhateverTheLibraryHoldsOrItsLinksLeadTo) {
    linked_team();
    for (int n = 0; n < 200; ++n) fs::create_directories(home() / "big" / ("f" + std::to_string(n)) / "sub");
    const std::size_t before = inotify_watches();
    ASSERT_TRUE(collector.apply_settings(settings));
    ASSERT_EQ(prompt("/alpha", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:team/alpha"}; }));
    // A link made while it runs, then a skill behind it: found all the same.
    fs::create_directory_symlink(home() / "big", home() / ".velmont/skills/big");
    ASSERT_EQ(prompt("/nothing", "s1"), "HTTP/1.1 202 Accepted");
    write_file(home() / "big/f150/sub/late/SKILL.md", "---\nname: late\n---\n");
    ASSERT_EQ(prompt("/late", "s2"), "HTTP/1.1 202 Accepted");
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() == std::vector<std::string>{"skill:team/alpha", "skill:big/f150/sub/late"};
    })) << ::testing::PrintToString(stored_capabilities());
    EXPECT_EQ(inotify_watches(), before);
}

TEST_F(CollectorTest, ASkillBehindALinkPastTheUsersWatchBudgetIsAttributedAndTheBudgetLeftToOthers) {
    // The collector as the app runs it, where the user may hold 40 watches
    // at most (a user namespace of the test's own, so that the machine's
    // budget is never touched).
    const std::vector<std::string> lowered{
        "/usr/bin/unshare", "--user", "--map-root-user", "/bin/sh", "-c",
        "echo 40 > /proc/sys/user/max_inotify_watches && exec \"$@\"", "sh"};
    if (vdeck_test::run_with_input({lowered[0], "--user", "--map-root-user", "/bin/true"}, "") != 0)
        GTEST_SKIP() << "no user namespace can be made here";
    linked_team();
    vdeck_test::DeckIpcSession deck({}, {"--setup"}, lowered);
    ASSERT_TRUE(eventually([&] { return probe_collector(settings); }));
    ASSERT_EQ(prompt("/alpha", "s0"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:team/alpha"}; }));
    const std::size_t watching = inotify_watches(std::to_string(deck.pid()));

    for (int n = 0; n < 100; ++n) fs::create_directories(home() / "big" / ("f" + std::to_string(n)));
    fs::create_directory_symlink(home() / "big", home() / ".velmont/skills/big");
    ASSERT_EQ(prompt("/nothing", "s1"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return kept_posts() == 0u; }));
    write_file(home() / "big/f90/late/SKILL.md", "---\nname: late\n---\n");
    ASSERT_EQ(prompt("/late", "s2"), "HTTP/1.1 202 Accepted");
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() == std::vector<std::string>{"skill:team/alpha", "skill:big/f90/late"};
    })) << ::testing::PrintToString(stored_capabilities());
    EXPECT_EQ(inotify_watches(std::to_string(deck.pid())), watching);
}

TEST(CatalogLooksTest, MissesShareLooksThatComeAtMostOncePerInterval) {
    const auto shared = std::make_shared<const Settings>(Settings::defaults());
    write_file(home() / ".velmont/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    boost::asio::thread_pool pool(4);
    auto cache = std::make_shared<CatalogCache>();
    (void)cache->kept("claude");
    CatalogLooks looks(pool, cache);
    std::mutex mu;
    std::condition_variable cv;
    // The last row of each hand-over, and the parts the looks made.
    std::vector<int64_t> handed;
    std::set<const void*> looked;
    const auto first = std::chrono::steady_clock::now();
    constexpr int misses = 30;
    for (int n = 1; n <= misses; ++n) {
        // A skill made in the moment before each miss is there for it.
        write_file(home() / ".velmont/skills" / ("s" + std::to_string(n)) / "SKILL.md", "x");
        looks.after(shared, std::chrono::steady_clock::now(), n, [&](int64_t upto) {
            std::lock_guard lock(mu);
            auto part = cache->kept("claude");
            looked.insert(part.get());
            const velmont_core::usage_catalog::Catalog catalog(std::move(part));
            for (int64_t row = handed.empty() ? 1 : handed.back() + 1; row <= upto; ++row)
                EXPECT_TRUE(catalog.is_known("s" + std::to_string(row))) << row;
            handed.push_back(upto);
            cv.notify_all();
        });
        std::this_thread::sleep_for(CatalogLooks::interval / 10);
    }
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !handed.empty() && handed.back() == misses; }));
    }
    const auto spent = std::chrono::steady_clock::now() - first;
    EXPECT_LE(looked.size(), static_cast<std::size_t>(spent / CatalogLooks::interval) + 1);
    EXPECT_GE(looked.size(), 2u);
    looks.close();
    pool.join();
}

TEST(CatalogLooksTest, KeptPostsWaitTogetherForALookThatBeganAfterTheLastOfThem) {
    const auto settings = std::make_shared<const Settings>(Settings::defaults());
    write_file(home() / ".velmont/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool scanned = false, held = true;
    } gate;
    // The first look is held once it has read the library.
    auto cache = std::make_shared<CatalogCache>(
        [&](const Settings& s, const velmont_core::usage_catalog::ScanOptions& o) {
            auto sources = velmont_core::usage_catalog::scan_global_sources(s, o);
            std::unique_lock lock(gate.mu);
            gate.scanned = true;
            gate.cv.notify_all();
            gate.cv.wait(lock, [&] { return !gate.held; });
            return sources;
        });
    boost::asio::thread_pool pool(2);
    CatalogLooks looks(pool, cache);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> handed;
    // The looks' checks of the library so far, at each hand-over.
    std::vector<uint64_t> checked;
    bool late_known = false;
    auto then = [&](int64_t upto) {
        std::lock_guard lock(mu);
        auto part = cache->kept("claude");
        late_known = part && velmont_core::usage_catalog::Catalog(part).is_known("late");
        handed.push_back(upto);
        checked.push_back(cache->checks());
        cv.notify_all();
    };
    (void)cache->kept("claude");
    const auto early = std::chrono::steady_clock::now();
    looks.after(settings, early, 1, then);
    {
        std::unique_lock lock(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.scanned; }));
    }
    // One that came before the look began but was kept after, then two
    // that came after it began, with a change before them.
    looks.after(settings, early, 2, then);
    write_file(home() / ".velmont/skills/late/SKILL.md", "---\nname: late\n---\n");
    for (int64_t row : {3, 4}) looks.after(settings, std::chrono::steady_clock::now(), row, then);
    // For the strand to have them before the look ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(gate.mu);
        gate.held = false;
    }
    gate.cv.notify_all();
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return handed.size() == 2; }));
        EXPECT_EQ(handed, (std::vector<int64_t>{1, 4}));
        ASSERT_EQ(checked.size(), 2u);
        EXPECT_GT(checked[1], checked[0]) << "handed over after another look";
        EXPECT_TRUE(late_known);
    }
    looks.close();
    pool.join();
}

TEST(CatalogLooksTest, ALookFindsNoChangeByTheStatusOfWhatTheLastOneRead) {
    const Settings settings = Settings::defaults();
    write_file(home() / ".velmont/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    CatalogCache cache;
    cache.look(settings);
    const auto part = cache.kept("claude");
    ASSERT_TRUE(part);
    // Writes that cannot change a catalog: a skill's other files, the
    // program's own folder.
    write_file(home() / ".velmont/skills/pdf/notes.txt", "x");
    write_file(home() / ".velmont-deck/usage.db-journal", "x");
    cache.look(settings);
    EXPECT_EQ(cache.scans(), 1u);
    EXPECT_EQ(cache.kept("claude"), part);
    // The settings the parts come from.
    Settings other = settings;
    other.tools.claude.skills_path = home() / "elsewhere/skills";
    cache.look(other);
    EXPECT_EQ(cache.scans(), 2u);

    // A link to "/" would take the trail past its bound: its tree is left
    // out, and the library's own skills scanned. A library whose own folders
    // pass the bound is not scanned: such a scan might never end.
    fs::create_directory_symlink("/", home() / ".velmont/skills/root");
    CatalogCache bounded(velmont_core::usage_catalog::scan_global_sources, {.max_entries = 50});
    bounded.look(settings);
    EXPECT_EQ(bounded.scans(), 1u);
    EXPECT_TRUE(velmont_core::usage_catalog::Catalog(bounded.kept("claude")).is_known("pdf"));
    CatalogCache tiny(velmont_core::usage_catalog::scan_global_sources, {.max_entries = 2});
    tiny.look(settings);
    EXPECT_EQ(tiny.scans(), 0u);
    EXPECT_EQ(tiny.kept("claude"), nullptr);
}

TEST_F(CollectorTest, ASpooledEventIsAttributedAgainstAFreshLookAtTheLibrary) {
    const fs::path team = home() / "elsewhere/team";
    write_file(team / "alpha/SKILL.md", "---\nname: alpha\n---\n");
    fs::create_directory_symlink(team, home() / ".velmont/skills/team");
    ASSERT_TRUE(collector.apply_settings(settings));
    const std::string used = R"({"skill_name": "alpha", "call_id": "c1"})";
    ASSERT_EQ(status_line(exchange(port(), post("trace-test", "claude", used))), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:team/alpha"}; }));

    // Renamed behind the link after the kept catalog was built.
    fs::rename(team / "alpha", team / "beta");
    write_file(team / "beta/SKILL.md", "---\nname: beta\n---\n");
    const fs::path spool = velmont_core::tracer_hooks::spool_dir();
    write_file(spool / "claude-1-1.meta", "trace-test\nclaude\n");
    write_file(spool / "claude-1-1.body",
               R"({"hook_event_name": "UserPromptSubmit", "prompt": "/beta", "session_id": "s"})");
    // The same port and token: the server stays, and the spool is replayed.
    ASSERT_TRUE(collector.start(settings));
    EXPECT_TRUE(eventually([] { return spooled().empty(); }));
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() == std::vector<std::string>{"skill:team/alpha", "skill:team/beta"};
    })) << ::testing::PrintToString(stored_capabilities());
}

TEST_F(CollectorTest, AnAnsweredPostSurvivesTheCollectorKilledRightAfter) {
    const fs::path team = linked_team();
    auto deck = std::make_unique<vdeck_test::DeckIpcSession>(std::vector<std::string>{},
                                                             std::vector<std::string>{"--setup"});
    auto answering = [&] { return eventually([&] { return probe_collector(settings); }); };
    ASSERT_TRUE(answering());
    ASSERT_EQ(prompt("/alpha", "s1"), "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(eventually([] { return stored_capabilities() == std::vector<std::string>{"skill:team/alpha"}; }));

    fs::rename(team / "alpha", team / "beta");
    write_file(team / "beta/SKILL.md", "---\nname: beta\n---\n");
    ASSERT_EQ(prompt("/beta", "s2"), "HTTP/1.1 202 Accepted");
    ::kill(deck->pid(), SIGKILL);
    deck.reset();

    deck = std::make_unique<vdeck_test::DeckIpcSession>(std::vector<std::string>{},
                                                        std::vector<std::string>{"--setup"});
    ASSERT_TRUE(answering());
    EXPECT_TRUE(eventually([] {
        return stored_capabilities() == std::vector<std::string>{"skill:team/alpha", "skill:team/beta"};
    })) << ::testing::PrintToString(stored_capabilities());
    EXPECT_EQ(kept_posts(), 0u);
}

TEST_F(CollectorTest, HoldsNoThreadWhileTracingIsOffAndAFewWhileItIsOn) {
    auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    const std::size_t before = threads();
    collector.start_spool_drainer();
    settings.usage_tracing.enabled = false;
    ASSERT_TRUE(collector.apply_settings(settings));
    EXPECT_EQ(threads(), before);

    // The pool and, while one runs, a look's own thread; the writer and
    // its checkpointer once a post or a probe needs them.
    settings.usage_tracing.enabled = true;
    ASSERT_TRUE(collector.apply_settings(settings));
    EXPECT_LE(threads(), before + collector_threads + 1);
    ASSERT_TRUE(collector.ensure_healthy(settings));
    EXPECT_LE(threads(), before + collector_threads + 1 + 2);

    // A look abandoned by the switch-off ends on its own thread, unwaited.
    settings.usage_tracing.enabled = false;
    ASSERT_TRUE(collector.apply_settings(settings));
    EXPECT_TRUE(eventually([&] { return threads() == before; }));
    EXPECT_FALSE(probe_collector(port(), "trace-test"));
}

TEST_F(CollectorTest, TheStatusReportsCountsPerToolAndHooks) {
    vdeck_test::put_row(UsageStore(), {{"source_tool", "claude"}, {"capability_id", "skill:pdf"},
                                      {"timestamp", "2024-05-01T00:00:00Z"}});
    vdeck_test::put_row(UsageStore(), {{"source_tool", "velmont-deck"}, {"capability_id", "command:x.md"}});
    settings.usage_tracing.enabled = false;
    auto off = velmont_core::json::to_value(collector.status(settings));
    EXPECT_FALSE(off.find("enabled")->as_bool());
    EXPECT_FALSE(off.find("collectorRunning")->as_bool());
    EXPECT_EQ(off.find("storedEventCount")->as_number().u, 2u);
    const auto& rows = off.find("toolDiagnostics")->as_array();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(velmont_core::json::write(rows[1]).value(),
              R"({"tool":"claude","hookInstalled":false,"lastCapturedAt":"2024-05-01T00:00:00Z",)"
              R"("resolvedEventCount":1,"unresolvedEventCount":0})");
    EXPECT_EQ(off.find("dbPath")->as_string(), UsageStore().path().string());
}

}  // namespace
