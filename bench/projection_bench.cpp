// One Manager round from empty: 500 skills and 300 rules planned, applied
// and synced through the projection commands into Codex (links), Cursor
// (links), Claude (managed copies) and Copilot (rule links), then the
// result inspected; against the same links, copies and instruction files
// made with plain system calls. Also inspection of 1,000 and 2,000 items in
// five tools, which must grow linearly. Prints the figures and ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "api/api_projection.hpp"
#include "api/api_scan.hpp"
#include "app_context.hpp"
#include "commands/commands.hpp"
#include "dispatch.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/headless/headless_platform.hpp"
#include "projection/applier.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;
namespace core = velmont_core;

namespace {

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A HOME of its own for each scenario, so that nothing real is touched.
struct Home {
    fs::path dir;
    explicit Home(const char* name) {
        std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        dir = ::mkdtemp(tmpl.data());
    }
    void enter() const { ::setenv("HOME", dir.c_str(), 1); }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void make_library(const fs::path& lib, int skills, int rules) {
    for (int i = 0; i < skills; ++i)
        put(lib / "skills" / ("group-" + std::to_string(i % 20)) / ("skill-" + std::to_string(i)) / "SKILL.md",
            "---\nname: skill " + std::to_string(i) + "\n---\nDo the thing number " + std::to_string(i) + ".\n");
    for (int i = 0; i < rules; ++i)
        put(lib / "rules" / ("rule-" + std::to_string(i) + ".md"),
            "---\nglobs: \"*\"\n---\n\nRule " + std::to_string(i) + ": keep it tidy.\n");
}

core::Settings settings_with(std::initializer_list<core::ToolId> on) {
    core::Settings s = core::Settings::defaults();
    s.usage_tracing.enabled = false;
    for (core::ToolId t : core::all_tools) s.tools.get(t).enabled = false;
    for (core::ToolId t : on) s.tools.get(t).enabled = true;
    return s;
}

void clear_tool_folders(const fs::path& home) {
    for (const char* d : {".codex", ".cursor", ".claude", ".copilot", ".kiro"}) fs::remove_all(home / d);
}

// --- the round through the commands -----------------------------------------

constexpr std::initializer_list<core::ToolId> round_tools{core::ToolId::Codex, core::ToolId::Cursor,
                                                          core::ToolId::Claude, core::ToolId::Copilot};

struct RoundFixture {
    Home home{"vdeck-projection-round"};
    core::Settings settings;
    std::vector<core::CapabilityItem> items;
    RoundFixture() {
        // The settings' folders come from HOME, so it is entered first.
        home.enter();
        settings = settings_with(round_tools);
        make_library(home.dir / ".velmont", 500, 300);
        (void)settings.save();
        items = core::api::scan(settings).items;
    }
};

RoundFixture& round_fixture() {
    static RoundFixture f;
    return f;
}

// The reply as the UI gets it, as text.
std::string call_text(velmont_deck::dispatch::Dispatcher& d, const std::string& cmd, core::json::Value args) {
    std::promise<velmont_deck::dispatch::Reply> answer;
    auto reply = answer.get_future();
    d.dispatch({cmd, std::move(args), "main"}, [&](velmont_deck::dispatch::Reply r) { answer.set_value(std::move(r)); });
    auto r = reply.get();
    if (!r.ok) {
        std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), r.json.c_str());
        std::exit(1);
    }
    return std::move(r.json);
}

// The reply read back, for a result the round passes on: in the app the
// bridge reads the same text when the UI hands it to the next command.
velmont_core::json::Value call(velmont_deck::dispatch::Dispatcher& d, const std::string& cmd, core::json::Value args) {
    std::string text = call_text(d, cmd, std::move(args));
    auto v = core::json::parse(text);
    if (!v) {
        std::fprintf(stderr, "%s answered what is not JSON: %s\n", cmd.c_str(), text.c_str());
        std::exit(1);
    }
    return std::move(*v);
}

double round_ms = 0, baseline_ms = 0, inspect_1k_ms = 0, inspect_2k_ms = 0;
double round_cpu_ms = 0, baseline_cpu_ms = 0;

