// A round with nothing to change over libraries copied file by file, as the
// Manager's Apply begins one (cmd_inspect, then cmd_plan for each tool on)
// through deck-ipc, against another build's deck-ipc in the same run (the
// build before, given on the command line): in a fresh process each turn
// (the first Apply after the app starts) and in one process that has done
// rounds before (the app's own, its caches warm). Four libraries:
//   - 100 skills, each a 4 MiB asset and 20 small files, copied to Claude Code;
//   - 40 skills of 1,000 small files each, copied to Claude Code;
//   - 1,600 skills of one file, copied to Claude Code and linked into Codex,
//     Cursor and `.agents`;
//   - 2,000 skills of one file, the first with a link into a tree of the
//     user's of 150,000 folders, copied and linked as the 1,600.
// Each build gets a HOME of its own with the same library, projected by its
// own deck-ipc, then left to settle before the timed rounds. The builds run
// in turns, so that what else the machine does falls on both alike; each
// figure is the median of its turns. Prints wall time, CPU time and the bytes
// the process read (rchar of /proc/<pid>/io, less the requests it read from
// its input) per round, and the ratios; exits
// 1 when a ratio misses its target (1.5x, 1.2x for the one-file skills).
//
// Usage: copy_round_bench <deck-ipc of the build to compare with> [turns]
// COPY_ROUND_ONLY=<name> runs one library ("100x(4MiB+20)", "40x1000",
// "1600", "2000+link"); COPY_ROUND_KEEP=1 keeps each HOME with its round
// for a profile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace json = velmont_core::json;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "copy_round_bench: %s\n", what.c_str());
    std::exit(2);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A deck-ipc of one build in one HOME, asked one request at a time.
