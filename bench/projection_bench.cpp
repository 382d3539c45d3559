// One projection round through the Manager's commands (plan, apply and the
// rules block for each tool, through the dispatcher that deck-ipc and the
// app use): 200 skills and 200 rules into Codex, Claude Code, Cursor and
// `.agents`, which makes 800 links, 200 folder copies, 3 rules blocks and
// 1 managed-copy record. Timed from empty tool folders (fresh), then again
// with nothing changed (no-change), against a floor built in the same run:
// the same links, copies and files made with plain system calls. The fresh
// round repeated in one process finds every rule file and SKILL.md in the
// read cache, which the floor reads each turn; so it is also timed cold: in
// a process of its own, as the first Apply after the app starts, with its
// own ratio to the floor. The same with 1,600 skills shows the round stays
// linear. Also inspection of 1,000 and 2,000 items in five tools. Prints
// medians and ratios; exits 1 when a round's ratio misses its target.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "figures.hpp"
#include "api/api_projection.hpp"
#include "api/api_scan.hpp"
#include "app/app_context.hpp"
#include "commands/commands.hpp"
#include "commands/dispatch.hpp"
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

// A HOME of its own for each scenario, so that nothing real is touched;
// a cold round's process takes over its parent's, which stays its owner's.
struct Home {
    fs::path dir;
    bool owned = true;
    explicit Home(const char* name) {
        std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        dir = ::mkdtemp(tmpl.data());
    }
    explicit Home(fs::path existing) : dir(std::move(existing)), owned(false) {}
    void enter() const { ::setenv("HOME", dir.c_str(), 1); }
    ~Home() {
        std::error_code ec;
        if (owned) fs::remove_all(dir, ec);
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

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the whole process (every thread), in milliseconds: the
// handlers run on the pool's threads. On a busy machine it is the steadier
// figure.
using vdeck_bench::process_cpu_ms;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- the round through the commands -----------------------------------------

constexpr std::initializer_list<core::ToolId> round_tools{core::ToolId::Codex, core::ToolId::Claude,
                                                          core::ToolId::Cursor, core::ToolId::Openstandard};

// The reply as the UI gets it, as text.
std::string call_text(velmont_deck::dispatch::Dispatcher& d, const std::string& cmd, core::json::Value args) {
    std::promise<velmont_deck::dispatch::Reply> answer;
    auto reply = answer.get_future();
    d.dispatch({cmd, std::move(args), "main", {}}, [&](velmont_deck::dispatch::Reply r) { answer.set_value(std::move(r)); });
    auto r = reply.get();
    if (!r.ok) {
        std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), r.json.c_str());
        std::exit(1);
    }
    return std::move(r.json);
}

// The reply read back, for a result the round passes on: in the app the
// bridge reads the same text when the UI hands it to the next command.
core::json::Value call(velmont_deck::dispatch::Dispatcher& d, const std::string& cmd, core::json::Value args) {
    std::string text = call_text(d, cmd, std::move(args));
    auto v = core::json::parse(text);
    if (!v) {
        std::fprintf(stderr, "%s answered what is not JSON: %s\n", cmd.c_str(), text.c_str());
        std::exit(1);
    }
    return std::move(*v);
}

// One library, its settings, and the app that answers the commands, in a
// HOME of its own.
struct RoundFixture {
    Home home;
    int skills;
    int rules;
    core::Settings settings;
    std::vector<core::CapabilityItem> items;
    // Each tool's arguments of cmd_plan and cmd_sync_rules, as a request
    // arrives: every call gets its own copy.
    struct ToolRequests {
        core::json::Value plan, rules;
    };
    std::vector<ToolRequests> requests;
    std::unique_ptr<velmont_deck::AppContext> app;
    std::unique_ptr<velmont_deck::dispatch::Dispatcher> dispatcher;

    RoundFixture(const char* name, int skill_count, int rule_count)
        : home(name), skills(skill_count), rules(rule_count) {
        // The settings' folders come from HOME, so it is entered first.
        home.enter();
        settings = settings_with(round_tools);
        make_library(home.dir / ".velmont", skills, rules);
        (void)settings.save();
        prepare();
    }
    // The library of a fixture made by another process, in its HOME.
    explicit RoundFixture(const fs::path& existing) : home(existing), skills(0), rules(0) {
        home.enter();
        settings = settings_with(round_tools);
        prepare();
    }

