// Listing the sessions of 2,000 transcripts of 200 lines each (1,000 of
// Claude Code, 1,000 of Codex) against a plain read loop over the same
// files in the same run (one buffer, every byte read). Prints both and their
// ratio; the target is under 3x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "figures.hpp"
#include "usage/session_list.hpp"

namespace fs = std::filesystem;

namespace {

// The corpus holds this many files for each of the two tools, and BM_ListAllSessions fails its run
// unless exactly that total is listed.
constexpr int transcripts_per_tool = 1000;
constexpr int lines_per_transcript = 200;

// Prose of a given length for message texts.
std::string prose(std::mt19937& rng, std::size_t length) {
    // These words are pasted unescaped into JSON strings, so each must already be valid inside
    // one: the quotes around "quoted" carry their backslashes, and the newline is a backslash
    // followed by n. A bare quote here would end the string early and break the line.
    static const char* words[] = {"the", "function", "returns", "a", "value", "when", "tests", "fail", "please",
                                  "check", "file", "src/main.cpp", "line", "42", "error:", "expected", "\\\"quoted\\\"",
                                  "caf\u00e9", "\\n", "build"};
    std::string s;
    // Whole words are added until the length is reached, so length is a minimum, passed by at most
    // 12 bytes: the longest word and its space.
    while (s.size() < length) {
        s += words[rng() % (sizeof words / sizeof *words)];
        s += ' ';
    }
    return s;
}

// Turns a running count of minutes into a valid time. The day wraps after 28, so dates repeat in
// long runs of transcripts. Minute 1500 gives day 1 + 1 = 2, hour 25 % 24 = 1, minute 0, second
// 10500 % 60 = 0 and millisecond 19500 % 1000 = 500: 2025-03-02T01:00:00.500Z.
std::string timestamp(int minute) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2025-03-%02d T%02d:%02d:%02d.%03dZ", 1 + minute / 1440 % 28, minute / 60 % 24,
                  minute % 60, minute * 7 % 60, minute * 13 % 1000);
    std::string s = buf;
    // The two-digit month and day make the date ten characters long, so index 10 is the space
    // before the T.
    s.erase(10, 1);
    return s;
}

// Lines shaped like Claude Code's: session metadata on every line, user and
// assistant messages with text and tool calls, and now and then a long
// tool result.
std::string claude_transcript(std::mt19937& rng, const fs::path& home, int n) {
    std::string out;
    for (int i = 0; i < lines_per_transcript; ++i) {
        // A run of fields with no braces and no outer commas; both branches below add those.
        // Adding i to a 12-digit number keeps the last group of the id at 12 digits. Lines are a
        // minute apart and transcripts start 300 minutes apart.
        std::string meta = "\"parentUuid\":\"7d3c5a2e-1b4f-4c8e-9a6d-" + std::to_string(100000000000 + i) +
                           "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"" + home.string() +
                           "/work/project-" + std::to_string(n % 40) +
                           "\",\"sessionId\":\"s-" + std::to_string(n) +
                           "\",\"version\":\"1.0.51\",\"gitBranch\":\"main\",\"timestamp\":\"" + timestamp(n * 300 + i) +
                           "\"";
        if (i % 2 == 0) {
            // Both arms bring their own delimiters, as a tool result is an array and a plain
            // message a string. The long result comes at i = 4, 14, 24 and so on, 20 times in 200
            // lines.
            const std::string content = i % 10 == 4 ? "[{\"tool_use_id\":\"toolu_01\",\"type\":\"tool_result\",\"content\":\"" +
                                                          prose(rng, 4000) + "\"}]"
                                                    : "\"" + prose(rng, 120 + rng() % 300) + "\"";
            out += "{" + meta + ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + content +
                   "},\"uuid\":\"u-" + std::to_string(i) + "\"}\n";
        } else {
            out += "{" + meta +
                   ",\"type\":\"assistant\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\",\"role\":\"assistant\","
                   "\"model\":\"claude-sonnet-4\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                   prose(rng, 200 + rng() % 400) +
                   "\"},{\"type\":\"tool_use\",\"id\":\"toolu_01\",\"name\":\"Read\",\"input\":{\"file_path\":\"/src/"
                   "main.cpp\",\"limit\":200}}],\"stop_reason\":null,\"usage\":{\"input_tokens\":4,"
                   "\"cache_read_input_tokens\":13503,\"output_tokens\":120}},\"uuid\":\"a-" +
                   std::to_string(i) + "\"}\n";
        }
    }
    return out;
}

