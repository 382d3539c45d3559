// The library scan against a plain recursive walk over the same generated
// library that opens the same marker files and, as the scan, takes the
// entries' types from the listing. Prints both and their ratio; the target
// is at most 3x.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/api_scan.hpp"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// 5,000 skills in nested groups, 500 hooks, 500 rules, 200 agents and 200
// commands, in a temporary HOME so that nothing real is read.
const fs::path& library() {
    static const fs::path root = [] {
        std::string tmpl = (fs::temp_directory_path() / "vdeck-scan-bench-XXXXXX").string();
        fs::path home = ::mkdtemp(tmpl.data());
        ::setenv("HOME", home.c_str(), 1);
        fs::path lib = home / "library";
        for (int g = 0; g < 50; ++g)
            for (int s = 0; s < 10; ++s)
                for (int k = 0; k < 10; ++k) {
                    fs::path skill = lib / "skills" / ("group-" + std::to_string(g)) / ("set-" + std::to_string(s)) /
                                     ("skill-" + std::to_string(k));
                    put(skill / "SKILL.md", "---\nname: skill\n---\nBody.\n");
                    if (k == 0) put(skill / "scripts/run.sh", "#!/bin/sh\n");
                }
        for (int i = 0; i < 500; ++i)
            put(lib / "hooks" / ("hook-" + std::to_string(i)) / "hook.json",
                "{\"id\": \"hook-" + std::to_string(i) +
                    "\", \"name\": \"Hook\", \"events\": [{\"name\": \"PreToolUse\", \"matcher\": \"Bash\"}], "
                    "\"command\": \"${HOOK_DIR}/run.sh\", \"timeout\": 30}");
        for (int i = 0; i < 500; ++i)
            put(lib / "rules" / ("area-" + std::to_string(i % 10)) / ("rule-" + std::to_string(i) + ".md"), "Rule.\n");
        for (int i = 0; i < 200; ++i) put(lib / "agents" / ("agent-" + std::to_string(i) + ".md"), "Agent.\n");
        for (int i = 0; i < 200; ++i) put(lib / "commands" / ("command-" + std::to_string(i) + ".md"), "Command.\n");
        return lib;
    }();
    return root;
}

// Reads what the marker names, as a scan must at least do.
void open_marker(const std::string& path, long& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += n;
    ::close(fd);
}

// Lists every folder, takes each entry's type from the listing as the scan
// does (a stat only for links and entries of no reported type), and opens
// the marker file of every folder in the marker kinds.
void plain_walk(const std::string& dir, const char* marker, long& entries, long& bytes) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        std::string path = dir + "/" + e->d_name;
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;
            folder = S_ISDIR(st.st_mode);
        }
        ++entries;
        if (folder) {
            if (marker) open_marker(path + "/" + marker, bytes);
            plain_walk(path, marker, entries, bytes);
        }
    }
    ::closedir(d);
}

double scan_ms = 0, walk_ms = 0;

void BM_ApiScan(benchmark::State& state) {
    velmont_core::Settings settings = velmont_core::Settings::defaults();
    settings.sources = {velmont_core::SourceConfig{"", "Library", library()}};
    std::size_t items = 0;
    for (auto _ : state) {
        auto result = velmont_core::api::scan(settings);
        items = result.items.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["items"] = static_cast<double>(items);
}

void BM_PlainWalk(benchmark::State& state) {
    const std::string lib = library().string();
    const std::pair<const char*, const char*> kinds[] = {{"skills", "SKILL.md"}, {"agents", nullptr},
                                                         {"rules", nullptr},     {"hooks", "hook.json"},
                                                         {"commands", nullptr},  {"mcp", "mcp.json"}};
    long entries = 0;
    for (auto _ : state) {
        entries = 0;
        long bytes = 0;
        for (const auto& [folder, marker] : kinds) plain_walk(lib + "/" + folder, marker, entries, bytes);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["entries"] = static_cast<double>(entries);
}

BENCHMARK(BM_ApiScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            double t = r.GetAdjustedRealTime();
            if (r.benchmark_name().find("ApiScan") != std::string::npos) scan_ms = t;
            else walk_ms = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (scan_ms > 0 && walk_ms > 0)
            std::printf("api::scan %.2f ms, plain walk %.2f ms, ratio %.2fx (target: at most 3x)\n", scan_ms, walk_ms,
                        scan_ms / walk_ms);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(library().parent_path(), ec);
    return 0;
}
