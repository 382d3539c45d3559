// The streamed installer over a child that writes 64 MiB of 100-byte lines,
// and over one that writes 64 MiB without a line break: every line (cut at
// 64 KiB) reaches the channel and the output is never gathered in memory
// (the process's peak resident size may grow by at most 16 MiB while 64 MiB
// pass through). Also prints the run's time against the same child writing
// into the null device, measured in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "figures.hpp"
#include "app/app_context.hpp"
#include "base/child_process.hpp"
#include "ipc/channel.hpp"
#include "install/installer.hpp"
#include "platform/headless/headless_platform.hpp"

namespace {

namespace core = velmont_core;
using core::child_process::Command;
using core::child_process::Stdio;

constexpr long output_bytes = 64L << 20;
constexpr long line_bytes = 100;

// Counts what the installer sends instead of keeping it.
class CountingPlatform : public velmont_deck::platform::HeadlessPlatform {
public:
    velmont_deck::platform::Status send_channel(std::string_view, uint32_t, std::string_view message) override {
        ++messages;
        bytes += static_cast<long>(message.size());
        return {};
    }
    std::atomic<long> messages{0};
    std::atomic<long> bytes{0};
};

Command writer(Stdio out, bool line_breaks = true) {
    Command c("/bin/sh");
    const std::string bytes = " | head -c " + std::to_string(output_bytes);
    c.arg("-c").arg(line_breaks ? "yes \"$(printf '%099d' 0)\"" + bytes : "tr '\\0' a < /dev/zero" + bytes);
    c.stdin_to(Stdio::Null).stdout_to(out).stderr_to(Stdio::Null);
    return c;
}

// Peak resident size of this process so far, in KiB.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// What the streamed runs of one kind saw.
struct Streamed {
    long lines = 0, peak_growth_kib = 0;
};
Streamed with_line_breaks, without_line_breaks;

void BM_ChildIntoNullDevice(benchmark::State& state) {
    for (auto _ : state) {
        auto ran = core::child_process::run(writer(Stdio::Null));
        if (!ran || !*ran) state.SkipWithError("the writer did not run");
    }
}

void streamed_runs(benchmark::State& state, bool line_breaks, Streamed& seen) {
    auto platform = std::make_unique<CountingPlatform>();
    CountingPlatform& counter = *platform;
    velmont_deck::AppContext app(std::move(platform));
    velmont_deck::Channel channel(counter, "main", 1);
    long before = peak_kib();
    for (auto _ : state) {
        counter.messages = 0;
        auto outcome = velmont_deck::install_window::run_skill_stream(writer(Stdio::Pipe, line_breaks),
                                                                      app.install_state(), channel);
        if (!outcome || !outcome->ok) state.SkipWithError("the streamed run failed");
        seen.lines = counter.messages;
    }
    seen.peak_growth_kib = peak_kib() - before;
}

void BM_StreamedLines(benchmark::State& state) { streamed_runs(state, true, with_line_breaks); }
void BM_StreamedUnbrokenOutput(benchmark::State& state) { streamed_runs(state, false, without_line_breaks); }

BENCHMARK(BM_ChildIntoNullDevice)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamedLines)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamedUnbrokenOutput)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_figures(const vdeck_bench::Figures& f) {
    const double baseline_ms = f.time_of("NullDevice"), streamed_ms = f.time_of("StreamedLines");
    const double ratio = baseline_ms > 0 ? streamed_ms / baseline_ms : 0;
    // The last line is cut short by the byte count and still a line.
    const bool every_line = with_line_breaks.lines == (output_bytes + line_bytes - 1) / line_bytes;
    const long cut = static_cast<long>(velmont_deck::install_window::max_line_bytes);
    const bool every_cut = without_line_breaks.lines == output_bytes / cut;
    auto target = [](const Streamed& s) { return s.peak_growth_kib <= 16 * 1024 ? "met" : "NOT met"; };
    std::printf("%ld MiB in %ld-byte lines: %ld lines on the channel (%s)\n", output_bytes >> 20, line_bytes,
                with_line_breaks.lines, every_line ? "every line" : "LINES MISSING");
    std::printf("streamed run %.1f ms, into the null device %.1f ms: %.2fx\n", streamed_ms, baseline_ms, ratio);
    std::printf("peak resident size grew by %.1f MiB while %ld MiB passed (target: at most 16 MiB, %s)\n",
                with_line_breaks.peak_growth_kib / 1024.0, output_bytes >> 20, target(with_line_breaks));
    std::printf("%ld MiB without a line break: %ld lines of at most 64 KiB (%s); peak resident size grew by %.1f MiB "
                "(target: at most 16 MiB, %s)\n",
                output_bytes >> 20, without_line_breaks.lines, every_cut ? "every cut" : "CUTS MISSING",
                without_line_breaks.peak_growth_kib / 1024.0, target(without_line_breaks));
}

}  // namespace

int main(int argc, char** argv) { return vdeck_bench::run_with_figures(argc, argv, print_figures); }
