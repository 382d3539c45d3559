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
// Then hits as a user at work makes them, one every 1.5 s, into a library
// of 2,000 skills, without and with a link in it into a repository whose
// tree holds 150,000 folders; after each, a miss and, once the look it
// waits for is done, a hit against statuses checked a moment ago. Prints
// the CPU per hit and the slowest answer of each.
//
// Then a link made while the collector runs, into a tree of 5,000 folders
// and 75,000 files with a few skills in it: the collector's inotify watches
// and resident memory before and after, and whether a skill behind the link
// is attributed. And 200 prompts into a library with a link that reaches the
// home folder, where the collector's own database lives, against the same
// prompts without that link: the CPU per post of each; and the same where a
// project in the home folder holds 60,000 folders of node_modules.
//
// And 20,000 prompts naming what the library lacks while the look they
// wait for is held (as a library on a file system that stopped answering
// holds it): the memory they keep while they wait, and once a look served
// them.
//
// And kept posts settled once what they wait for is there, 2,000 and
// 20,000 of them: after a held look, from no project, from one on the
// local disk and from one on a FUSE mount, and once a stopped mount that
// kept them answers again: the time each took (--settling runs these
// alone, to compare builds).
//
// With --long, besides: a link made while running into a tree of 195,000
// folders, and the memory it keeps; and, where a FUSE mount can be made, a
// project on a mount whose server is stopped, 20,000 posts from it kept
// while the collector's spool drains run every 30 s for six minutes: the
// resident memory at one minute and at six, and whether posts from
// elsewhere are stored meanwhile.
//
// Runs with the allocator set as the program sets it. On a disk mounted
// with "discard", where deleting large trees is slow, TMPDIR=/dev/shm keeps
// the run's trees off it.
//
// Targets: p99 under 50 ms in the first two; every event stored or
// spooled, none lost; at most one full look per change of the library;
// a sparse hit with the link under 2x the CPU of one without it, and under
// 2x one against statuses checked a moment ago, every answer within the
// tracer's 1 s; no watch held, less than 30 MiB more memory after a link
// made while running, and its skill stored; less than 10 MiB more while
// the 20,000 wait and once they are served, every one answered 202; every
// kept post settled, after a held look or a stopped mount; the
// home link's posts under 3x the CPU of the others, with or without the
// project; with the mount stopped, memory at six minutes within 10 MiB of
// memory at one and every post from elsewhere stored; exits 1 when any is
// missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "figures.hpp"
#include "stoppable_mount.hpp"
#include "runtime/freed_memory.hpp"
#include "settings/settings.hpp"
#include "usage/sqlite_db.hpp"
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

// Three calls for a file whose folder is there: the runs make some
// hundred thousand.
void put(const fs::path& p, const std::string& content) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fs::create_directories(p.parent_path());
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) return;
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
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

// Every request once, by `by` clients side by side, each waiting for its
// answer before it sends the next. `before` runs ahead of each request,
// on the client that sends it, and is not timed.
Load post_all(uint16_t port, const std::vector<std::string>& requests,
              const std::function<void(std::size_t)>& before = {}, int by = clients) {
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
    for (int c = 0; c < by; ++c) threads.emplace_back(client);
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
    // Counted by the database: the bench's own memory stays out of what it
    // measures.
    auto db = core::sqlite_db::Connection::open(core::usage_store::UsageStore().path(), {.must_exist = true});
    if (!db) return SIZE_MAX;
    auto count = db->prepare("SELECT count(*) FROM usage_pending_posts");
    if (!count) return SIZE_MAX;
    auto row = count->step();
    if (!row || !*row) return SIZE_MAX;
    auto n = count->integer(0);
    return n ? static_cast<std::size_t>(*n) : SIZE_MAX;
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
// The `n`th prompt, of session `n` unless another is named, in the folder
// `cwd` when one is.
std::string prompt_request(const std::string& tool, const std::string& text, int n, std::optional<int> session = {},
                           const std::optional<fs::path>& cwd = {}) {
    const std::string id = std::to_string(n);
    const std::string body = R"({"hook_event_name": "UserPromptSubmit", "prompt": ")" + text +
                             R"(", "session_id": "s-)" + std::to_string(session.value_or(n)) +
                             R"(", "prompt_id": "p-)" + id + R"(", "turn_id": "t-)" +
                             id + R"(", "generation_id": "g-)" + id +
                             (cwd ? R"(", "cwd": ")" + cwd->string() : std::string()) + R"("})";
    return "POST /events HTTP/1.1\r\nx-velmont-deck-token: trace-bench\r\nx-velmont-deck-source-tool: " + tool +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request of the `n`th use of the Skill tool's "local" in the project