    // The requests of the round and the app that answers them, as the UI
    // has them once it has scanned the library.
    void prepare() {
        items = core::api::scan(settings).items;
        const core::json::Value items_json = core::json::to_value(items);
        core::json::Value desired_json = core::json::Value::object();
        for (const auto& item : items) desired_json.push(item.id, true);
        for (core::ToolId tool : round_tools) {
            core::json::Value input = core::json::Value::object();
            input.push("toolId", core::wire_name(tool));
            input.push("items", items_json);
            input.push("desiredEnabledByItemId", desired_json);
            ToolRequests r{core::json::Value::object(), core::json::Value::object()};
            r.plan.push("input", input);
            r.rules.push("input", std::move(input));
            requests.push_back(std::move(r));
        }
        app = std::make_unique<velmont_deck::AppContext>(std::make_unique<velmont_deck::platform::HeadlessPlatform>());
        dispatcher = std::make_unique<velmont_deck::dispatch::Dispatcher>(*app, velmont_deck::commands::all());
    }

    // One fresh round in a process of its own (this program, started with
    // --cold-round and this HOME), which answers its time and CPU time.
    std::pair<double, double> cold_round() const {
        int out[2];
        if (::pipe(out) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string flag = "--cold-round";
        std::string dir = home.dir.string();
        char* argv[] = {self.data(), flag.data(), dir.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) std::exit(1);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string answer;
        char buf[256];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        double ms = 0, cpu = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(answer.c_str(), "%lf %lf", &ms, &cpu) != 2) {
            std::fprintf(stderr, "the cold round did not run\n");
            std::exit(1);
        }
        return {ms, cpu};
    }

    void clear_tool_folders() const {
        for (const char* d : {".codex", ".claude", ".cursor", ".agents"}) fs::remove_all(home.dir / d);
    }

    // Plan, apply and rules for each tool, as the Manager's Apply sends
    // them. Returns the number of planned operations.
    std::size_t round() {
        std::size_t acted = 0;
        for (const ToolRequests& tool : requests) {
            core::json::Value ops = call(*dispatcher, "cmd_plan", tool.plan);
            // As the Manager does, an empty plan is not applied.
            if (!ops.as_array().empty()) {
                acted += ops.as_array().size();
                core::json::Value apply_args = core::json::Value::object();
                apply_args.push("operations", std::move(ops));
                core::json::Value result = call(*dispatcher, "cmd_apply", std::move(apply_args));
                if (!result.find("errors")->as_array().empty()) {
                    std::fprintf(stderr, "apply reported errors\n");
                    std::exit(1);
                }
            }
            benchmark::DoNotOptimize(call_text(*dispatcher, "cmd_sync_rules", tool.rules));
        }
        return acted;
    }