// Codex's shape: the session record, then response items, tool calls with
// their output, and event messages.
std::string codex_transcript(std::mt19937& rng, int n) {
    std::string out = "{\"timestamp\":\"" + timestamp(n * 300) +
                      "\",\"type\":\"session_meta\",\"payload\":{\"id\":\"0197-" + std::to_string(n) +
                      "\",\"timestamp\":\"" + timestamp(n * 300) +
                      "\",\"cwd\":\"/home/user/work\",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.20.0\","
                      "\"instructions\":null,\"model_provider\":\"openai\",\"git\":{\"commit_hash\":\"abc123\","
                      "\"branch\":\"main\",\"repository_url\":\"git@example.com:me/app.git\"}}}\n";
    // Starts at 1 because the session record above is already the first line, which keeps the
    // total at lines_per_transcript.
    for (int i = 1; i < lines_per_transcript; ++i) {
        const std::string at = "{\"timestamp\":\"" + timestamp(n * 300 + i) + "\",";
        switch (i % 4) {
            case 0:
                out += at + "\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"" +
                       prose(rng, 100 + rng() % 200) + "\",\"kind\":\"plain\"}}\n";
                break;
            case 1:
                out += at + "\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\","
                            "\"content\":[{\"type\":\"output_text\",\"text\":\"" +
                       prose(rng, 200 + rng() % 400) + "\"}]}}\n";
                break;
            case 2:
                // One output in five is long: i = 2, 22, 42 and so on. These values all reach this
                // case because 20 is a multiple of 4.
                out += at + "\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"call_id\":"
                            "\"call_1\",\"output\":\"" +
                       prose(rng, i % 20 == 2 ? 3000 : 300) + "\"}}\n";
                break;
            default:
                out += at + "\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"" +
                       prose(rng, 150 + rng() % 300) + "\"}}\n";
        }
    }
    return out;
}

struct Corpus {
    fs::path home;
    std::vector<std::string> files;
    std::size_t bytes = 0;
};

// Built on the first call and shared by both benchmarks, so they read the same files. It also
// points HOME at the new folder, which must happen before list_all_sessions runs, since that call
// is given no path.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus c;
        std::string tmpl = (fs::temp_directory_path() / "vdeck-session-bench-XXXXXX").string();
        c.home = ::mkdtemp(tmpl.data());
        ::setenv("HOME", c.home.c_str(), 1);
        // A fixed seed gives the same texts on every run. The one generator serves all transcripts
        // in turn, so an extra draw in one changes every text after it.
        std::mt19937 rng(7);
        auto put = [&](const fs::path& p, const std::string& content) {
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << content;
            c.files.push_back(p.string());
            c.bytes += content.size();
        };
        for (int n = 0; n < transcripts_per_tool; ++n)
            put(c.home / ".claude/projects" / ("-work-project-" + std::to_string(n % 40)) /
                    ("5f1e2d3c-" + std::to_string(n) + ".jsonl"),
                claude_transcript(rng, c.home, n));
        // Spreads the files over month and day folders that are unrelated to the timestamps
        // inside: n = 13 goes to 2/14, while its first line is dated March 3.
        for (int n = 0; n < transcripts_per_tool; ++n)
            put(c.home / ".codex/sessions/2025" / std::to_string(1 + n % 12) / std::to_string(1 + n % 28) /
                    ("rollout-" + std::to_string(n) + ".jsonl"),
                codex_transcript(rng, n));
        return c;
    }();
    return c;
}


void BM_ListAllSessions(benchmark::State& state) {
    // Fetched ahead of the loop so that generating the files is not timed.
    const Corpus& c = corpus();
    std::size_t listed = 0;
    for (auto _ : state) {
        auto sessions = velmont_core::sessions::list_all_sessions(velmont_core::UsageDateRange::AllTime);
        // A failed listing counts as zero sessions, which the check after the loop turns into an
        // error.
        listed = sessions ? sessions->size() : 0;
        benchmark::DoNotOptimize(sessions);
    }
    // A listing that missed files would look faster than it is, so its time is not accepted. The
    // count checked is that of the last iteration.
    if (listed != c.files.size()) state.SkipWithError("not every transcript was listed");
    state.counters["sessions"] = static_cast<double>(listed);
    state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
}

// The least any listing must do: open each file and read all its bytes.
void BM_ReadSameFiles(benchmark::State& state) {
    const Corpus& c = corpus();
    // Allocated once outside the loop, so the timing covers only opening, reading and closing.
    std::vector<char> buf(128 * 1024);
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const std::string& f : c.files) {
            int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) bytes += static_cast<std::size_t>(n);
            ::close(fd);
        }
        // Keeps the total in use, so the compiler cannot drop the summing.
        benchmark::DoNotOptimize(bytes);
    }
}

BENCHMARK(BM_ListAllSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSameFiles)->Unit(benchmark::kMillisecond);

void print_figures(const vdeck_bench::Figures& f) {
    // The names asked for are parts of the benchmark function names, so renaming a function means
    // changing its name here too.
    const double list_ms = f.time_of("ListAllSessions"), read_ms = f.time_of("ReadSameFiles");
    // Both times are needed for a ratio, and a zero read time would be a divisor. Times of 30 ms
    // and 12 ms print 2.50x; the target is only printed, not enforced here.
    if (list_ms > 0 && read_ms > 0)
        std::printf("list_all_sessions %.2f ms, plain read loop %.2f ms, ratio %.2fx (target: under 3x)\n", list_ms,
                    read_ms, list_ms / read_ms);
}

}  // namespace

int main(int argc, char** argv) { return vdeck_bench::run_with_figures(argc, argv, print_figures); }
