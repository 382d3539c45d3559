// The collector under load: 10,000 hook payloads posted by 50 concurrent
// clients on loopback, into a library of 5,000 capabilities, each payload
// naming one skill of a prompt turn of its own. Prints the events per
// second, the p50 and p99 answer times and how many events were stored or
// would have been spooled (answered other than 202), against an HTTP floor
// measured in the same run: the collector's own server on a pool of the
// same size, reading the same posts and answering 202 without storing.
//
// Then prompts as people write them, into a library of 2,000 skills (some
// behind a link): 6,000 posted by 50 clients, a third naming only what is
// no skill ("ask @reviewer about $HOME please"), while the library changes
// three times (a skill renamed behind the link, one renamed in the
// library, one moved in). Prints the p50 and p99 answer times and the full
// looks at the library the run cost.
//
// Then a link made while the collector runs, into a tree of 5,000 folders
// and 75,000 files with a few skills in it: the collector's inotify watches
// and resident memory before and after, and whether a skill behind the link
// is attributed. And 200 prompts into a library with a link that reaches the
// home folder, where the collector's own database lives, against the same
// prompts without that link: the CPU per post of each.
//
// Printed, with no target, what the collector's statuses cost where a link
// reaches far: the same 200 prompts with and without the home link when a
// project in the home folder holds 60,000 folders of node_modules, and the
// memory kept after a link made while running into 195,000 folders.
//
// Targets: p99 under 50 ms in the first two; every event stored or
// spooled, none lost; at most one full look per change of the library; no
// watch held, less than 30 MiB more memory after the link, and its skill
// stored; the home link's posts under 3x the CPU of the others; exits 1 when
// any is missed.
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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "figures.hpp"
#include "settings/settings.hpp"
#include "usage/usage_pending.hpp"
#include "usage/usage_store.hpp"
#include "usage_collector/catalog_cache.hpp"
#include "usage_collector/collector_server.hpp"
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

// The posts of the run, the same for the floor and the collector.
std::vector<std::string> make_requests(const fs::path& home) {
    const std::string tools[] = {"claude", "codex", "cursor", "kiro", "grok"};
    std::vector<std::string> requests;
    requests.reserve(events);
    for (int i = 0; i < events; ++i) {
        const std::string skill = "skill-" + std::to_string((i * 7) % capabilities / 5 * 5 + (i % 4));
        const std::string n = std::to_string(i);
        const std::string body = R"({"hook_event_name": "PostToolUse", "tool_name": "Skill", "tool_input": {"skill": ")" +
                                 skill + R"("}, "prompt_id": "p-)" + n + R"(", "turn_id": "t-)" + n +
                                 R"(", "generation_id": "g-)" + n + R"(", "cwd": ")" + (home / "work/app").string() +
                                 R"("})";
        requests.push_back("POST /events HTTP/1.1\r\nx-velmont-deck-token: trace-bench\r\n"
                           "x-velmont-deck-source-tool: " +
                           tools[i % 5] + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    return requests;
}

// CPU time of the whole process (every thread), in milliseconds: on a busy
// machine the steadier figure.
using vdeck_bench::process_cpu_ms;

struct Load {
    double seconds = 0;
    double cpu_ms = 0;
    std::vector<double> latencies_ms;
    int accepted = 0;
    int refused = 0;

    double rate() const { return static_cast<double>(latencies_ms.size()) / seconds; }
    void print(const char* what) const {
        std::printf("%s %.0f events/s, p50 %.2f ms, p99 %.2f ms, %.3f ms of CPU per event (clients included)\n", what,
                    rate(), percentile(latencies_ms, 0.50), percentile(latencies_ms, 0.99),
                    cpu_ms / static_cast<double>(latencies_ms.size()));
    }
};

