// A reconcile after which nothing needs doing: 1,000 library capabilities
// (skills, agents, rules, commands and hooks) already projected into five
// enabled tools (Codex, Claude, Cursor, Kiro, Grok), reconciled with every
// id known, against one cmd_inspect of the same items in the same run. A
// no-change reconcile should cost at most three inspections and write no
// file. Prints both, the ratio and the number of entries that changed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "api/api.hpp"
#include "api/reconcile.hpp"
#include "app/app_context.hpp"
#include "commands/commands.hpp"
#include "commands/dispatch.hpp"
#include "json/read.hpp"
#include "platform/headless/headless_platform.hpp"
#include "projection/applier.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;
namespace core = velmont_core;

namespace {

// The hook.json files in make_library name these same five tools as targets, so a change here
// needs the same change there.
constexpr core::ToolId tools[] = {core::ToolId::Codex, core::ToolId::Claude, core::ToolId::Cursor, core::ToolId::Kiro,
                                  core::ToolId::Grok};

// Creates missing parent directories first. The temporary stream is destroyed at the end of its
// statement, so the file is flushed and closed before a later scan reads it.
void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// 400 skills, 250 agents, 200 rules, 100 commands and 50 hooks.
void make_library(const fs::path& lib) {
    // Spreads the skills over 20 group directories of 20 each: skill 27 goes to
    // skills/group-7/skill-27/SKILL.md.
    for (int i = 0; i < 400; ++i)
        put(lib / "skills" / ("group-" + std::to_string(i % 20)) / ("skill-" + std::to_string(i)) / "SKILL.md",
            "---\nname: skill-" + std::to_string(i) + "\ndescription: Skill " + std::to_string(i) + ".\n---\nBody.\n");
    for (int i = 0; i < 250; ++i)
        put(lib / "agents" / ("agent-" + std::to_string(i) + ".md"),
            "---\nname: agent-" + std::to_string(i) + "\ndescription: Agent " + std::to_string(i) + ".\n---\nYou help.\n");
    for (int i = 0; i < 200; ++i)
        put(lib / "rules" / ("rule-" + std::to_string(i) + ".md"), "Rule " + std::to_string(i) + ": keep it tidy.\n");
    for (int i = 0; i < 100; ++i)
        put(lib / "commands" / ("command-" + std::to_string(i) + ".md"), "Do " + std::to_string(i) + ".\n");
    for (int i = 0; i < 50; ++i)
        put(lib / "hooks" / ("hook-" + std::to_string(i)) / "hook.json",
            R"({"id": "hook-)" + std::to_string(i) +
                R"(", "events": [{"name": "PostToolUse", "matcher": "Edit"}], "command": "true", "targets": ["codex", "claude", "cursor", "kiro", "grok"]})");
}

// Every entry under `root` with its modification time, or its text for links.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not descend through directory links, so a linked directory counts as one
    // entry. Real directories are recorded too, so adding or removing a file also shows in its
    // parent's time.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // A failed read gives a fixed fallback value instead of throwing. Links are compared by
        // target text because last_write_time follows them and would report the target's time.
        std::error_code ec;
        if (fs::is_symlink(e.symlink_status())) out[e.path().string()] = fs::read_symlink(e.path(), ec).string();
        else out[e.path().string()] = std::to_string(fs::last_write_time(e.path(), ec).time_since_epoch().count());
    }
    return out;
}

// Counts paths that were removed, altered or added. With a = {x:1, y:2} and b = {x:1, y:3, z:4},
// the first loop counts y and the second counts z, giving 2; the second looks only at paths absent
// from a, so nothing is counted twice.
std::size_t changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::size_t n = 0;
    for (const auto& [path, what] : a)
        if (auto it = b.find(path); it == b.end() || it->second != what) ++n;
    for (const auto& [path, what] : b)
        if (!a.contains(path)) ++n;
    return n;
}

struct World {
    fs::path home;
    core::Settings settings;
    std::vector<core::CapabilityItem> items;
    core::reconcile::KnownIds known;
    core::json::Value inspect_args;
};

