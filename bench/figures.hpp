#pragma once
// What most benchmarks here share: run every benchmark with the console's
// report, then print the figures and ratios made from their times.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vdeck_bench {

// The CPU time, user and system, of every thread of this process so far.
inline double process_cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Each benchmark's adjusted real time (in its own unit), by name.
class Figures {
public:
    // The time of the first benchmark whose name holds `part`; 0 when none ran.
    double time_of(std::string_view part) const {
        for (const auto& [name, time] : times_)
            if (name.find(part) != std::string::npos) return time;
        return 0;
    }
    void set(std::string name, double time) { times_[std::move(name)] = time; }

private:
    std::map<std::string, double> times_;
};

// Runs the benchmarks the command line selects, then `print`; returns
// main's exit code.
inline int run_with_figures(int argc, char** argv, const std::function<void(const Figures&)>& print) {
    class Reporter : public benchmark::ConsoleReporter {
    public:
        explicit Reporter(const std::function<void(const Figures&)>& print) : print_(print) {}
        void ReportRuns(const std::vector<Run>& runs) override {
            for (const auto& r : runs)
                if (r.run_type == Run::RT_Iteration) figures_.set(r.benchmark_name(), r.GetAdjustedRealTime());
            ConsoleReporter::ReportRuns(runs);
        }
        void Finalize() override {
            ConsoleReporter::Finalize();
            print_(figures_);
        }

    private:
        const std::function<void(const Figures&)>& print_;
        Figures figures_;
    };
    benchmark::Initialize(&argc, argv);
    Reporter reporter(print);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vdeck_bench