    // The same links, copies and files with plain calls: symlink(2) per
    // link, a folder and a read and write of SKILL.md per copy, each rule
    // read once into the three instruction files, and the record with the
    // copies' hashes. Returns the part of its time spent flushing.
    double floor() const {
        double synced_ms = 0;
        const fs::path& h = home.dir;
        auto slurp = [](const fs::path& p) {
            std::string out;
            int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return out;
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            return out;
        };
        // The instruction files and the record are flushed to disk, file
        // and folder, as the round's atomic writes must be: the same files,
        // as durable. Links and copies are not, in either.
        auto spill = [&synced_ms](const fs::path& p, const std::string& bytes, bool durable = false) {
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return;
            (void)!::write(fd, bytes.data(), bytes.size());
            if (durable) {
                auto start = std::chrono::steady_clock::now();
                ::fsync(fd);
                int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ::fsync(dir);
                ::close(dir);
                synced_ms += ms_since(start);
            }
            ::close(fd);
        };
        auto hex_sha256 = [](const std::string& bytes) {
            unsigned char digest[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            char out[2 * sizeof digest + 1];
            for (std::size_t i = 0; i < sizeof digest; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
            return std::string(out, 2 * sizeof digest);
        };
        const fs::path claude_skills = h / ".claude/skills";
        std::string rules_text = "<!-- velmont-deck:start -->\n## Velmont Deck Managed Rules\n\n";
        std::string record = "{\n  \"version\": 1,\n  \"entries\": {\n";
        for (const auto& item : items) {
            const fs::path& src = item.source_path;
            if (item.kind == core::CapabilityKind::Skill) {
                const fs::path& rel = item.relative_path;
                for (const fs::path& t : {h / ".codex/skills" / rel, h / ".cursor/skills" / rel, h / ".agents/skills" / rel}) {
                    if (::symlink(src.c_str(), t.c_str()) != 0) {
                        fs::create_directories(t.parent_path());
                        (void)!::symlink(src.c_str(), t.c_str());
                    }
                }
                fs::path copy = claude_skills / rel.filename();
                if (::mkdir(copy.c_str(), 0777) != 0) fs::create_directories(copy);
                std::string bytes = slurp(src / "SKILL.md");
                spill(copy / "SKILL.md", bytes);
                record += "    \"" + rel.filename().string() + "\": {\n      \"itemId\": \"" + item.id +
                          "\",\n      \"sourcePath\": \"" + src.string() + "\",\n      \"sourceHash\": \"" +
                          hex_sha256(bytes) + "\"\n    },\n";
            } else if (item.kind == core::CapabilityKind::Rule) {
                rules_text += "### " + item.relative_path.string() + "\n\nSource: `" + src.string() + "`\n\n" +
                              slurp(src) + "\n\n";
                fs::path t = h / ".cursor/rules" / item.relative_path;
                if (::symlink(src.c_str(), t.c_str()) != 0) {
                    fs::create_directories(t.parent_path());
                    (void)!::symlink(src.c_str(), t.c_str());
                }
            }
        }
        rules_text += "<!-- velmont-deck:end -->\n";
        record += "  }\n}\n";
        spill(h / ".codex/AGENTS.md", rules_text, true);
        spill(h / ".claude/CLAUDE.md", rules_text, true);
        spill(h / ".agents/AGENTS.md", rules_text, true);
        spill(claude_skills / ".velmont-deck-managed.json", record, true);
        return synced_ms;
    }
};

struct RoundFigures {
    double fresh_ms = 0, cold_ms = 0, no_change_ms = 0, floor_ms = 0, floor_sync_ms = 0;
    double fresh_cpu_ms = 0, cold_cpu_ms = 0, no_change_cpu_ms = 0, floor_cpu_ms = 0;
    std::size_t operations = 0;
};

// The cold round, the fresh round, the no-change round after it and the
// floor, timed in turns from emptied tool folders, so that whatever else
// the machine does falls on all of them alike; each figure is the median of
// its turns.
RoundFigures time_rounds(RoundFixture& f, int turns) {
    f.home.enter();
    RoundFigures out;
    std::vector<double> fresh, cold, no_change, floor, floor_sync, fresh_cpu, cold_cpu, no_change_cpu, floor_cpu;
    // One untimed turn each warms the caches the timed turns rely on.
    for (int turn = -1; turn < turns; ++turn) {
        f.clear_tool_folders();
        const auto [cold_turn, cold_turn_cpu] = f.cold_round();
        f.clear_tool_folders();
        double cpu = process_cpu_ms();
        auto start = std::chrono::steady_clock::now();
        std::size_t acted = f.round();
        const double a = ms_since(start), a_cpu = process_cpu_ms() - cpu;
        cpu = process_cpu_ms();
        start = std::chrono::steady_clock::now();
        if (f.round() != 0) {
            std::fprintf(stderr, "a round after a fresh one planned operations\n");
            std::exit(1);
        }
        const double b = ms_since(start), b_cpu = process_cpu_ms() - cpu;
        f.clear_tool_folders();
        cpu = process_cpu_ms();
        start = std::chrono::steady_clock::now();
        const double synced = f.floor();
        const double c = ms_since(start), c_cpu = process_cpu_ms() - cpu;
        if (turn < 0) {
            out.operations = acted;
            continue;
        }
        fresh.push_back(a);
        cold.push_back(cold_turn);
        cold_cpu.push_back(cold_turn_cpu);
        no_change.push_back(b);
        floor.push_back(c);
        floor_sync.push_back(synced);
        fresh_cpu.push_back(a_cpu);
        no_change_cpu.push_back(b_cpu);
        floor_cpu.push_back(c_cpu);
    }
    out.fresh_ms = median(fresh);
    out.cold_ms = median(cold);
    out.cold_cpu_ms = median(cold_cpu);
    out.no_change_ms = median(no_change);
    out.floor_ms = median(floor);
    out.floor_sync_ms = median(floor_sync);
    out.fresh_cpu_ms = median(fresh_cpu);
    out.no_change_cpu_ms = median(no_change_cpu);
    out.floor_cpu_ms = median(floor_cpu);
    return out;
}

RoundFigures round_200, round_1600;

void BM_Round(benchmark::State& state) {
    RoundFixture f("vdeck-projection-round", 200, 200);
    for (auto _ : state) round_200 = time_rounds(f, 11);
    if (round_200.operations != 1000) state.SkipWithError("the round did not plan 1,000 operations");
    state.counters["fresh_ms"] = round_200.fresh_ms;
    state.counters["cold_ms"] = round_200.cold_ms;
    state.counters["no_change_ms"] = round_200.no_change_ms;
    state.counters["floor_ms"] = round_200.floor_ms;
}

void BM_Round1600Skills(benchmark::State& state) {
    RoundFixture f("vdeck-projection-round-1600", 1600, 200);
    for (auto _ : state) round_1600 = time_rounds(f, 5);
    state.counters["fresh_ms"] = round_1600.fresh_ms;
    state.counters["cold_ms"] = round_1600.cold_ms;
    state.counters["floor_ms"] = round_1600.floor_ms;
}

// --- inspection growth ------------------------------------------------------

constexpr std::initializer_list<core::ToolId> inspect_tools{core::ToolId::Codex, core::ToolId::Cursor,
                                                            core::ToolId::Claude, core::ToolId::Copilot,
                                                            core::ToolId::Kiro};

double inspect_1k_ms = 0, inspect_2k_ms = 0;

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
    return ms_since(start);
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

BENCHMARK(BM_Round)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Round1600Skills)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InspectGrowth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr double fresh_target = 2.0;
constexpr double no_change_target = 0.3;
bool missed = false;

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto judge = [](double ratio, double target) {
            if (ratio > target) missed = true;
            return ratio <= target ? "within" : "MISSED";
        };
        if (round_200.floor_ms > 0) {
            const RoundFigures& r = round_200;
            const double fresh = r.fresh_ms / r.floor_ms, again = r.no_change_ms / r.fresh_ms;
            std::printf("200 skills + 200 rules: fresh round %.1f ms, floor %.1f ms, ratio %.2fx (target: at most "
                        "%.1fx, %s)\n",
                        r.fresh_ms, r.floor_ms, fresh, fresh_target, judge(fresh, fresh_target));
            std::printf("cold round (its own process, as the first Apply after start) %.1f ms, ratio %.2fx to the "
                        "floor\n",
                        r.cold_ms, r.cold_ms / r.floor_ms);
            std::printf("no-change round %.1f ms, %.2fx of a fresh round (target: at most %.1fx, %s)\n", r.no_change_ms,
                        again, no_change_target, judge(again, no_change_target));
            std::printf("of the floor, %.1f ms flush the three instruction files and the record; without it the "
                        "fresh round is %.2fx\n",
                        r.floor_sync_ms, r.fresh_ms / (r.floor_ms - r.floor_sync_ms));
            std::printf("CPU of all threads: fresh %.1f ms, cold %.1f ms, no-change %.1f ms, floor %.1f ms; ratios "
                        "%.2fx, %.2fx (cold to the floor) and %.2fx\n",
                        r.fresh_cpu_ms, r.cold_cpu_ms, r.no_change_cpu_ms, r.floor_cpu_ms,
                        r.fresh_cpu_ms / r.floor_cpu_ms, r.cold_cpu_ms / r.floor_cpu_ms,
                        r.no_change_cpu_ms / r.fresh_cpu_ms);
        }
        if (round_1600.floor_ms > 0) {
            const RoundFigures& r = round_1600;
            const double fresh = r.fresh_ms / r.floor_ms;
            std::printf("1,600 skills + 200 rules: fresh round %.1f ms, floor %.1f ms, ratio %.2fx (target: at most "
                        "%.1fx, %s); cold %.1f ms, ratio %.2fx; no-change %.1f ms",
                        r.fresh_ms, r.floor_ms, fresh, fresh_target, judge(fresh, fresh_target), r.cold_ms,
                        r.cold_ms / r.floor_ms, r.no_change_ms);
            if (round_200.fresh_ms > 0)
                std::printf("; growth from 200 skills: round %.2fx, floor %.2fx", r.fresh_ms / round_200.fresh_ms,
                            r.floor_ms / round_200.floor_ms);
            std::printf("\n");
        }
        if (inspect_1k_ms > 0 && inspect_2k_ms > 0)
            std::printf("inspect 1,000 x 5 tools %.1f ms, 2,000 x 5 tools %.1f ms, ratio %.2fx (target: at most 2.2x)\n",
                        inspect_1k_ms, inspect_2k_ms, inspect_2k_ms / inspect_1k_ms);
    }
};

}  // namespace

// The process of a cold round: one fresh round in the HOME it is given,
// its time and CPU time on standard output.
int cold_round_main(const fs::path& home) {
    RoundFixture f(home);
    const double cpu = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    f.round();
    std::printf("%f %f\n", ms_since(start), process_cpu_ms() - cpu);
    return 0;
}

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    if (argc == 3 && std::string_view(argv[1]) == "--cold-round") return cold_round_main(argv[2]);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return missed ? 1 : 0;
}
