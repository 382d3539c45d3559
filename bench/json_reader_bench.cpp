// The strict reader against nlohmann::json::parse on the same 5 MB document.
// Prints the ratio of their mean times; the target is at most 2x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/parse.hpp"

namespace {

// A document shaped like the program's own: arrays of records with short
// texts, paths, numbers, booleans and nested lists.
const std::string& document() {
    static const std::string doc = [] {
        std::mt19937 rng(42);
        std::string s = "{\"items\": [";
        for (int i = 0; s.size() < 5 * 1024 * 1024; ++i) {
            if (i) s += ",";
            s += "{\"id\": \"skill:group-" + std::to_string(i % 97) + "/item-" + std::to_string(i) +
                 "\", \"kind\": \"skill\", \"name\": \"item " + std::to_string(rng() % 100000) +
                 "\", \"sourcePath\": \"/home/user/.velmont/skills/group/item-" + std::to_string(i) +
                 "\", \"valid\": " + (i % 3 ? "true" : "false") + ", \"count\": " + std::to_string(rng() % 1000000) +
                 ", \"ratio\": " + std::to_string((rng() % 10000) / 100.0) +
                 ", \"validationErrors\": [\"a\\\"quoted\\\" \\u00e9 text\", \"second\"], \"source\": {\"relHome\": "
                 "\"~/.velmont\", \"folder\": \".velmont\"}}";
        }
        s += "]}";
        return s;
    }();
    return doc;
}

void BM_StrictReader(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = velmont_core::json::parse(doc);
        if (!v) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Nlohmann(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond);

// Records each run's mean time so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            double t = r.GetAdjustedRealTime();
            if (r.benchmark_name().find("StrictReader") != std::string::npos) strict_ = t;
            else nlohmann_ = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (strict_ > 0 && nlohmann_ > 0)
            std::printf("strict reader / nlohmann::json::parse = %.2fx (target: at most 2x)\n", strict_ / nlohmann_);
    }

private:
    double strict_ = 0, nlohmann_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