// Built once, on the first call, and shared by both benchmarks, so they measure the same items and
// repeated calls do not pay for the setup again.
World& world() {
    static World w = [] {
        World w;
        std::string tmpl = (fs::temp_directory_path() / "vdeck-reconcile-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable buffer of tmpl rather than a
        // constant string.
        w.home = ::mkdtemp(tmpl.data());
        ::setenv("HOME", w.home.c_str(), 1);
        make_library(w.home / ".velmont");
        w.settings = core::Settings::defaults();
        w.settings.usage_tracing.enabled = false;
        // Clears every tool before enabling the five, so the result does not depend on which ones
        // the defaults switch on.
        for (core::ToolId t : core::all_tools) w.settings.tools.get(t).enabled = false;
        for (core::ToolId t : tools) w.settings.tools.get(t).enabled = true;
        (void)w.settings.save();
        // Must come after make_library, since the scan supplies the items and ids used by
        // everything below.
        w.items = core::api::scan(w.settings).items;

        // Every other capability switched on in each tool, then one
        // reconcile to settle: from here on nothing needs doing.
        core::planner::DesiredMap desired;
        // Even positions in the scan order are on and odd ones off, so 1,000 items give 500
        // switched on, the same ones in each tool.
        for (std::size_t i = 0; i < w.items.size(); ++i) desired[w.items[i].id] = i % 2 == 0;
        for (core::ToolId t : tools) {
            core::applier::apply(core::api::plan(w.items, w.settings, t, desired, false));
            core::api::sync_rules(w.items, w.settings, t, desired);
            core::api::sync_hooks(w.items, w.settings, t, desired);
        }
        for (const auto& item : w.items) w.known.insert(item.id);
        core::reconcile::reconcile_all(w.items, w.settings, w.known);

        w.inspect_args = core::json::Value::object();
        w.inspect_args.push("items", core::json::to_value(w.items));
        w.inspect_args.push("tools", core::json::to_value(w.settings.tools));
        return w;
    }();
    return w;
}

// Set by BM_ReconcileAllNoChange and printed by RatioReporter::Finalize; each call of the
// benchmark overwrites it.
std::size_t entries_changed = 0;

void BM_CmdInspect(benchmark::State& state) {
    World& w = world();
    velmont_deck::AppContext app(std::make_unique<velmont_deck::platform::HeadlessPlatform>());
    velmont_deck::dispatch::Dispatcher dispatcher(app, velmont_deck::commands::all());
    for (auto _ : state) {
        // A promise can be fulfilled only once, so each iteration needs its own. The callback
        // holds it by reference, and reply.get() below keeps it alive until the answer has
        // arrived.
        std::promise<velmont_deck::dispatch::Reply> answer;
        auto reply = answer.get_future();
        dispatcher.dispatch({"cmd_inspect", w.inspect_args, "main", {}},
                            [&answer](velmont_deck::dispatch::Reply r) { answer.set_value(std::move(r)); });
        if (!reply.get().ok) state.SkipWithError("cmd_inspect failed");
    }
    state.counters["items"] = static_cast<double>(w.items.size());
}

void BM_ReconcileAllNoChange(benchmark::State& state) {
    World& w = world();
    // Both snapshots are taken outside the timed loop, so walking the tree adds nothing to the
    // measured time.
    auto before = snapshot(w.home);
    for (auto _ : state) {
        auto outcomes = core::reconcile::reconcile_all(w.items, w.settings, w.known);
        // Guards the premise of the benchmark: a single created, removed, replaced or refreshed
        // entry, or an error, marks the run as failed.
        for (const auto& o : outcomes)
            if (o.apply.created + o.apply.removed + o.apply.replaced + o.apply.refreshed > 0 || !o.apply.errors.empty())
                state.SkipWithError("the reconcile found work to do");
        benchmark::DoNotOptimize(outcomes);
    }
    entries_changed = changed(before, snapshot(w.home));
    state.counters["items"] = static_cast<double>(w.items.size());
}

// Wall time is used so that waiting for the dispatcher's reply is counted as well as CPU time.
BENCHMARK(BM_CmdInspect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ReconcileAllNoChange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Skips aggregate rows such as mean or median, and avoids dividing by zero below.
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            // The accumulated time is the total in seconds over all iterations: 0.5 s over 100
            // iterations gives 5 ms.
            double ms = r.real_accumulated_time * 1000.0 / static_cast<double>(r.iterations);
            if (r.benchmark_name().find("CmdInspect") != std::string::npos) inspect_ms_ = ms;
            else reconcile_ms_ = ms;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // With a filter that runs only one benchmark the other time stays 0, and no ratio is
        // printed. Otherwise 4 ms and 10 ms give 2.50x, "within"; exactly 3.0 still counts as
        // within.
        if (inspect_ms_ <= 0 || reconcile_ms_ <= 0) return;
        double ratio = reconcile_ms_ / inspect_ms_;
        std::printf("cmd_inspect: %.2f ms, reconcile_all (no change): %.2f ms, reconcile / inspect = %.2fx (%s 3x)\n",
                    inspect_ms_, reconcile_ms_, ratio, ratio <= 3.0 ? "within" : "OVER");
        std::printf("entries written or changed by the no-change reconciles: %zu\n", entries_changed);
    }

private:
    // Milliseconds per iteration from the latest matching run; 0 means not measured.
    double inspect_ms_ = 0, reconcile_ms_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!world().home.empty()) {
        std::error_code ec;
        // The error_code overload does not throw, so a failed cleanup leaves the exit status at 0.
        // The 3x limit is only printed and does not affect the status either.
        fs::remove_all(world().home, ec);
    }
    return 0;
}