// Every request once, by 50 clients side by side, each waiting for its
// answer before it sends the next. `before` runs ahead of each request,
// on the client that sends it, and is not timed.
Load post_all(uint16_t port, const std::vector<std::string>& requests,
              const std::function<void(std::size_t)>& before = {}) {
    std::atomic<std::size_t> next{0};
    std::atomic<int> accepted{0}, refused{0};
    std::mutex mu;
    Load load;
    load.latencies_ms.reserve(requests.size());
    auto client = [&] {
        std::vector<double> mine;
        for (std::size_t i; (i = next.fetch_add(1)) < requests.size();) {
            if (before) before(i);
            const auto t0 = Clock::now();
            const std::string answer = exchange(port, requests[i]);
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            (answer.starts_with("HTTP/1.1 202") ? accepted : refused)++;
        }
        std::lock_guard lock(mu);
        load.latencies_ms.insert(load.latencies_ms.end(), mine.begin(), mine.end());
    };
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu_ms();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) threads.emplace_back(client);
    for (auto& t : threads) t.join();
    load.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    load.cpu_ms = process_cpu_ms() - cpu0;
    load.accepted = accepted;
    load.refused = refused;
    return load;
}

namespace collector = velmont_deck::usage_collector;

// The collector's server answering 202 to every request it reads.
Load http_floor(const std::vector<std::string>& requests) {
    boost::asio::thread_pool pool(collector::collector_threads);
    auto server = collector::CollectorServer::start(
        pool, 0, [](const collector::HttpRequest&, collector::Respond respond) { respond({202, "accepted"}); });
    if (!server) {
        std::fprintf(stderr, "the floor's server did not start: %s\n", server.error().c_str());
        std::exit(1);
    }
    Load load = post_all((*server)->port(), requests);
    (*server)->stop();
    pool.join();
    return load;
}

// Waits until `done`, at most `limit`.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

std::size_t kept_posts() {
    auto kept = core::usage_pending::pending_posts(core::usage_store::UsageStore());
    return kept ? kept->size() : SIZE_MAX;
}

// A fresh HOME of the run's own.
fs::path make_home() {
    std::string tmpl = (fs::temp_directory_path() / "vdeck-collector-bench-XXXXXX").string();
    const fs::path home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    return home;
}

core::Settings bench_settings() {
    core::Settings settings = core::Settings::defaults();
    settings.watcher_enabled = false;
    settings.usage_tracing.collector_token = "trace-bench";
    settings.usage_tracing.collector_port = free_port();
    (void)settings.save();
    return settings;
}

// The request of one prompt of `tool`, a turn of its own.
std::string prompt_request(const std::string& tool, const std::string& text, int n) {
    const std::string id = std::to_string(n);
    const std::string body = R"({"hook_event_name": "UserPromptSubmit", "prompt": ")" + text +
                             R"(", "session_id": "s-)" + id + R"(", "prompt_id": "p-)" + id + R"(", "turn_id": "t-)" +
                             id + R"(", "generation_id": "g-)" + id + R"("})";
    return "POST /events HTTP/1.1\r\nx-velmont-deck-token: trace-bench\r\nx-velmont-deck-source-tool: " + tool +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool large_library_run() {
    const fs::path home = make_home();
    for (int i = 0; i < capabilities; ++i) {
        const std::string n = std::to_string(i);
        if (i % 5 == 4)
            put(home / ".velmont/agents" / ("agent-" + n + ".md"), "---\nname: agent-" + n + "\n---\nYou help.\n");
        else
            put(home / ".velmont/skills" / ("group-" + std::to_string(i % 40)) / ("skill-" + n) / "SKILL.md",
                "---\nname: skill-" + n + "\ndescription: Skill " + n + ".\n---\nBody.\n");
    }
    fs::create_directories(home / "work/app/.git");
    const std::vector<std::string> requests = make_requests(home);

    const Load floor = http_floor(requests);

    const core::Settings settings = bench_settings();
    collector::UsageCollectorState state;
    const auto started_at = Clock::now();
    if (auto st = state.start(settings); !st) {
        std::fprintf(stderr, "the collector did not start: %s\n", st.error().c_str());
        return false;
    }
    // The start builds the traced tools' catalogs in the background; the
    // first requests are kept until they are there.
    while (!collector::probe_collector(settings)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - started_at).count();
    const Load load = post_all(settings.usage_tracing.collector_port, requests);
    const uint64_t looks = state.catalogs()->scans();
    state.shutdown();
    // What the shut-down collector kept unattributed, as its next start does.
    collector::UsageCollectorState next;
    (void)next.start(settings);
    (void)wait_for([] { return kept_posts() == 0; });
    next.shutdown();
    const uint32_t stored = core::usage_store::UsageStore().event_count().value_or(0);

    const double p99 = percentile(load.latencies_ms, 0.99);
    std::printf("library: %d capabilities; collector started and answering in %.0f ms; pool of %u threads\n",
                capabilities, start_ms, collector::collector_threads);
    std::printf("%d events posted by %d clients, each waiting for its answer:\n", events, clients);
    floor.print("  HTTP floor (read, answer 202, store nothing):");
    load.print("  collector (normalise, attribute, store):    ");
    std::printf("collector / floor = %.2f in events per second; p99 %.2f ms (%s 50 ms)\n", load.rate() / floor.rate(),
                p99, p99 < 50 ? "within" : "OVER");
    std::printf("stored %u, would be spooled %d, lost %d; full looks at the library, the start's included: %llu\n",
                stored, load.refused, events - static_cast<int>(stored) - load.refused,
                static_cast<unsigned long long>(looks));
    std::error_code ec;
    fs::remove_all(home, ec);
    const bool lost_any = static_cast<int>(stored) + load.refused != events;
    return p99 < 50 && !lost_any;
}