// CPU time of the whole process (every thread), in milliseconds: the
// handlers run on the pool's threads, which the benchmark's own CPU column
// does not see. On a busy machine it is the steadier figure.
double process_cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One Manager round: plan, apply and rules for each tool, then one
// inspection of the result. Returns the number of planned operations.
std::size_t command_round(velmont_deck::dispatch::Dispatcher& dispatcher, const core::json::Value& items,
                          const core::json::Value& desired, const core::Settings& settings) {
    std::size_t operations = 0;
    for (core::ToolId tool : round_tools) {
        core::json::Value input = core::json::Value::object();
        input.push("toolId", core::wire_name(tool));
        input.push("items", items);
        input.push("desiredEnabledByItemId", desired);
        core::json::Value plan_args = core::json::Value::object();
        plan_args.push("input", input);
        core::json::Value rules_args = core::json::Value::object();
        rules_args.push("input", std::move(input));
        core::json::Value ops = call(dispatcher, "cmd_plan", std::move(plan_args));
        operations += ops.as_array().size();
        core::json::Value apply_args = core::json::Value::object();
        apply_args.push("operations", std::move(ops));
        core::json::Value result = call(dispatcher, "cmd_apply", std::move(apply_args));
        if (!result.find("errors")->as_array().empty()) {
            std::fprintf(stderr, "apply reported errors\n");
            std::exit(1);
        }
        call_text(dispatcher, "cmd_sync_rules", std::move(rules_args));
    }
    core::json::Value inspect_args = core::json::Value::object();
    inspect_args.push("items", items);
    inspect_args.push("tools", core::json::to_value(settings.tools));
    benchmark::DoNotOptimize(call_text(dispatcher, "cmd_inspect", std::move(inspect_args)));
    return operations;
}

// The same links and copies with plain calls: symlink(2) per link, a read
// and a write per copied SKILL.md, and one written instruction file holding
// every rule's text for Codex and Claude.
void plain_calls(const RoundFixture& f) {
    const fs::path& home = f.home.dir;
    auto slurp = [](const fs::path& p) {
        std::string out;
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return out;
    };
    auto spill = [](const fs::path& p, const std::string& bytes) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
    };
    std::string rules_text;
    for (const auto& item : f.items) {
        const fs::path& src = item.source_path;
        if (item.kind == core::CapabilityKind::Skill) {
            fs::path rel = item.relative_path;
            for (const fs::path& t : {home / ".codex/skills" / rel, home / ".cursor/skills" / rel,
                                      home / ".copilot/skills" / rel.filename()}) {
                fs::create_directories(t.parent_path());
                (void)!::symlink(src.c_str(), t.c_str());
            }
            fs::path copy = home / ".claude/skills" / rel.filename();
            fs::create_directories(copy);
            spill(copy / "SKILL.md", slurp(src / "SKILL.md"));
        } else if (item.kind == core::CapabilityKind::Rule) {
            rules_text += "### " + item.relative_path.string() + "\n\n" + slurp(src) + "\n\n";
            for (const fs::path& t : {home / ".cursor/rules" / item.relative_path,
                                      home / ".copilot/instructions" / item.relative_path}) {
                fs::create_directories(t.parent_path());
                (void)!::symlink(src.c_str(), t.c_str());
            }
        }
    }
    spill(home / ".codex/AGENTS.md", rules_text);
    spill(home / ".claude/CLAUDE.md", rules_text);
}

// The round and the plain calls are timed in turns, from emptied tool
// folders each time, so that whatever else the machine is doing falls on
// both alike; each figure is the best turn.
constexpr int round_turns = 15;

struct Timing {
    double wall_ms = 0, cpu_ms = 0;
    void keep_best(const Timing& t, bool first) {
        wall_ms = first ? t.wall_ms : std::min(wall_ms, t.wall_ms);
        cpu_ms = first ? t.cpu_ms : std::min(cpu_ms, t.cpu_ms);
    }
};

template <typename Work>
Timing timed(const RoundFixture& f, Work&& work) {
    clear_tool_folders(f.home.dir);
    double cpu = process_cpu_ms();
    auto start = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
            process_cpu_ms() - cpu};
}

