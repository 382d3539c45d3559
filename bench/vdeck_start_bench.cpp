// How fast `vdeck` answers from a cold process: `vdeck version` against a
// hello-world binary built in the same run, and `vdeck agents list` over
// 20 suites of the same 50 skills (two files each) against `vdeck version`.
// The three run in interleaved turns, each run a new process, the order
// rotated from turn to turn, so that a change in the machine's load reaches
// all three alike; each figure is the median of its runs. The targets:
// `version` within 2x of hello-world, and `agents list`, which lists each
// skill folder and reads each file once for all 20 suites, within 3x of
// `version`. Exits 1 when a figure misses its target. Beside each wall
// time, the median CPU time (user and system) of the process itself, which
// the machine's other work changes less.
//
// Usage: vdeck_start_bench [path of a vdeck to measure instead of the built one]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int turns = 400;
constexpr int suites = 20;
constexpr int capabilities = 50;
constexpr double version_target = 2.0;
constexpr double agents_target = 3.0;

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A library of 50 skills of two files and a suites file of 20 suites
// naming all of them.
void make_home(const fs::path& home) {
    std::string refs;
    for (int c = 0; c < capabilities; ++c) {
        const std::string name = "skill-" + std::to_string(c);
        write_file(home / ".velmont/skills" / name / "SKILL.md",
                   "---\nname: " + name + "\ndescription: Skill number " + std::to_string(c) + "\n---\nBody.\n");
        write_file(home / ".velmont/skills" / name / "reference.md", "Details of skill " + std::to_string(c) + ".\n");
        refs += (c ? "," : "") + std::string("\"skill:") + name + "\"";
    }
    std::string file = "{\"version\":1,\"suites\":[";
    for (int s = 0; s < suites; ++s) {
        file += (s ? "," : "") + std::string("{\"id\":\"suite-") + std::to_string(s) + "\",\"name\":\"Suite " +
                std::to_string(s) + "\",\"capabilities\":[" + refs +
                "],\"agent\":{\"emoji\":null,\"instructions\":\"Go.\",\"requiredClis\":[\"gh\"]},"
                "\"createdAt\":\"2026-01-01T00:00:00Z\",\"updatedAt\":\"2026-01-01T00:00:00Z\"}";
    }
    write_file(home / ".velmont-suites.json", file + "]}");
}

// One command line, ready to spawn.
class Command {
public:
    explicit Command(std::vector<std::string> words) : words_(std::move(words)) {
        for (auto& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }

    // One run, its output discarded; exits on a failed run.
    void run(const posix_spawn_file_actions_t& actions) {
        const auto start = Clock::now();
        pid_t pid = 0;
        int status = 0;
        rusage used{};
        if (posix_spawn(&pid, argv_[0], &actions, nullptr, argv_.data(), environ) != 0 ||
            ::wait4(pid, &status, 0, &used) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s did not run cleanly\n", argv_[0]);
            std::exit(1);
        }
        wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        cpu.push_back(seconds(used.ru_utime) + seconds(used.ru_stime));
    }

    std::vector<double> wall;  // seconds
    std::vector<double> cpu;

private:
    static double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

double median(std::vector<double> times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string vdeck = argc > 1 ? argv[1] : VDECK_BIN;
    std::string home = (fs::temp_directory_path() / "vdeck-start-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    make_home(home);

    std::array<Command, 3> commands{Command({HELLO_WORLD_BIN}), Command({vdeck, "version"}),
                                    Command({vdeck, "agents", "list"})};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (int turn = 0; turn < turns; ++turn)
        for (std::size_t i = 0; i < commands.size(); ++i) commands[(i + static_cast<std::size_t>(turn)) % commands.size()].run(actions);
    posix_spawn_file_actions_destroy(&actions);

    const double hello = median(commands[0].wall), version = median(commands[1].wall), agents = median(commands[2].wall);
    const double hello_cpu = median(commands[0].cpu), version_cpu = median(commands[1].cpu),
                 agents_cpu = median(commands[2].cpu);
    const bool version_ok = version <= version_target * hello, agents_ok = agents <= agents_target * version;
    std::printf("medians of %d interleaved runs each; wall time (CPU time of the process)\n", turns);
    std::printf("hello-world:                 %8.3f ms (%.3f ms)\n", hello * 1e3, hello_cpu * 1e3);
    std::printf("vdeck version:               %8.3f ms (%.3f ms)  %.2fx hello-world (%.2fx); target at most %.0fx%s\n",
                version * 1e3, version_cpu * 1e3, version / hello, version_cpu / hello_cpu, version_target,
                version_ok ? "" : "  MISSED");
    std::printf("vdeck agents list (20 x 50): %8.3f ms (%.3f ms)  %.2fx vdeck version (%.2fx); target at most %.0fx%s\n",
                agents * 1e3, agents_cpu * 1e3, agents / version, agents_cpu / version_cpu, agents_target,
                agents_ok ? "" : "  MISSED");

    std::error_code ec;
    fs::remove_all(home, ec);
    return version_ok && agents_ok ? 0 : 1;
}