constexpr int prompt_skills = 2'000;
constexpr int linked_skills = 200;
constexpr int prompts = 6'000;
// The skills at the top of the range are behind the link; the prompts
// never name the last ten, one of which a change renames, so that each
// prompt that names a skill has one row to show for it.
constexpr int named_skills = prompt_skills - 10;

bool prompts_run() {
    const fs::path home = make_home();
    auto skill_file = [&](int i) {
        const std::string n = std::to_string(i);
        const fs::path group = i >= prompt_skills - linked_skills
                                   ? home / "elsewhere/team"
                                   : home / ".velmont/skills" / ("group-" + std::to_string(i % 40));
        return group / ("skill-" + n) / "SKILL.md";
    };
    for (int i = 0; i < prompt_skills; ++i) {
        const std::string n = std::to_string(i);
        put(skill_file(i), "---\nname: skill-" + n + "\ndescription: Skill " + n + ".\n---\nBody.\n");
    }
    fs::create_directory_symlink(home / "elsewhere/team", home / ".velmont/skills/team");
    put(home / "staging/skill-new/SKILL.md", "---\nname: skill-new\n---\nBody.\n");

    const std::string tools[] = {"claude", "codex", "cursor", "kiro", "grok"};
    std::vector<std::string> requests;
    int naming = 0;
    for (int i = 0; i < prompts; ++i) {
        const std::string n = std::to_string(i);
        std::string text;
        if (i % 3 == 2) {
            text = "ask @reviewer-" + std::to_string(i % 17) + " about $HOME please, see /word-" + n;
        } else {
            text = "/skill-" + std::to_string((i * 7) % named_skills) + " fix the failing test";
            ++naming;
        }
        requests.push_back(prompt_request(tools[i % 5], text, i));
    }
    // One rename each: a change of the library is one step of the disk.
    const std::vector<std::function<void()>> changes = {
        [&] { fs::rename(skill_file(named_skills).parent_path(), home / "elsewhere/team/skill-renamed"); },
        [&] { fs::rename(home / ".velmont/skills/group-7", home / ".velmont/skills/group-7-renamed"); },
        [&] { fs::rename(home / "staging/skill-new", home / ".velmont/skills/skill-new"); },
    };

    const core::Settings settings = bench_settings();
    collector::UsageCollectorState state;
    if (auto st = state.start(settings); !st) {
        std::fprintf(stderr, "the collector did not start: %s\n", st.error().c_str());
        return false;
    }
    while (!collector::probe_collector(settings)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint16_t port = settings.usage_tracing.collector_port;
    const core::usage_store::UsageStore store;
    // One post of each tool first, stored once the tool's catalog is there.
    for (int t = 0; t < 5; ++t) (void)::exchange(port, prompt_request(tools[t], "/skill-1 warm up", prompts + t));
    const auto warm = Clock::now() + std::chrono::seconds(30);
    while (store.resolved_event_count().value_or(0) < 5 && Clock::now() < warm)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t looks_before = state.catalogs()->scans();

    std::mutex changing;
    const Load load = post_all(port, requests, [&](std::size_t i) {
        const std::size_t step = requests.size() / (changes.size() + 1);
        if (i % step != 0 || i == 0 || i / step > changes.size()) return;
        std::lock_guard lock(changing);
        changes[i / step - 1]();
    });
    // The posts kept after a change are attributed once its look is done.
    const auto settle = Clock::now() + std::chrono::seconds(30);
    while (store.resolved_event_count().value_or(0) < static_cast<uint32_t>(naming + 5) && Clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t looks = state.catalogs()->scans() - looks_before;
    state.shutdown();
    const uint32_t resolved = store.resolved_event_count().value_or(0) - 5;

    const double p50 = percentile(load.latencies_ms, 0.50);
    const double p99 = percentile(load.latencies_ms, 0.99);
    std::printf("\nlibrary: %d skills, %d of them behind a link; %d prompts by %d clients, a third naming only what "
                "is no skill; %zu changes of the library during the run:\n",
                prompt_skills, linked_skills, prompts, clients, changes.size());
    std::printf("  answers p50 %.2f ms, p99 %.2f ms (%s 50 ms); %d answered other than 202\n", p50, p99,
                p99 < 50 ? "within" : "OVER", load.refused);
    std::printf("  full looks at the library during the run: %llu (%s one per change)\n",
                static_cast<unsigned long long>(looks), looks <= changes.size() ? "at most" : "OVER");
    std::printf("  prompts naming a skill %d, stored with it %u, lost %d\n", naming, resolved,
                naming - static_cast<int>(resolved));
    std::error_code ec;
    fs::remove_all(home, ec);
    return p99 < 50 && looks <= changes.size() && load.refused == 0 && static_cast<int>(resolved) == naming;
}


// The inotify watches this process holds.
std::size_t inotify_watches() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo", ec)) {
        std::ifstream in(fd.path());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("inotify wd:")) ++n;
    }
    return n;
}

