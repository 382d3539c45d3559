// The watcher over a library of 2,000 files in 400 skill folders, every
// skill on in Claude Code (managed copies) and Cursor (links): a burst of
// 5,000 file writes must give one round, and the time from the last write to
// the end of that round (its last refresh event) must stay under 400 ms plus
// three no-change reconciles measured in the same run. Also compares the
// watcher's inotify watches with the folders of the watched tree. Prints the
// figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "api/api.hpp"
#include "api/reconcile.hpp"
#include "app/app_context.hpp"
#include "platform/headless/headless_platform.hpp"
#include "projection/applier.hpp"
#include "settings/settings.hpp"
#include "watcher/watcher.hpp"

namespace fs = std::filesystem;
namespace core = velmont_core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int groups = 20, skills_per_group = 20, files_per_skill = 5, burst_writes = 5000;

struct Library {
    fs::path root;
    std::vector<fs::path> files;
    core::Settings settings;
};

// In a temporary HOME so that nothing real is read or written.
const Library& library() {
    static const Library lib = [] {
        std::string tmpl = (fs::temp_directory_path() / "vdeck-watcher-bench-XXXXXX").string();
        fs::path home = ::mkdtemp(tmpl.data());
        ::setenv("HOME", home.c_str(), 1);
        Library l;
        l.root = home / "library";
        for (int g = 0; g < groups; ++g)
            for (int s = 0; s < skills_per_group; ++s) {
                fs::path dir = l.root / "skills" / ("group-" + std::to_string(g)) / ("skill-" + std::to_string(s));
                fs::create_directories(dir);
                for (int f = 0; f < files_per_skill; ++f) {
                    fs::path file = dir / (f == 0 ? std::string("SKILL.md") : "notes-" + std::to_string(f) + ".md");
                    std::ofstream(file, std::ios::binary) << "Body of " << file.filename().string() << "\n";
                    l.files.push_back(file);
                }
            }
        l.settings = core::Settings::defaults();
        l.settings.usage_tracing.enabled = false;
        for (core::ToolId t : core::all_tools) l.settings.tools.get(t).enabled = false;
        l.settings.tools.get(core::ToolId::Claude).enabled = true;
        l.settings.tools.get(core::ToolId::Cursor).enabled = true;
        l.settings.sources = {core::SourceConfig{"", "Library", l.root}};
        (void)l.settings.save();
        auto scan = core::api::scan(l.settings);
        core::planner::DesiredMap all;
        for (const auto& item : scan.items) all[item.id] = true;
        for (core::ToolId t : {core::ToolId::Claude, core::ToolId::Cursor})
            (void)core::applier::apply(core::api::plan(scan.items, l.settings, t, all, false));
        return l;
    }();
    return lib;
}

// The same bytes written back: every write is an inotify event, and the round
// it causes has nothing to change, like the reconcile it is measured against.
void rewrite(const fs::path& file) {
    std::string body = "Body of " + file.filename().string() + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, body.data(), body.size());
    ::close(fd);
}

int worst_rounds_per_burst = 0;
std::size_t watches = 0, folders = 0;

void BM_NoChangeReconcile(benchmark::State& state) {
    const Library& lib = library();
    auto scan = core::api::scan(lib.settings);
    core::reconcile::KnownIds known;
    for (const auto& item : scan.items) known.insert(item.id);
    for (auto _ : state) benchmark::DoNotOptimize(core::reconcile::reconcile_all(scan.items, lib.settings, known));
}

// Counts the refresh events' last one, the end of a round.
struct RoundClock {
    std::mutex mu;
    std::condition_variable cv;
    int rounds = 0;
    Clock::time_point last_end;

    void on_line(const std::string& line) {
        if (line.find("\"skills-favorites-changed\"") == std::string::npos) return;
        std::lock_guard lock(mu);
        ++rounds;
        last_end = Clock::now();
        cv.notify_all();
    }
};

void BM_BurstRound(benchmark::State& state) {
    const Library& lib = library();
    auto clock = std::make_shared<RoundClock>();
    velmont_deck::AppContext app(std::make_unique<velmont_deck::platform::HeadlessPlatform>(
        [clock](const std::string& line) { clock->on_line(line); }));
    if (auto started = app.watcher().start(app.platform()); !started) {
        state.SkipWithError(started.error().c_str());
        return;
    }
    watches = app.watcher().watch_count();
    folders = 1;
    for (auto it = fs::recursive_directory_iterator(lib.root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && !it->is_symlink()) ++folders;

    for (auto _ : state) {
        int before;
        {
            std::lock_guard lock(clock->mu);
            before = clock->rounds;
        }
        for (int i = 0; i < burst_writes; ++i) rewrite(lib.files[static_cast<std::size_t>(i) % lib.files.size()]);
        Clock::time_point last_write = Clock::now();
        std::unique_lock lock(clock->mu);
        if (!clock->cv.wait_for(lock, 30s, [&] { return clock->rounds > before; })) {
            state.SkipWithError("no round after the burst");
            return;
        }
        double ms = std::chrono::duration<double, std::milli>(clock->last_end - last_write).count();
        state.SetIterationTime(ms / 1000);
        // Long enough for a second round to show.
        clock->cv.wait_for(lock, 1500ms, [&] { return clock->rounds > before + 1; });
        worst_rounds_per_burst = std::max(worst_rounds_per_burst, clock->rounds - before);
    }
    app.watcher().shutdown();
}

BENCHMARK(BM_NoChangeReconcile)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurstRound)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

void print_figures(const vdeck_bench::Figures& f) {
    const double reconcile_ms = f.time_of("NoChangeReconcile"), latency_ms = f.time_of("BurstRound");
    const double budget = 400 + 3 * reconcile_ms;
    std::printf("library: %zu files, %d skill folders; watched tree: %zu folders, %zu inotify watches (%s)\n",
                library().files.size(), groups * skills_per_group, folders, watches,
                watches == folders ? "equal" : "NOT equal");
    std::printf("burst of %d writes: at most %d round(s) per burst (target: 1)\n", burst_writes, worst_rounds_per_burst);
    std::printf("last write to end of round %.1f ms; no-change reconcile %.1f ms; "
                "budget 400 ms + 3x = %.1f ms (%s)\n",
                latency_ms, reconcile_ms, budget, latency_ms < budget ? "within" : "OVER");
}

}  // namespace

int main(int argc, char** argv) { return vdeck_bench::run_with_figures(argc, argv, print_figures); }