class Ipc {
public:
    Ipc(const std::string& binary, const fs::path& home) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("no pipe");
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 5) != "HOME=") env_text.emplace_back(*e);
        env_text.push_back("HOME=" + home.string());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = binary;
        char* argv[] = {bin.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0) fail("cannot start " + bin);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Ipc() {
        ::close(in_);
        char buf[65536];
        while (::read(out_, buf, sizeof buf) > 0) {
        }
        ::close(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Ipc(const Ipc&) = delete;
    Ipc& operator=(const Ipc&) = delete;

    // The request's answer ("ok") as text; an error ends the bench.
    std::string call(const std::string& cmd, const std::string& args) {
        const int id = ++last_id_;
        std::string line = "{\"cmd\":\"" + cmd + "\",\"id\":" + std::to_string(id) + ",\"args\":" + args + "}\n";
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = ::write(in_, line.data() + done, line.size() - done);
            if (n <= 0) fail("deck-ipc stopped reading");
            done += static_cast<std::size_t>(n);
        }
        sent_ += line.size();
        const std::string mine = "{\"id\":" + std::to_string(id) + ",";
        for (;;) {
            std::string answer = next_line();
            if (!answer.starts_with(mine)) continue;
            auto v = json::parse(answer);
            if (!v || !v->find("ok")) fail(cmd + " failed: " + answer.substr(0, 400));
            auto text = json::write(*v->find("ok"));
            if (!text) fail("an answer that cannot be written");
            return *text;
        }
    }

    // What the process read, its requests left out: those it reads from
    // its input, as the app reads them from the page.
    uint64_t bytes_read() const {
        std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
        std::string name;
        uint64_t value = 0;
        while (io >> name >> value)
            if (name == "rchar:") return value - sent_;
        fail("no /proc/<pid>/io");
    }

    // User and system time of the process so far, in milliseconds.
    double cpu_ms() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::size_t close = text.rfind(')');
        std::vector<std::string> fields;
        std::string field;
        for (std::size_t i = close + 2; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == ' ') {
                fields.push_back(field);
                field.clear();
            } else {
                field.push_back(text[i]);
            }
        }
        // utime and stime are the 14th and 15th fields, 12th and 13th after the name.
        const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
        return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    std::string next_line() {
        for (;;) {
            if (std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char buf[1 << 16];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) fail("deck-ipc ended");
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = 0;
    int in_ = -1, out_ = -1;
    int last_id_ = 0;
    uint64_t sent_ = 0;
    std::string buffer_;
};

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Bytes that differ from file to file, as assets do.
std::string filler(std::size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; i += 4) {
        x = x * 1664525u + 1013904223u;
        for (std::size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
    }
    return out;
}

struct Library {
    const char* name;
    int skills;
    // Besides SKILL.md.
    int files_per_skill;
    std::size_t asset_bytes;
    std::vector<const char*> tools;
    double target;
    // Folders in a tree of the user's that the first skill links to.
    int linked_folders = 0;
};

void make_library(const Library& lib, const fs::path& home) {
    if (lib.linked_folders) {
        const fs::path projects = home / "projects";
        for (int f = 0; f < lib.linked_folders; ++f)
            fs::create_directories(projects / ("p" + std::to_string(f / 1000)) / ("f" + std::to_string(f % 1000)));
        fs::create_directories(home / ".velmont/skills/skill-0");
        fs::create_symlink(projects, home / ".velmont/skills/skill-0/projects");
    }
    for (int s = 0; s < lib.skills; ++s) {
        const fs::path dir = home / ".velmont/skills" / ("skill-" + std::to_string(s));
        put(dir / "SKILL.md", "---\nname: skill " + std::to_string(s) + "\ndescription: Skill number " +
                                  std::to_string(s) + "\n---\nDo the thing number " + std::to_string(s) + ".\n");
        if (lib.asset_bytes) put(dir / "assets/model.bin", filler(lib.asset_bytes, static_cast<uint32_t>(s)));
        for (int f = 0; f < lib.files_per_skill; ++f)
            put(dir / ("part-" + std::to_string(f % 10)) / ("file-" + std::to_string(f) + ".md"),
                "Note " + std::to_string(f) + " of skill " + std::to_string(s) + ": " +
                    std::string(100, static_cast<char>('a' + f % 26)) + "\n");
    }
}

// What the round sends, as the UI has it once it has scanned the library.
struct Requests {
    std::string inspect;
    std::vector<std::string> plans;
};

Requests project(Ipc& ipc, const Library& lib) {
    auto settings = json::parse(ipc.call("cmd_load_settings", "{}"));
    if (!settings) fail("settings that do not read");
    json::Value* tools = settings->find("tools");
    for (auto& member : tools->as_object()) {
        const bool on = std::find_if(lib.tools.begin(), lib.tools.end(), [&](const char* t) {
                            return member.key == t;
                        }) != lib.tools.end();
        member.value.set("enabled", json::Value(on));
    }
    settings->find("usageTracing")->set("enabled", json::Value(false));
    settings->set("watcherEnabled", json::Value(false));
    ipc.call("cmd_save_settings", "{\"settings\":" + *json::write(*settings) + "}");
    auto scanned = json::parse(ipc.call("cmd_scan", "{\"input\":{\"sources\":" +
                                                        *json::write(*settings->find("sources")) + "}}"));
    if (!scanned || !scanned->find("items")) fail("a scan without items");
    const std::string items = *json::write(*scanned->find("items"));
    std::string desired = "{";
    for (const json::Value& item : scanned->find("items")->as_array())
        desired += (desired.size() > 1 ? ",\"" : "\"") + item.find("id")->as_string() + "\":true";
    desired += "}";
    Requests out;
    out.inspect = "{\"items\":" + items + ",\"tools\":" + *json::write(*tools) + "}";
    for (const char* tool : lib.tools) {
        std::string plan = "{\"input\":{\"toolId\":\"" + std::string(tool) + "\",\"items\":" + items +
                           ",\"desiredEnabledByItemId\":" + desired + "}}";
        const std::string ops = ipc.call("cmd_plan", plan);
        if (ops != "[]") ipc.call("cmd_apply", "{\"operations\":" + ops + "}");
        out.plans.push_back(std::move(plan));
    }
    return out;
}

struct Figures {
    std::vector<double> ms, cpu, bytes;
};

// One round: the inspection, then each tool's plan, which must plan nothing.
void round(Ipc& ipc, const Requests& r, Figures& f) {
    const uint64_t before = ipc.bytes_read();
    const double cpu = ipc.cpu_ms();
    const auto start = Clock::now();
    ipc.call("cmd_inspect", r.inspect);
    for (const std::string& plan : r.plans)
        if (ipc.call("cmd_plan", plan) != "[]") fail("a round with nothing to change planned operations");
    f.ms.push_back(ms_since(start));
    f.cpu.push_back(ipc.cpu_ms() - cpu);
    f.bytes.push_back(static_cast<double>(ipc.bytes_read() - before));
}

struct Build {
    const char* label;
    std::string binary;
    fs::path home;
    Requests requests;
    Figures fresh, own;
};

bool missed = false;

// The round as deck-ipc's input, for a profile of one process:
//   HOME=<home> perf record -g deck-ipc < <home>/round.jsonl
void keep_round(const fs::path& home, const Requests& r) {
    std::string text = "{\"cmd\":\"cmd_inspect\",\"args\":" + r.inspect + "}\n";
    for (const std::string& plan : r.plans) text += "{\"cmd\":\"cmd_plan\",\"args\":" + plan + "}\n";
    put(home / "round.jsonl", text);
}

void report(const Library& lib, const char* kind, const Figures& base, const Figures& ours) {
    const double ratio = median(ours.ms) / median(base.ms);
    const bool within = ratio <= lib.target;
    if (!within) missed = true;
    std::printf("  %-10s %8.1f ms vs %8.1f ms: %6.2fx (target %.1fx, %s); CPU %7.1f vs %7.1f ms (%.2fx); read "
                "%9.3f MiB vs %9.3f MiB\n",
                kind, median(ours.ms), median(base.ms), ratio, lib.target, within ? "within" : "MISSED",
                median(ours.cpu), median(base.cpu), median(ours.cpu) / std::max(median(base.cpu), 0.1),
                median(ours.bytes) / (1 << 20), median(base.bytes) / (1 << 20));
}

void run(const Library& lib, const std::string& base_bin, int turns) {
    Build builds[2] = {{"this build", DECK_IPC_BIN, {}, {}, {}, {}}, {"the other", base_bin, {}, {}, {}, {}}};
    for (Build& b : builds) {
        std::string tmpl = (fs::temp_directory_path() / (std::string("vdeck-copy-round-") + lib.name + "-XXXXXX"))
                               .string();
        if (!::mkdtemp(tmpl.data())) fail("no temporary folder");
        b.home = tmpl;
        make_library(lib, b.home);
        Ipc ipc(b.binary, b.home);
        b.requests = project(ipc, lib);
    }
    // Past the time stamps' grain of the copies' writes, then a round each
    // that may find what to settle in its records.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (Build& b : builds) {
        Ipc ipc(b.binary, b.home);
        Figures ignored;
        round(ipc, b.requests, ignored);
        round(ipc, b.requests, ignored);
    }
    // In turns: a fresh process of each build, then a round of each build's
    // long-lived one.
    std::optional<Ipc> own[2];
    for (int i = 0; i < 2; ++i) {
        own[i].emplace(builds[i].binary, builds[i].home);
        Figures ignored;
        round(*own[i], builds[i].requests, ignored);
    }
    for (int turn = 0; turn < turns; ++turn) {
        for (int k = 0; k < 2; ++k) {
            Build& b = builds[(turn + k) % 2];
            Ipc fresh(b.binary, b.home);
            // Started and answering before the round is timed.
            fresh.call("cmd_load_settings", "{}");
            round(fresh, b.requests, b.fresh);
        }
        for (int k = 0; k < 2; ++k) {
            const int i = (turn + k) % 2;
            round(*own[i], builds[i].requests, builds[i].own);
        }
    }
    for (auto& o : own) o.reset();
    std::printf("%s (this build vs the other, median of %d):\n", lib.name, turns);
    report(lib, "fresh", builds[1].fresh, builds[0].fresh);
    report(lib, "app's own", builds[1].own, builds[0].own);
    std::fflush(stdout);
    for (Build& b : builds) {
        if (std::getenv("COPY_ROUND_KEEP")) {
            keep_round(b.home, b.requests);
            std::printf("  kept %s's HOME: %s (its round in round.jsonl)\n", b.label, b.home.c_str());
            continue;
        }
        std::error_code ec;
        fs::remove_all(b.home, ec);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: copy_round_bench <deck-ipc to compare with> [turns]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string base = argv[1];
    if (::access(base.c_str(), X_OK) != 0) fail(base + " is not a program");
    const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const std::vector<Library> libraries = {
        {"100x(4MiB+20)", 100, 20, std::size_t{4} << 20, {"claude"}, 1.5},
        {"40x1000", 40, 999, 0, {"claude"}, 1.5},
        {"1600", 1600, 0, 0, {"codex", "claude", "cursor", "openstandard"}, 1.2},
        {"2000+link", 2000, 0, 0, {"codex", "claude", "cursor", "openstandard"}, 1.2, 150'000},
    };
    const char* only = std::getenv("COPY_ROUND_ONLY");
    for (const Library& lib : libraries)
        if (!only || std::string_view(only) == lib.name) run(lib, base, turns);
    return missed ? 1 : 0;
}