double resident_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// A library of `skills` skills in a fresh home.
fs::path small_library(int skills) {
    const fs::path home = make_home();
    for (int i = 0; i < skills; ++i) {
        const std::string n = std::to_string(i);
        put(home / ".velmont/skills" / ("group-" + std::to_string(i % 20)) / ("skill-" + n) / "SKILL.md",
            "---\nname: skill-" + n + "\n---\nBody.\n");
    }
    return home;
}

bool started(collector::UsageCollectorState& state, const core::Settings& settings) {
    if (auto st = state.start(settings); !st) {
        std::fprintf(stderr, "the collector did not start: %s\n", st.error().c_str());
        return false;
    }
    return wait_for([&] { return collector::probe_collector(settings); });
}

// What a link made while the collector runs costs it: the watches and the
// resident memory before the link and after the posts that follow it.
struct LinkedTree {
    std::size_t watches_before = 0, watches_after = 0;
    double memory_before = 0, memory_after = 0;
    bool stored = false;
    double seconds = 0, cpu_ms = 0;
    uint64_t scans = 0, checks = 0;
};

// Into a library of 500 skills, a link to a tree that `grow` makes, then
// 100 prompts, half of them naming "folder-2500" (a skill behind the link)
// and a library skill, half naming no skill, until each is stored.
std::optional<LinkedTree> link_while_running(const std::function<void(const fs::path& tree)>& grow) {
    const fs::path home = small_library(500);
    const core::Settings settings = bench_settings();
    collector::UsageCollectorState state;
    if (!started(state, settings)) return std::nullopt;
    const uint16_t port = settings.usage_tracing.collector_port;
    const core::usage_store::UsageStore store;
    (void)::exchange(port, prompt_request("claude", "/skill-1 warm up", 0));
    if (!wait_for([&] { return store.resolved_event_count().value_or(0) == 1; })) return std::nullopt;
    LinkedTree run;
    run.watches_before = inotify_watches();
    run.memory_before = resident_mib();

    const fs::path tree = home / "elsewhere/tree";
    grow(tree);
    fs::create_directory_symlink(tree, home / ".velmont/skills/tree");
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu_ms();
    for (int i = 1; i <= 100; ++i) {
        const std::string text = i % 2 ? "ask @reviewer about $HOME please" : "/folder-2500 and /skill-3";
        (void)::exchange(port, prompt_request("claude", text, i));
    }
    run.stored = wait_for([&] { return kept_posts() == 0 && store.resolved_event_count().value_or(0) == 101; },
                          std::chrono::seconds(120));
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpu_ms = process_cpu_ms() - cpu0;
    run.watches_after = inotify_watches();
    run.memory_after = resident_mib();
    run.scans = state.catalogs()->scans();
    run.checks = state.catalogs()->checks();
    state.shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return run;
}