// at `cwd`.
std::string skill_use_request(const fs::path& cwd, int n) {
    const std::string body = R"({"hook_event_name": "PostToolUse", "tool_name": "Skill", "tool_input": )"
                             R"({"skill": "local"}, "session_id": "s-)" +
                             std::to_string(n % 20) + R"(", "tool_use_id": "u-)" + std::to_string(n) +
                             R"(", "cwd": ")" + cwd.string() + R"("})";
    return "POST /events HTTP/1.1\r\nx-velmont-deck-token: trace-bench\r\nx-velmont-deck-source-tool: "
           "claude\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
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

// `started`, then a first prompt stored with its skill, so that what is
// timed after it starts from a collector whose catalog is kept.
bool started_and_warm(collector::UsageCollectorState& state, const core::Settings& settings) {
    if (!started(state, settings)) return false;
    const core::usage_store::UsageStore store;
    (void)::exchange(settings.usage_tracing.collector_port, prompt_request("claude", "/skill-1 warm up", 0));
    return wait_for([&] { return store.resolved_event_count().value_or(0) == 1; });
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
// `release` runs before the home goes.
std::optional<LinkedTree> link_while_running(const std::function<void(const fs::path& tree)>& grow,
                                             const std::function<void()>& release = [] {}) {
    const fs::path home = small_library(500);
    const core::Settings settings = bench_settings();
    collector::UsageCollectorState state;
    if (!started_and_warm(state, settings)) return std::nullopt;
    const uint16_t port = settings.usage_tracing.collector_port;
    const core::usage_store::UsageStore store;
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
    release();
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

// Empty folders as a build's output or a dependency cache holds them, a
// thousand to a part, made once for the runs that need them and moved into
// each home that does (one rename), then back.
class FolderTree {
public:
    FolderTree(const fs::path& scratch, const std::string& name, int folders) : at_(scratch / name) {
        for (int f = 0; f < folders; ++f) {
            const fs::path part = at_ / ("part-" + std::to_string(f / 1'000));
            if (f % 1'000 == 0) fs::create_directories(part);
            ::mkdir((part / ("folder-" + std::to_string(f))).c_str(), 0755);
        }
    }
    FolderTree(const FolderTree&) = delete;
    FolderTree& operator=(const FolderTree&) = delete;
    ~FolderTree() { put_back(); }

    // Where it stands now.
    const fs::path& at() const { return lent_ ? *lent_ : at_; }
    void lend(const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::rename(at_, to);
        lent_ = to;
    }
    void put_back() {
        if (lent_) fs::rename(*lent_, at_);
        lent_.reset();
    }

private:
    fs::path at_;
    std::optional<fs::path> lent_;
};

// The trees of the runs, in a folder of the run's own beside the homes, so
// that a move into a home is a rename.
struct Trees {
    fs::path scratch;
    std::optional<FolderTree> repository, rest_of_a_cache, node_modules;

    Trees() {
        std::string tmpl = (fs::temp_directory_path() / "vdeck-collector-bench-trees-XXXXXX").string();
        scratch = ::mkdtemp(tmpl.data());
    }
    ~Trees() {
        repository.reset();
        rest_of_a_cache.reset();
        node_modules.reset();
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }
};

// A link made while running into 195,000 folders (one a skill), as a
// build's output or a dependency cache: the memory the statuses keep.
bool large_linked_tree_run(Trees& trees) {
    if (!trees.repository) trees.repository.emplace(trees.scratch, "repository", 150'000);
    trees.rest_of_a_cache.emplace(trees.scratch, "rest", 45'000);
    const auto run = link_while_running(
        [&](const fs::path& tree) {
            trees.repository->lend(tree / "a");
            trees.rest_of_a_cache->lend(tree / "b");
            put(tree / "a/part-2/folder-2500/SKILL.md", "---\nname: folder-2500\n---\n");
        },
        [&] {
            trees.repository->put_back();
            trees.rest_of_a_cache->put_back();
        });
    if (!run) {
        std::printf("\na link made while running into 195,000 folders: the run did not complete\n");
        return false;
    }
    const double grown = run->memory_after - run->memory_before;
    std::printf("\nlibrary: 500 skills; a link made while the collector runs into a tree of 195,000 folders (one "
                "skill), then 100 prompts:\n");
    std::printf("  resident memory %.1f MiB before, %.1f MiB after: %+.1f MiB kept (%s 30 MiB)\n", run->memory_before,
                run->memory_after, grown, grown < 30 ? "within" : "OVER");
    std::printf("  the skill behind the link %s; %.2f s, %.0f ms of CPU, %llu scans and %llu checks of the library\n",
                run->stored ? "stored" : "NOT STORED", run->seconds, run->cpu_ms,
                static_cast<unsigned long long>(run->scans), static_cast<unsigned long long>(run->checks));
    return grown < 30 && run->stored;
}

// The CPU time of the whole process, to the nanosecond (ms): one post's is
// below what getrusage tells apart.
double precise_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The CPU time of the calling thread (ms).
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// 20,000 prompts naming what the kept catalog lacks, into a library of 200
// skills, while the look they wait for is held, as a library on a file
// system that stopped answering holds it: the memory the waiting posts
// keep, and what stays once a look has served them and the threads that
// served them have ended. By 8 clients: the memory of each client's thread
// is the bench's, not the collector's. In 20 sessions, as prompts come: the
// collector keeps a counter for each session it has seen.
bool waiting_posts_run() {
    constexpr int waiting = 20'000, by = 8, sessions = 20;
    const fs::path home = small_library(200);
    const core::Settings settings = bench_settings();
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
    };
    auto gate = std::make_shared<Gate>();
    collector::UsageCollectorState state([gate](const core::Settings& s, const core::usage_catalog::ScanOptions& o) {
        {
            std::unique_lock lock(gate->mu);
            gate->cv.wait(lock, [&] { return !gate->held; });
        }
        return core::usage_catalog::scan_global_sources(s, o);
    });
    if (!started_and_warm(state, settings)) return false;
    const uint16_t port = settings.usage_tracing.collector_port;
    const core::usage_store::UsageStore store;
    std::vector<std::string> requests;
    for (int i = 1; i <= waiting; ++i)
        requests.push_back(prompt_request("claude", "/missing-" + std::to_string(i) + " now", i, i % sessions));
    const double before = resident_mib();
    // A change, so that the next look scans, and the scan held.
    put(home / ".velmont/skills/late/SKILL.md", "---\nname: late\n---\n");
    {
        std::lock_guard lock(gate->mu);
        gate->held = true;
    }
    const Load load = post_all(port, requests, {}, by);
    const double held = resident_mib();
    const std::size_t kept = kept_posts();
    {
        std::lock_guard lock(gate->mu);
        gate->held = false;
    }
    gate->cv.notify_all();
    const bool served = wait_for([] { return kept_posts() == 0; }, std::chrono::seconds(120));
    // Past the 2 s after which a thread that served them, idle, ends.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double after = resident_mib();
    state.shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    const double waiting_grew = held - before, stayed = after - before;
    std::printf("\nlibrary: 200 skills; %d prompts naming what it lacks, in %d sessions by %d clients, while the look "
                "they wait for is held:\n",
                waiting, sessions, by);
    std::printf("  %zu kept in the database, %d answered other than 202; resident memory %.1f MiB before, %+.1f MiB "
                "while they wait (%s 10 MiB), %+.1f MiB once a look served them (%s 10 MiB)%s\n",
                kept, load.refused, before, waiting_grew, waiting_grew < 10 ? "within" : "OVER", stayed,
                stayed < 10 ? "within" : "OVER", served ? "" : "; NOT ALL SERVED");
    return served && load.refused == 0 && waiting_grew < 10 && stayed < 10;
}

// 20,000 posts from a project on a mount whose server is stopped, into a
// library of 200 skills, by 8 clients: each is kept, and the spool drains
// every 30 s hand the kept posts over again. Resident memory one minute
// after the posts and six minutes after; a few posts from no project made
// meanwhile, each stored; and once the mount answers, every post settled.
bool dead_mount_run() {
    constexpr int posts = 20'000, by = 8;
    if (!vdeck_test::can_mount()) {
        std::printf("\na project on a stopped mount: not run (needs bindfs, fusermount and /dev/fuse)\n");
        return true;
    }
    const fs::path home = small_library(200);
    fs::create_directories(home / "remote/project/.git");
    put(home / "remote/project/.claude/skills/local/SKILL.md", "---\nname: local\n---\n");
    bool ok = false;
    {
        vdeck_test::StoppableMount drive(home / "remote", home / "drive");
        const core::Settings settings = bench_settings();
        collector::UsageCollectorState state;
        state.start_spool_drainer();
        if (!drive.mounted() || !started_and_warm(state, settings)) {
            std::printf("\na project on a stopped mount: the run did not start\n");
            return false;
        }
        const uint16_t port = settings.usage_tracing.collector_port;
        const core::usage_store::UsageStore store;
        auto from_project = [&](int n) { return skill_use_request(home / "drive/project", n); };
        drive.stop(std::chrono::minutes(10));
        // The first holds a thread in the mount; the others wait without one.
        (void)::exchange(port, from_project(0));
        std::vector<std::string> requests;
        for (int n = 1; n <= posts; ++n) requests.push_back(from_project(n));
        const Load load = post_all(port, requests, {}, by);
        const std::size_t kept = kept_posts();
        const auto posted_at = Clock::now();
        std::this_thread::sleep_for(std::chrono::minutes(1));
        const double at_one = resident_mib();
        // Posts from elsewhere meanwhile, each a miss that waits for a look.
        int elsewhere = 0, stored_elsewhere = 0;
        for (; elsewhere < 5; ++elsewhere) {
            const uint32_t before = store.resolved_event_count().value_or(0);
            const std::string name = "late-" + std::to_string(elsewhere);
            put(home / ".velmont/skills" / name / "SKILL.md", "---\nname: " + name + "\n---\n");
            (void)::exchange(port, prompt_request("claude", "/" + name, posts + 1 + elsewhere));
            if (wait_for([&] { return store.resolved_event_count().value_or(0) > before; }, std::chrono::seconds(30)))
                ++stored_elsewhere;
            std::this_thread::sleep_for(std::chrono::seconds(50));
        }
        std::this_thread::sleep_until(posted_at + std::chrono::minutes(6));
        const double at_six = resident_mib();
        drive.resume();
        const auto resumed = Clock::now();
        const bool settled = wait_for([] { return kept_posts() == 0; }, std::chrono::seconds(90));
        const double settled_s = std::chrono::duration<double>(Clock::now() - resumed).count();
        state.shutdown();
        const double grew = at_six - at_one;
        std::printf("\nlibrary: 200 skills; a project on a mount whose server is stopped, %d posts from it by %d "
                    "clients, the spool drained every 30 s:\n",
                    posts, by);
        std::printf("  %zu kept, %d answered other than 202; resident memory %.1f MiB at one minute, %.1f MiB at six: "
                    "%+.1f MiB (%s 10 MiB)\n",
                    kept, load.refused, at_one, at_six, grew, std::abs(grew) < 10 ? "within" : "OVER");
        std::printf("  posts from no project meanwhile: %d of %d stored; once the mount answered, %s in %.1f s\n",
                    stored_elsewhere, elsewhere, settled ? "every kept post settled" : "NOT ALL SETTLED", settled_s);
        ok = load.refused == 0 && std::abs(grew) < 10 && stored_elsewhere == elsewhere && settled;
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return ok;
}

long minor_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The processor time of each thread of this process so far, by the
// thread's name (ms); a thread that has ended is no longer counted.
std::map<std::string, double> cpu_by_thread() {
    std::map<std::string, double> by;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm"), sched(task.path() / "schedstat");
        std::string name;
        double ns = 0;
        if (std::getline(comm, name) && sched >> ns) by[name] += ns / 1e6;
    }
    return by;
}

struct SparseHits {
    // A hit after a quiet moment, and one right after a look found the
    // library unchanged: the CPU of each and its answer's time, in ms.
    std::vector<double> sparse_cpu, sparse_answer, moment_cpu, moment_answer;
    // The same hit again at once after the quiet one: the same work (a
    // check of what it leans on) with the caches the quiet one warmed.
    std::vector<double> again_cpu, again_answer;
    // The CPU of each, by the thread that spent it, and the page faults.
    std::map<std::string, std::vector<double>> sparse_threads, moment_threads, again_threads;
    int refused = 0;
    bool stored = false;
    uint64_t scans = 0, checks = 0, hit_checks = 0;

    double slowest() const {
        double most = 0;
        for (const auto* v : {&sparse_answer, &moment_answer, &again_answer})
            for (double t : *v) most = std::max(most, t);
        return most;
    }
};

constexpr int sparse_cycles = 10;
constexpr auto at_work = std::chrono::milliseconds(1'500);

// Into a library of 2,000 skills that `arrange` adds to, each of a few
// times: after 1.5 s of quiet a prompt naming a skill; then, `after_a_look`,
// one naming none, and once the look it waits for is done, a prompt naming
// a skill again. `release` runs before the home goes.
std::optional<SparseHits> sparse_hits(const std::function<void(const fs::path& home)>& arrange, bool after_a_look,
                                      const std::function<void()>& release = [] {}) {
    const fs::path home = small_library(2'000);
    arrange(home);
    const core::Settings settings = bench_settings();
    collector::UsageCollectorState state;
    if (!started_and_warm(state, settings)) return std::nullopt;
    const uint16_t port = settings.usage_tracing.collector_port;
    const core::usage_store::UsageStore store;
    SparseHits run;
    const uint64_t scans0 = state.catalogs()->scans(), checks0 = state.catalogs()->checks(),
                   hit_checks0 = state.catalogs()->hit_checks();
    auto timed = [&](const std::string& request, std::vector<double>& cpu, std::vector<double>& answer,
                     std::map<std::string, std::vector<double>>& threads) {
        const auto before = cpu_by_thread();
        const long faults0 = minor_faults();
        const double cpu0 = precise_cpu_ms();
        const auto t0 = Clock::now();
        const std::string got = ::exchange(port, request);
        answer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu.push_back(precise_cpu_ms() - cpu0);
        const long faults = minor_faults() - faults0;
        for (const auto& [name, ms] : cpu_by_thread()) {
            auto was = before.find(name);
            threads[name].push_back(ms - (was == before.end() ? 0 : was->second));
        }
        threads["(page faults)"].push_back(static_cast<double>(faults));
        if (!got.starts_with("HTTP/1.1 202")) ++run.refused;
    };
    int n = 1;
    for (int cycle = 0; cycle < sparse_cycles; ++cycle) {
        std::this_thread::sleep_for(at_work);
        timed(prompt_request("claude", "/skill-" + std::to_string(cycle * 37 % 2'000) + " please", n++), run.sparse_cpu,
              run.sparse_answer, run.sparse_threads);
        if (!after_a_look) continue;
        timed(prompt_request("claude", "/skill-" + std::to_string(cycle * 43 % 2'000) + " at once", n++), run.again_cpu,
              run.again_answer, run.again_threads);
        (void)::exchange(port, prompt_request("claude", "/nothing-" + std::to_string(cycle) + " here", n++));
        (void)wait_for([] { return kept_posts() == 0; });
        timed(prompt_request("claude", "/skill-" + std::to_string(cycle * 41 % 2'000) + " again", n++), run.moment_cpu,
              run.moment_answer, run.moment_threads);
    }
    run.stored = wait_for([&] {
        return kept_posts() == 0 &&
               store.resolved_event_count().value_or(0) == 1 + (after_a_look ? 3 : 1) * sparse_cycles;
    });
    run.scans = state.catalogs()->scans() - scans0;
    run.checks = state.catalogs()->checks() - checks0;
    run.hit_checks = state.catalogs()->hit_checks() - hit_checks0;
    state.shutdown();
    release();
    std::error_code ec;
    fs::remove_all(home, ec);
    return run;
}

bool sparse_hits_run(Trees& trees) {
    const auto plain = sparse_hits([](const fs::path&) {}, true);
    if (!trees.repository) trees.repository.emplace(trees.scratch, "repository", 150'000);
    const auto linked = sparse_hits(
        [&](const fs::path& home) {
            trees.repository->lend(home / "code/app/node_modules");
            fs::create_directories(home / "code/app/.git");
            fs::create_directory_symlink(home / "code/app", home / ".velmont/skills/app");
        },
        false, [&] { trees.repository->put_back(); });
    if (!plain || !linked) {
        std::printf("\nsparse hits: the run did not complete\n");
        return false;
    }
    auto line = [](const char* what, const SparseHits& run) {
        std::printf("  %s a hit after a quiet moment %.3f ms of CPU (median)", what, percentile(run.sparse_cpu, 0.5));
        if (!run.moment_cpu.empty()) std::printf(", one right after a look %.3f ms", percentile(run.moment_cpu, 0.5));
        std::printf("; slowest answer %.1f ms; %d answered other than 202; %llu scans, %llu checks of the library "
                    "(the looks of the misses), %llu of what a hit leans on; %s\n",
                    run.slowest(), run.refused, static_cast<unsigned long long>(run.scans),
                    static_cast<unsigned long long>(run.checks), static_cast<unsigned long long>(run.hit_checks),
                    run.stored ? "every prompt stored with its skill" : "NOT ALL STORED");
    };
    const double with_link = percentile(linked->sparse_cpu, 0.5) / percentile(plain->sparse_cpu, 0.5);
    const double quiet = percentile(plain->sparse_cpu, 0.5) / percentile(plain->moment_cpu, 0.5);
    const double slowest = std::max(plain->slowest(), linked->slowest());
    std::printf("\nlibrary: 2,000 skills; %d times, after 1.5 s of quiet a prompt naming a skill (without the link, "
                "then one naming none and, once its look is done, one naming a skill):\n",
                sparse_cycles);
    line("without a link:", *plain);
    line("with a link into a repository of 150,000 folders:", *linked);
    // Where the CPU of each kind of hit goes, by thread (medians): the
    // resolver's check of what the hit leans on, and the rest.
    auto of = [](const std::map<std::string, std::vector<double>>& by, const std::string& name) {
        auto at = by.find(name);
        return at == by.end() ? 0.0 : percentile(at->second, 0.5);
    };
    std::printf("  without the link, by thread (median ms of CPU; page faults), after a quiet moment / at once after "
                "it / right after a look:");
    for (const auto& [name, quiet_ms] : plain->sparse_threads) {
        const double q = percentile(quiet_ms, 0.5), a = of(plain->again_threads, name), m = of(plain->moment_threads, name);
        if (q >= 0.005 || a >= 0.005 || m >= 0.005) std::printf(" %s %.3f / %.3f / %.3f;", name.c_str(), q, a, m);
    }
    std::printf("\n");
    const double again = percentile(plain->again_cpu, 0.5), moment = percentile(plain->moment_cpu, 0.5),
                 after_quiet = percentile(plain->sparse_cpu, 0.5);
    std::printf("  the same hit at once after the quiet one %.3f ms: its check of what it leans on %+.3f ms over one "
                "right after a look, the quiet moment itself (caches gone cold) %+.3f ms\n",
                again, again - moment, after_quiet - again);
    std::printf("  after a quiet moment, with the link / without = %.2f (%s 2)\n", with_link, with_link < 2 ? "within" : "OVER");
    std::printf("  without the link, after a quiet moment / right after a look = %.2f (%s 2)\n", quiet,
                quiet < 2 ? "within" : "OVER");
    std::printf("  slowest answer %.1f ms (%s the tracer's 1 s)\n", slowest, slowest < 1'000 ? "within" : "OVER");
    return with_link < 2 && quiet < 2 && slowest < 1'000 && plain->refused + linked->refused == 0 && plain->stored &&
           linked->stored;
}

// The CPU per post of 200 prompts, a third naming only what is no skill,
// until every one is stored, in a library of 2,000 skills that `arrange`
// adds to; `release` runs before the home goes.
double cpu_per_post(const std::function<void(const fs::path& home)>& arrange, const std::function<void()>& release,
                    uint64_t& scans, uint64_t& checks) {
    const fs::path home = small_library(2'000);
    arrange(home);
    const core::Settings settings = bench_settings();
    collector::UsageCollectorState state;
    if (!started_and_warm(state, settings)) return -1;
    const uint16_t port = settings.usage_tracing.collector_port;
    const core::usage_store::UsageStore store;
    const uint64_t scans0 = state.catalogs()->scans(), checks0 = state.catalogs()->checks();
    std::vector<std::string> requests;
    int naming = 0;
    for (int i = 1; i <= 200; ++i) {
        const bool skill = i % 3 != 0;
        naming += skill;
        requests.push_back(prompt_request(
            "claude", skill ? "/skill-" + std::to_string(i * 7 % 2'000) + " please" : "ask @reviewer about /word", i));
    }
    const double cpu0 = precise_cpu_ms();
    (void)post_all(port, requests);
    // The bench's own asking, every 10 ms for as long as the posts take to
    // be stored, is left out.
    const double asking0 = thread_cpu_ms();
    const bool all = wait_for([&] {
        return kept_posts() == 0 && store.resolved_event_count().value_or(0) == static_cast<uint32_t>(naming + 1);
    });
    const double cpu = precise_cpu_ms() - cpu0 - (thread_cpu_ms() - asking0);
    scans = state.catalogs()->scans() - scans0;
    checks = state.catalogs()->checks() - checks0;
    state.shutdown();
    release();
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
Compared with_and_without_home_link(const std::function<void(const fs::path& home)>& arrange,
                                    const std::function<void()>& release = [] {}) {
    Compared c;
    c.plain = cpu_per_post(arrange, release, c.scans_plain, c.checks_plain);
    c.linked = cpu_per_post(
        [&](const fs::path& home) {
            arrange(home);
            link_home(home);
        },
        release, c.scans_linked, c.checks_linked);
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

// A link to the home folder reaches every project in it, and the statuses
// of each folder there are looked at.
bool home_link_over_a_project_run(Trees& trees) {
    trees.node_modules.emplace(trees.scratch, "node_modules", 60'000);
    const Compared c = with_and_without_home_link(
        [&](const fs::path& home) {
            fs::create_directories(home / "work/app/.git");
            trees.node_modules->lend(home / "work/app/node_modules");
        },
        [&] { trees.node_modules->put_back(); });
    std::printf("\nlibrary: 2000 skills, and a project whose node_modules holds 60,000 folders; the same 200 "
                "prompts:\n");
    c.print("without a link to the home folder:", "with a link to the home folder:   ");
    std::printf("  with / without = %.2f (%s 3)\n", c.ratio(), c.plain > 0 && c.linked > 0 && c.ratio() < 3 ? "within" : "OVER");
    return c.plain > 0 && c.linked > 0 && c.ratio() < 3;
}

// Kept posts settled once what they waited for is there, `n` of them by 8
// clients: prompts naming a skill made while the look they wait for is
// held (from no project, from one on the local disk or on a FUSE mount),
// then the look let go; and uses of a skill in a project on a mount whose
// server is stopped, each kept at once while the mount holds the first
// one's work, then the mount resumed. The time from then until none is
// kept.
enum class Settle { HeldLook, LocalProject, ProjectOnAMount, StoppedMount };

std::optional<double> settling_seconds(Settle what, int n) {
    const fs::path home = small_library(200);
    fs::create_directories(home / "remote/project/.git");
    put(home / "remote/project/.claude/skills/local/SKILL.md", "---\nname: local\n---\n");
    std::optional<vdeck_test::StoppableMount> drive;
    if (what == Settle::ProjectOnAMount || what == Settle::StoppedMount) {
        drive.emplace(home / "remote", home / "drive");
        if (!drive->mounted()) return std::nullopt;
    }
    const fs::path project = home / (drive ? "drive/project" : "remote/project");
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        void hold(bool on) {
            {
                std::lock_guard lock(mu);
                held = on;
            }
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    std::optional<double> seconds;
    {
        const core::Settings settings = bench_settings();
        const uint16_t port = settings.usage_tracing.collector_port;
        collector::UsageCollectorState state([gate](const core::Settings& s, const core::usage_catalog::ScanOptions& o) {
            {
                std::unique_lock lock(gate->mu);
                gate->cv.wait(lock, [&] { return !gate->held; });
            }
            return core::usage_catalog::scan_global_sources(s, o);
        });
        if (!started_and_warm(state, settings)) return std::nullopt;
        std::vector<std::string> requests;
        if (what == Settle::StoppedMount) {
            drive->stop(std::chrono::minutes(5));
            // The first holds a thread in the mount; the others are kept at once.
            (void)::exchange(port, skill_use_request(project, 0));
            for (int i = 1; i < n; ++i) requests.push_back(skill_use_request(project, i));
        } else {
            // A change, so that the look they wait for scans, and the scan held.
            put(home / ".velmont/skills/late/SKILL.md", "---\nname: late\n---\n");
            gate->hold(true);
            for (int i = 0; i < n; ++i)
                requests.push_back(prompt_request("claude", "/late now", i, i % 20,
                                                  what == Settle::HeldLook ? std::nullopt : std::optional(project)));
        }
        const Load load = post_all(port, requests, {}, 8);
        const bool all_kept = load.refused == 0 && kept_posts() == static_cast<std::size_t>(n);
        const auto let_go = Clock::now();
        if (drive) drive->resume();
        gate->hold(false);
        if (all_kept && wait_for([] { return kept_posts() == 0; }, std::chrono::seconds(300)))
            seconds = std::chrono::duration<double>(Clock::now() - let_go).count();
        state.shutdown();
    }
    drive.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
    return seconds;
}

bool settling_run() {
    std::printf("\nlibrary: 200 skills; kept posts settled once what they waited for is there:\n");
    bool ok = true;
    const std::pair<Settle, const char*> runs[] = {
        {Settle::HeldLook, "prompts from no project, after a held look"},
        {Settle::LocalProject, "prompts in a project, after a held look"},
        {Settle::ProjectOnAMount, "prompts in a project on a FUSE mount, after a held look"},
        {Settle::StoppedMount, "uses in a project on a stopped mount, once it answers"},
    };
    for (const auto& [what, name] : runs) {
        const bool mounts = what == Settle::ProjectOnAMount || what == Settle::StoppedMount;
        if (mounts && !vdeck_test::can_mount()) {
            std::printf("  %s: not run (needs bindfs, fusermount and /dev/fuse)\n", name);
            continue;
        }
        std::printf("  %s:", name);
        for (int n : {2'000, 20'000}) {
            const auto seconds = settling_seconds(what, n);
            if (seconds) std::printf(" %d in %.1f s (%.2f ms each);", n, *seconds, *seconds * 1e3 / n);
            else std::printf(" %d NOT ALL KEPT AND SETTLED;", n);
            ok = ok && seconds;
        }
        std::printf("\n");
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // The allocator as the program sets it.
    velmont_deck::keep_freed_memory();
    const bool long_runs = argc > 1 && std::string_view(argv[1]) == "--long";
    // The settling alone, to compare builds.
    if (argc > 1 && std::string_view(argv[1]) == "--settling") return settling_run() ? 0 : 1;
    Trees trees;
    // First, so that no earlier run's memory, kept or given back, moves their figures.
    const bool linked = linked_tree_run();
    const bool large_link = !long_runs || large_linked_tree_run(trees);
    const bool dead_mount = !long_runs || dead_mount_run();
    const bool waited = waiting_posts_run();
    const bool settled = settling_run();
    const bool large = large_library_run();
    const bool prompted = prompts_run();
    const bool sparse = sparse_hits_run(trees);
    const bool home = home_link_run();
    const bool project = home_link_over_a_project_run(trees);
    return large && prompted && linked && large_link && dead_mount && waited && settled && sparse && home && project
               ? 0
               : 1;
}
