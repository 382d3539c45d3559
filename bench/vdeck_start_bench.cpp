// How fast `vdeck` answers from a cold process: `vdeck version` and
// `vdeck agents list` over 20 suites of 50 capabilities each, against a
// hello-world binary built in the same run. Each figure is the median time
// of one run (each run a new process), best of three repetitions taken in
// alternating turns. The targets: `version` within 2x of hello-world, and
// `agents list`, which reads each of the 50 capabilities once for all 20
// suites, within 3x of `version`.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

constexpr int runs = 200;
constexpr int repetitions = 3;
constexpr int suites = 20;
constexpr int capabilities = 50;

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A library of 50 skills and a suites file of 20 suites naming all of them.
void make_home(const fs::path& home) {
    std::string refs;
    for (int c = 0; c < capabilities; ++c) {
        const std::string name = "skill-" + std::to_string(c);
        write_file(home / ".velmont/skills" / name / "SKILL.md",
                   "---\nname: " + name + "\ndescription: Skill number " + std::to_string(c) + "\n---\nBody.\n");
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

// Median seconds of one run of the command, its output discarded.
double median_run(const std::vector<std::string>& argv_text) {
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) < 0 ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s did not run cleanly\n", argv[0]);
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    posix_spawn_file_actions_destroy(&actions);
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[runs / 2];
}

}  // namespace

int main() {
    std::string home = (fs::temp_directory_path() / "vdeck-start-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    make_home(home);

    const std::vector<std::vector<std::string>> commands{
        {HELLO_WORLD_BIN}, {VDECK_BIN, "version"}, {VDECK_BIN, "agents", "list"}};
    std::vector<double> best(commands.size(), 1e9);
    for (int r = 0; r < repetitions; ++r)
        for (std::size_t c = 0; c < commands.size(); ++c) best[c] = std::min(best[c], median_run(commands[c]));

    std::printf("hello-world:                 %8.3f ms\n", best[0] * 1e3);
    std::printf("vdeck version:               %8.3f ms  (%.2fx hello-world; target at most 2x)\n", best[1] * 1e3,
                best[1] / best[0]);
    std::printf("vdeck agents list (20 x 50): %8.3f ms  (%.2fx hello-world, %.2fx vdeck version; target at most 3x "
                "vdeck version)\n",
                best[2] * 1e3, best[2] / best[0], best[2] / best[1]);

    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