bool linked_tree_run() {
    // 5,000 folders of 15 files each, ten of them skills.
    const auto run = link_while_running([](const fs::path& tree) {
        for (int f = 0; f < 5'000; ++f) {
            const fs::path folder = tree / ("part-" + std::to_string(f / 100)) / ("folder-" + std::to_string(f));
            for (int n = 0; n < 14; ++n) put(folder / ("file-" + std::to_string(n) + ".txt"), "x");
            put(folder / (f % 500 == 0 ? "SKILL.md" : "README.md"), "---\nname: x\n---\n");
        }
    });
    if (!run) return false;
    const double grown = run->memory_after - run->memory_before;
    std::printf("\nlibrary: 500 skills; a link made while the collector runs into a tree of 5,000 folders and "
                "75,000 files (10 skills), then 100 prompts:\n");
    std::printf("  inotify watches %zu before, %zu after (%s)\n", run->watches_before, run->watches_after,
                run->watches_after == run->watches_before ? "none taken" : "OVER");
    std::printf("  resident memory %.1f MiB before, %.1f MiB after: %+.1f MiB (%s 30 MiB)\n", run->memory_before,
                run->memory_after, grown, grown < 30 ? "within" : "OVER");
    std::printf("  the skill behind the link %s; %.2f s, %.0f ms of CPU, %llu scans and %llu checks of the library\n",
                run->stored ? "stored" : "NOT STORED", run->seconds, run->cpu_ms,
                static_cast<unsigned long long>(run->scans), static_cast<unsigned long long>(run->checks));
    return run->watches_after == run->watches_before && grown < 30 && run->stored;
}

