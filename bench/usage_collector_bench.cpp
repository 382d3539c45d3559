// The collector under load: 10,000 hook payloads posted by 50 concurrent
// clients on loopback, into a library of 5,000 capabilities, each payload
// naming one skill of a prompt turn of its own. Prints the events per
// second, the p50 and p99 answer times and how many events were stored or
// would have been spooled (answered other than 202), against the rate of
// plain inserts of the same rows into the same database in the same run.
// Targets: p99 under 50 ms; every event stored or spooled, none lost;
// exits 1 when either is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.hpp"
#include "usage/usage_schema.hpp"
#include "usage/usage_store.hpp"
#include "usage_collector/collector_state.hpp"

namespace fs = std::filesystem;
namespace core = velmont_core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int capabilities = 5'000;
constexpr int events = 10'000;
constexpr int clients = 50;

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One request and its whole answer; "" when the connection failed.
std::string exchange(uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        for (std::size_t at = 0; at < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        char buf[512];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "vdeck-collector-bench-XXXXXX").string();
    const fs::path home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    for (int i = 0; i < capabilities; ++i) {
        const std::string n = std::to_string(i);
        if (i % 5 == 4)
            put(home / ".velmont/agents" / ("agent-" + n + ".md"), "---\nname: agent-" + n + "\n---\nYou help.\n");
        else
            put(home / ".velmont/skills" / ("group-" + std::to_string(i % 40)) / ("skill-" + n) / "SKILL.md",
                "---\nname: skill-" + n + "\ndescription: Skill " + n + ".\n---\nBody.\n");
    }
    fs::create_directories(home / "work/app/.git");

    core::Settings settings = core::Settings::defaults();
    settings.watcher_enabled = false;
    settings.usage_tracing.collector_token = "trace-bench";
    settings.usage_tracing.collector_port = free_port();
    (void)settings.save();
    const uint16_t port = settings.usage_tracing.collector_port;

    velmont_deck::usage_collector::UsageCollectorState collector;
    const auto started_at = Clock::now();
    if (auto st = collector.start(settings); !st) {
        std::fprintf(stderr, "the collector did not start: %s\n", st.error().c_str());
        return 1;
    }
    // The start builds the traced tools' catalogs in the background; the
    // first requests wait for them.
    while (!velmont_deck::usage_collector::probe_collector(settings)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - started_at).count();

    std::atomic<int> next{0}, accepted{0}, refused{0};
    std::mutex mu;
    std::vector<double> latencies;
    latencies.reserve(events);
    const std::string tools[] = {"claude", "codex", "cursor", "kiro", "grok"};
    auto client = [&] {
        std::vector<double> mine;
        for (int i; (i = next.fetch_add(1)) < events;) {
            const std::string skill = "skill-" + std::to_string((i * 7) % capabilities / 5 * 5 + (i % 4));
            const std::string body = R"({"hook_event_name": "PostToolUse", "tool_name": "Skill", "tool_input": {"skill": ")" +
                                     skill + R"("}, "prompt_id": "p-)" + std::to_string(i) + R"(", "turn_id": "t-)" +
                                     std::to_string(i) + R"(", "generation_id": "g-)" + std::to_string(i) +
                                     R"(", "cwd": ")" + (home / "work/app").string() + R"("})";
            const std::string request = "POST /events HTTP/1.1\r\nx-velmont-deck-token: trace-bench\r\n"
                                        "x-velmont-deck-source-tool: " +
                                        tools[i % 5] + "\r\ncontent-length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body;
            const auto t0 = Clock::now();
            const std::string answer = exchange(port, request);
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            (answer.starts_with("HTTP/1.1 202") ? accepted : refused)++;
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
    };
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) threads.emplace_back(client);
    for (auto& t : threads) t.join();
    const double posting_s = std::chrono::duration<double>(Clock::now() - t0).count();
    collector.shutdown();

    const core::usage_store::UsageStore store;
    const uint32_t stored = store.event_count().value_or(0);

    // The same rows once more, inserted plainly, one commit each, on one
    // connection of the same database.
    double plain_rate = 0;
    {
        auto db = core::usage_store::schema::connect(store.path());
        if (!db) return 1;
        auto copy = db->exec(
            "CREATE TEMP TABLE rows AS SELECT * FROM usage_events; "
            "UPDATE rows SET dedupe_hash = dedupe_hash || '-plain', invocation_key = invocation_key || '-plain'");
        auto insert = db->prepare("INSERT INTO usage_events SELECT * FROM rows WHERE rowid = ?1");
        if (!copy || !insert) return 1;
        const auto p0 = Clock::now();
        for (int64_t r = 1; r <= static_cast<int64_t>(stored); ++r) {
            insert->reset();
            (void)insert->bind(1, r);
            if (!insert->run()) return 1;
        }
        plain_rate = stored / std::chrono::duration<double>(Clock::now() - p0).count();
    }

    const double rate = events / posting_s;
    const double p50 = percentile(latencies, 0.50), p99 = percentile(latencies, 0.99);
    std::printf("library: %d capabilities; collector started and answering in %.0f ms\n", capabilities, start_ms);
    std::printf("posted %d events from %d clients in %.2f s: %.0f events/s\n", events, clients, posting_s, rate);
    std::printf("answer time p50 %.2f ms, p99 %.2f ms (%s 50 ms)\n", p50, p99, p99 < 50 ? "within" : "OVER");
    std::printf("plain inserts of the same rows: %.0f rows/s; collector / plain = %.2f\n", plain_rate, rate / plain_rate);
    std::printf("stored %u, would be spooled %d, lost %d\n", stored, refused.load(),
                events - static_cast<int>(stored) - refused.load());
    std::error_code ec;
    fs::remove_all(home, ec);
    const bool lost_any = static_cast<int>(stored) + refused.load() != events;
    return p99 < 50 && !lost_any ? 0 : 1;
}