void BM_RoundAgainstPlainCalls(benchmark::State& state) {
    RoundFixture& f = round_fixture();
    f.home.enter();
    velmont_deck::AppContext app(std::make_unique<velmont_deck::platform::HeadlessPlatform>());
    velmont_deck::dispatch::Dispatcher dispatcher(app, velmont_deck::commands::all());
    core::json::Value items = core::json::to_value(f.items);
    core::json::Value desired = core::json::Value::object();
    for (const auto& item : f.items) desired.push(item.id, true);
    std::size_t operations = 0;
    for (auto _ : state) {
        // One untimed turn each warms the caches the timed turns rely on.
        timed(f, [&] { operations = command_round(dispatcher, items, desired, f.settings); });
        timed(f, [&] { plain_calls(f); });
        Timing round, plain;
        for (int turn = 0; turn < round_turns; ++turn) {
            round.keep_best(timed(f, [&] { command_round(dispatcher, items, desired, f.settings); }), turn == 0);
            plain.keep_best(timed(f, [&] { plain_calls(f); }), turn == 0);
        }
        round_ms = round.wall_ms;
        round_cpu_ms = round.cpu_ms;
        baseline_ms = plain.wall_ms;
        baseline_cpu_ms = plain.cpu_ms;
    }
    if (operations == 0) state.SkipWithError("nothing was planned");
    state.counters["operations"] = static_cast<double>(operations);
    state.counters["round_ms"] = round_ms;
    state.counters["plain_ms"] = baseline_ms;
}

// --- inspection growth ------------------------------------------------------

constexpr std::initializer_list<core::ToolId> inspect_tools{core::ToolId::Codex, core::ToolId::Cursor,
                                                            core::ToolId::Claude, core::ToolId::Copilot,
                                                            core::ToolId::Kiro};

struct InspectFixture {
    Home home{"vdeck-projection-inspect"};
    core::Settings settings;
    std::vector<core::CapabilityItem> items;
    explicit InspectFixture(int count) {
        home.enter();
        settings = settings_with(inspect_tools);
        make_library(home.dir / ".velmont", count / 2, count / 2);
        items = core::api::scan(settings).items;
        core::planner::DesiredMap desired;
        for (const auto& item : items) desired[item.id] = true;
        // Projected first, so that every copy is hashed and every record read.
        for (core::ToolId tool : inspect_tools) {
            core::applier::apply(core::api::plan(items, settings, tool, desired, false));
            core::api::sync_rules(items, settings, tool, desired);
        }
        // Written back now, so that no write-back competes with the timing.
        ::sync();
    }
};

// Both sizes are built first and then timed in turns, so that whatever else
// the machine is doing falls on both alike; each figure is the best turn.
constexpr int inspect_turns = 15;

double inspect_ms(InspectFixture& f) {
    f.home.enter();
    auto start = std::chrono::steady_clock::now();
    auto result = core::api::inspect(f.items, f.settings);
    benchmark::DoNotOptimize(result);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_InspectGrowth(benchmark::State& state) {
    InspectFixture small(1000);
    InspectFixture large(2000);
    for (auto _ : state) {
        // One untimed turn each warms the caches the timed turns rely on.
        inspect_ms(small);
        inspect_ms(large);
        double a = 0, b = 0;
        for (int turn = 0; turn < inspect_turns; ++turn) {
            double ta = inspect_ms(small);
            double tb = inspect_ms(large);
            a = turn == 0 ? ta : std::min(a, ta);
            b = turn == 0 ? tb : std::min(b, tb);
        }
        inspect_1k_ms = a;
        inspect_2k_ms = b;
    }
    state.counters["1000_items_ms"] = inspect_1k_ms;
    state.counters["2000_items_ms"] = inspect_2k_ms;
}

BENCHMARK(BM_RoundAgainstPlainCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InspectGrowth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (round_ms > 0 && baseline_ms > 0)
            std::printf("round through the commands %.1f ms, plain calls %.1f ms, ratio %.2fx (target: at most 3x); "
                        "CPU of all threads %.1f ms against %.1f ms, ratio %.2fx\n",
                        round_ms, baseline_ms, round_ms / baseline_ms, round_cpu_ms, baseline_cpu_ms,
                        round_cpu_ms / baseline_cpu_ms);
        if (inspect_1k_ms > 0 && inspect_2k_ms > 0)
            std::printf("inspect 1,000 x 5 tools %.1f ms, 2,000 x 5 tools %.1f ms, ratio %.2fx (target: at most 2.2x)\n",
                        inspect_1k_ms, inspect_2k_ms, inspect_2k_ms / inspect_1k_ms);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