// Printed, no target: what the statuses of a large tree behind a link keep.
void large_linked_tree_run() {
    // 195,000 folders, one a skill, as a build's output or a dependency cache.
    const auto run = link_while_running([](const fs::path& tree) {
        for (int f = 0; f < 195'000; ++f)
            fs::create_directories(tree / ("part-" + std::to_string(f / 1'000)) / ("folder-" + std::to_string(f)));
        put(tree / "part-2/folder-2500/SKILL.md", "---\nname: folder-2500\n---\n");
    });
    if (!run) {
        std::printf("\na link made while running into 195,000 folders: the run did not complete\n");
        return;
    }
    std::printf("\nlibrary: 500 skills; a link made while the collector runs into a tree of 195,000 folders (one "
                "skill), then 100 prompts:\n");
    std::printf("  resident memory %.1f MiB before, %.1f MiB after: %+.1f MiB kept\n", run->memory_before,
                run->memory_after, run->memory_after - run->memory_before);
    std::printf("  the skill behind the link %s; %.2f s, %.0f ms of CPU, %llu scans and %llu checks of the library\n",
                run->stored ? "stored" : "NOT STORED", run->seconds, run->cpu_ms,
                static_cast<unsigned long long>(run->scans), static_cast<unsigned long long>(run->checks));
}

// The CPU per post of 200 prompts, a third naming only what is no skill,
// until every one is stored, in a library of 2,000 skills that `arrange`
// adds to.
double cpu_per_post(const std::function<void(const fs::path& home)>& arrange, uint64_t& scans, uint64_t& checks) {
    const fs::path home = small_library(2'000);
    arrange(home);
    const core::Settings settings = bench_settings();
    collector::UsageCollectorState state;
    if (!started(state, settings)) return -1;
    const uint16_t port = settings.usage_tracing.collector_port;
    const core::usage_store::UsageStore store;
    (void)::exchange(port, prompt_request("claude", "/skill-1 warm up", 0));
    if (!wait_for([&] { return store.resolved_event_count().value_or(0) == 1; })) return -1;
    const uint64_t scans0 = state.catalogs()->scans(), checks0 = state.catalogs()->checks();
    std::vector<std::string> requests;
    int naming = 0;
    for (int i = 1; i <= 200; ++i) {
        const bool skill = i % 3 != 0;
        naming += skill;
        requests.push_back(prompt_request(
            "claude", skill ? "/skill-" + std::to_string(i * 7 % 2'000) + " please" : "ask @reviewer about /word", i));
    }
    const double cpu0 = process_cpu_ms();
    (void)post_all(port, requests);
    const bool all = wait_for([&] {
        return kept_posts() == 0 && store.resolved_event_count().value_or(0) == static_cast<uint32_t>(naming + 1);
    });
    const double cpu = process_cpu_ms() - cpu0;
    scans = state.catalogs()->scans() - scans0;
    checks = state.catalogs()->checks() - checks0;
    state.shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return all ? cpu / 200 : -1;
}

void link_home(const fs::path& home) { fs::create_directory_symlink(home, home / ".velmont/skills/home"); }

struct Compared {
    double plain = 0, linked = 0;
    uint64_t scans_plain = 0, checks_plain = 0, scans_linked = 0, checks_linked = 0;
    double ratio() const { return plain > 0 ? linked / plain : 0; }
    void print(const char* without, const char* with) const {
        std::printf("  %s %.3f ms of CPU per post (%llu scans, %llu checks)\n", without, plain,
                    static_cast<unsigned long long>(scans_plain), static_cast<unsigned long long>(checks_plain));
        std::printf("  %s %.3f ms of CPU per post (%llu scans, %llu checks)\n", with, linked,
                    static_cast<unsigned long long>(scans_linked), static_cast<unsigned long long>(checks_linked));
    }
};

// The same posts into the library as `arrange` leaves it, without and with
// a link in it to the home folder.
Compared with_and_without_home_link(const std::function<void(const fs::path& home)>& arrange) {
    Compared c;
    c.plain = cpu_per_post(arrange, c.scans_plain, c.checks_plain);
    c.linked = cpu_per_post(
        [&](const fs::path& home) {
            arrange(home);
            link_home(home);
        },
        c.scans_linked, c.checks_linked);
    return c;
}

bool home_link_run() {
    const Compared c = with_and_without_home_link([](const fs::path&) {});
    std::printf("\nlibrary: 2000 skills; 200 prompts by 50 clients, a third naming only what is no skill, until each "
                "is stored:\n");
    c.print("without a link to the home folder:", "with a link to the home folder:   ");
    std::printf("  with / without = %.2f (%s 3)\n", c.ratio(),
                c.plain > 0 && c.linked > 0 && c.ratio() < 3 ? "within" : "OVER");
    return c.plain > 0 && c.linked > 0 && c.ratio() < 3;
}

// Printed, no target: a link to the home folder reaches every project in
// it, and the statuses of each folder there are looked at.
void home_link_over_a_project_run() {
    const Compared c = with_and_without_home_link([](const fs::path& home) {
        const fs::path modules = home / "work/app/node_modules";
        fs::create_directories(home / "work/app/.git");
        for (int f = 0; f < 60'000; ++f)
            fs::create_directories(modules / ("pkg-" + std::to_string(f / 100)) / ("dep-" + std::to_string(f)));
    });
    std::printf("\nlibrary: 2000 skills, and a project whose node_modules holds 60,000 folders; the same 200 "
                "prompts:\n");
    c.print("without a link to the home folder:", "with a link to the home folder:   ");
    std::printf("  with / without = %.2f\n", c.ratio());
}

}  // namespace

int main() {
    // First, so that no earlier run's memory, kept or given back, moves its figure.
    const bool linked = linked_tree_run();
    large_linked_tree_run();
    const bool large = large_library_run();
    const bool prompted = prompts_run();
    const bool home = home_link_run();
    home_link_over_a_project_run();
    return large && prompted && linked && home ? 0 : 1;
}
