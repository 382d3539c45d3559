// The statistics queries over a large usage database: 1,000,000 events of
// 500 capabilities (skills, agents, commands) from five tools over 90 days.
// Times cmd_query_usage_dashboard for each date range and
// cmd_query_usage_stats for 2,000 items, each through the command frame,
// against one "SELECT COUNT(*)" over the same table (through a fresh
// connection, as every store operation opens one) in the same run. Targets:
// the dashboard under 10x the count, the statistics under 2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "base/managed_copy.hpp"
#include "commands/commands.hpp"
#include "commands/dispatch.hpp"
#include "json/read.hpp"
#include "model/capability.hpp"
#include "platform/headless/headless_platform.hpp"
#include "settings/settings.hpp"
#include "usage/usage_schema.hpp"
#include "usage/usage_store.hpp"

namespace fs = std::filesystem;
namespace core = velmont_core;
using core::usage_store::UsageStore;

namespace {

constexpr int event_total = 1'000'000;
constexpr int capability_total = 500;
// Has to exceed capability_total for the padding loop in world() to add items that no event refers
// to.
constexpr int stats_items = 2'000;
constexpr const char* tools[] = {"codex", "claude", "cursor", "kiro", "grok"};
// Indexed by n % 3 while filling, so the modulus has to follow the length of this array; the same
// holds for tools and n % 5.
constexpr const char* terminal_types[] = {"PostToolUse", "PostToolUseFailure", "PostSkillUse"};

// Item i is built from its number alone, so ids are distinct and repeatable. Of every five, three
// are skills, one an agent and one a command: 0 gives id "skill:skill-0" with path "skill-0", and
// 3 gives "agent:agent-3.md" with path "agent-3.md". Only skills go without the ".md".
core::CapabilityItem capability(int i) {
    core::CapabilityItem item;
    const char* kind = i % 5 < 3 ? "skill" : i % 5 == 3 ? "agent" : "command";
    item.kind = i % 5 < 3 ? core::CapabilityKind::Skill
                          : i % 5 == 3 ? core::CapabilityKind::Agent : core::CapabilityKind::Command;
    item.name = std::string(kind) + "-" + std::to_string(i);
    item.id = std::string(kind) + ":" + item.name + (item.kind == core::CapabilityKind::Skill ? "" : ".md");
    item.relative_path = item.kind == core::CapabilityKind::Skill ? item.name : item.name + ".md";
    item.source_path = "/lib/" + item.relative_path.string();
    item.source_id = "default";
    item.source_label = "Default";
    item.source = {"~/.velmont", ".velmont"};
    item.valid = true;
    return item;
}

struct World {
    fs::path home;
    std::vector<core::CapabilityItem> capabilities;
    core::json::Value stats_args;
    core::json::Value dashboard_items;
};

// The function-local static is filled on the first call and shared from then on. Each benchmark
// calls this ahead of its timed loop, so the cost of filling the database stays out of the
// figures.
World& world() {
    static World w = [] {
        World w;
        std::string tmpl = (fs::temp_directory_path() / "vdeck-usage-bench-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs the string's own
        // writable buffer.
        w.home = ::mkdtemp(tmpl.data());
        ::setenv("HOME", w.home.c_str(), 1);
        for (int i = 0; i < capability_total; ++i) w.capabilities.push_back(capability(i));

        // Spread over 90 days back from now; one event in ten unresolved,
        // one in five a prompt (recorded, not counted). Rows go in through
        // one connection with a large cache and without the running totals,
        // which the next connection then builds from the rows, as it does
        // for a database of an older version.
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        auto db = core::usage_store::schema::connect(UsageStore().path());
        // A negative cache_size is in KiB, so this is 512 MiB. Syncing can be off because the
        // database is thrown away at the end, and BEGIN puts all the inserts into one transaction
        // instead of one each.
        if (!db || !db->exec("PRAGMA cache_size = -524288; PRAGMA synchronous = OFF; "
                             "DROP TRIGGER usage_rollup_on_insert; DROP TABLE usage_rollup_totals; BEGIN")) {
            std::fprintf(stderr, "cannot open the database\n");
            std::exit(1);
        }
        auto insert = db->prepare(
            "INSERT INTO usage_events (event_id, timestamp, source_tool, event_type, skill_name, capability_id, "
            "workspace, success, dedupe_hash, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '{}')");
        // The fixed seed makes each run draw the same capabilities and the same ages; only the
        // timestamps move, with the current time.
        std::mt19937_64 rng(7);
        for (int64_t n = 0; insert && n < event_total; ++n) {
            const auto& cap = w.capabilities[static_cast<std::size_t>(rng() % capability_total)];
            // The fields cycle with n. Row 1 is a resolved "PostToolUseFailure" from claude with
            // success 0. Row 9 is unresolved: a "UserPromptSubmit" from grok named "unknown-9",
            // with a null capability_id and success 1. As n % 10 == 9 implies n % 5 == 4, each
            // unresolved row is also a prompt.
            const bool resolved = n % 10 != 9;
            const std::string type = n % 5 == 4 ? "UserPromptSubmit" : terminal_types[n % 3];
            // The one prepared statement serves all rows and must be reset before it can be bound
            // again.
            insert->reset();
            (void)insert->bind(1, "e-" + std::to_string(n));
            (void)insert->bind(2, core::managed_copy::format_iso8601(now - static_cast<int64_t>(rng() % (90 * 86400))));
            (void)insert->bind(3, std::string(tools[n % 5]));
            (void)insert->bind(4, type);
            (void)insert->bind(5, resolved ? cap.name : "unknown-" + std::to_string(n % 50));
            (void)insert->bind(6, resolved ? std::optional<std::string>(cap.id) : std::nullopt);
            (void)insert->bind(7, "~/work/project-" + std::to_string(n % 12));
            (void)insert->bind(8, int64_t{type != "PostToolUseFailure"});
            (void)insert->bind(9, core::usage_store::hash_usage_correlation(std::to_string(n)));
            if (!insert->run()) {
                std::fprintf(stderr, "filling the database failed\n");
                std::exit(1);
            }
        }
        // A null insert skips the loop above and is caught here. The commit has to come before
        // ensure_ready, since another connection sees the rows only once they are committed;
        // building the totals here keeps that work out of the first timed query.
        if (!insert || !db->exec("COMMIT") || !UsageStore().ensure_ready()) {
            std::fprintf(stderr, "filling the database failed\n");
            std::exit(1);
        }

        // 2,000 items: the 500 used ones and 1,500 that were never used.
        std::vector<core::CapabilityItem> many = w.capabilities;
        for (int i = capability_total; i < stats_items; ++i) many.push_back(capability(i));
        w.stats_args = core::json::Value::object();
        w.stats_args.push("items", core::json::to_value(many));
        w.dashboard_items = core::json::to_value(w.capabilities);
        return w;
    }();
    return w;
}

// Turns the callback into a blocking call. The lambda may hold answer by reference because get()
// does not return until the reply is set. The callback must run exactly once: without it the wait
// never ends, and a second set_value would throw.
velmont_deck::dispatch::Reply call(velmont_deck::dispatch::Dispatcher& d, const char* command,
                                   const core::json::Value& args) {
    std::promise<velmont_deck::dispatch::Reply> answer;
    auto reply = answer.get_future();
    d.dispatch({command, args, "main", {}}, [&answer](velmont_deck::dispatch::Reply r) { answer.set_value(std::move(r)); });
    return reply.get();
}

void BM_CountAll(benchmark::State& state) {
    // Called only for its effect: the database must be filled before the store counts it.
    world();
    UsageStore store;
    for (auto _ : state) {
        auto n = store.event_count();
        // Checked so that a partly filled table can't serve as the baseline for the ratios.
        if (!n || *n != static_cast<uint32_t>(event_total)) state.SkipWithError("the count is wrong");
        benchmark::DoNotOptimize(n);
    }
}

void BM_Dashboard(benchmark::State& state) {
    World& w = world();
    velmont_deck::AppContext app(std::make_unique<velmont_deck::platform::HeadlessPlatform>());
    velmont_deck::dispatch::Dispatcher dispatcher(app, velmont_deck::commands::all());
    core::json::Value args = core::json::Value::object();
    args.push("items", w.dashboard_items);
    // The argument is 0 to 4, from DenseRange below, and is cast straight to the enum.
    args.push("range", core::json::to_value(static_cast<core::UsageDateRange>(state.range(0))));
    for (auto _ : state)
        if (!call(dispatcher, "cmd_query_usage_dashboard", args).ok) state.SkipWithError("the dashboard failed");
}

void BM_Stats(benchmark::State& state) {
    World& w = world();
    // Built once, outside the loop, so that only the command and its reply are timed.
    velmont_deck::AppContext app(std::make_unique<velmont_deck::platform::HeadlessPlatform>());
    velmont_deck::dispatch::Dispatcher dispatcher(app, velmont_deck::commands::all());
    for (auto _ : state)
        if (!call(dispatcher, "cmd_query_usage_stats", w.stats_args).ok) state.SkipWithError("the statistics failed");
}

// Wall time is used so that the wait inside call() counts whichever thread does the work.
BENCHMARK(BM_CountAll)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Dashboard)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Prints the usual console table and also keeps each benchmark's mean time, from which Finalize
// works out the ratios once all runs are in.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Leaves out aggregate rows such as means and medians, and guards the division below.
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            // Joins just the function name and argument, giving keys like "BM_Dashboard/3"; the
            // full run name would also carry the time settings.
            std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            // The accumulated time is the total in seconds over all iterations: 1.2 s over 60
            // iterations is stored as 20 ms.
            times_[name] = r.real_accumulated_time * 1000.0 / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double count = times_["BM_CountAll"];
        // operator[] yields 0 for a name that was not run, for example when a filter left out the
        // count; without a baseline there is no ratio to print.
        if (count <= 0) return;
        std::printf("SELECT COUNT(*) over %d events: %.2f ms\n", event_total, count);
        // Labels for arguments 0 to 4, so their order must follow the values of UsageDateRange.
        const char* ranges[] = {"today", "last7Days", "last30Days", "last90Days", "allTime"};
        for (int i = 0; i < 5; ++i) {
            double ms = times_["BM_Dashboard/" + std::to_string(i)];
            std::printf("cmd_query_usage_dashboard %-10s %8.2f ms = %5.2fx the count (%s 10x)\n", ranges[i], ms,
                        ms / count, ms / count < 10.0 ? "within" : "OVER");
        }
        double stats = times_["BM_Stats"];
        std::printf("cmd_query_usage_stats (%d items) %8.2f ms = %5.2fx the count (%s 2x)\n", stats_items, stats,
                    stats / count, stats / count < 2.0 ? "within" : "OVER");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!world().home.empty()) {
        // With an error_code, remove_all reports failure without throwing, and a leftover folder
        // does not fail the run.
        std::error_code ec;
        fs::remove_all(world().home, ec);
    }
    // A missed target is only printed as OVER; it does not change the exit status.
    return 0;
}
