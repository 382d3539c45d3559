// 10,000 cmd_load_settings round trips through deck-ipc (one child process,
// piped, each request waiting for its answer) against the same calls made
// through the dispatcher in process. Prints calls per second and the ratio.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/app_context.hpp"
#include "commands/commands.hpp"
#include "commands/dispatch.hpp"
#include "platform/headless/headless_platform.hpp"

// Times one small command along two paths. The in-process path hands it to a dispatcher and waits
// on a future; the other writes it to a child's standard input and reads one line back. Both look
// up their settings through HOME, so main points it at an empty temporary folder before either
// benchmark runs, and the child inherits it through environ. The reporter keeps a rate from each
// side as runs are reported and prints the comparison once all have finished.
extern char** environ;

namespace {

constexpr int calls = 10000;
const std::string request = "{\"cmd\":\"cmd_load_settings\",\"args\":{}}\n";

void BM_InProcess(benchmark::State& state) {
    velmont_deck::AppContext app(std::make_unique<velmont_deck::platform::HeadlessPlatform>());
    velmont_deck::dispatch::Dispatcher dispatcher(app, velmont_deck::commands::all());
    for (auto _ : state) {
        // A promise can be fulfilled only once, so each call makes its own; waiting on its future
        // keeps one call in flight at a time, as on the piped side.
        std::promise<velmont_deck::dispatch::Reply> answer;
        auto reply = answer.get_future();
        dispatcher.dispatch({"cmd_load_settings", velmont_core::json::Value::object(), "main", {}},
                            [&answer](velmont_deck::dispatch::Reply r) { answer.set_value(std::move(r)); });
        if (!reply.get().ok) state.SkipWithError("cmd_load_settings failed");
    }
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// With SIGPIPE ignored, a write to a child that has ended returns an error and skips the benchmark
// instead of killing the process.
void BM_DeckIpc(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // These closes run after the two dup2 actions. Were the child to keep its copy of in[1], it
    // would hold its own input open, never see end of file, and leave waitpid below waiting.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    char bin[] = DECK_IPC_BIN;
    char* argv[] = {bin, nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, bin, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) return state.SkipWithError("cannot start deck-ipc");
    FILE* answers = ::fdopen(out[0], "r");
    // A null pointer and zero capacity let getline allocate the buffer, which it then reuses and
    // grows as needed.
    char* line = nullptr;
    size_t cap = 0;

    for (auto _ : state) {
        // The request's newline ends it for the child, and getline blocks until a whole answer
        // line is back. The rfind from position 0 tests only the prefix.
        if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            ::getline(&line, &cap, answers) < 0 || std::string_view(line).rfind("{\"ok\":", 0) != 0) {
            state.SkipWithError("deck-ipc did not answer ok");
            break;
        }
    }
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);

    ::close(in[1]);
    std::free(line);
    // Closes out[0] as well, which the stream took over in fdopen.
    std::fclose(answers);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Wall time is what counts here, since the work may happen on another thread or in the child,
// where this thread's CPU time would miss it.
BENCHMARK(BM_InProcess)->Iterations(calls)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeckIpc)->Iterations(calls)->Unit(benchmark::kMicrosecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            // The accumulated time is in seconds whatever unit is displayed: 10,000 iterations in
            // 0.5 s give 20,000 calls per second.
            double per_second = static_cast<double>(r.iterations) / r.real_accumulated_time;
            if (r.benchmark_name().find("InProcess") != std::string::npos) in_process_ = per_second;
            else deck_ipc_ = per_second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A command-line filter may leave one side unrun at 0; then no ratio is printed.
        if (in_process_ > 0 && deck_ipc_ > 0)
            std::printf("in process: %.0f calls/s, deck-ipc: %.0f calls/s, in process / deck-ipc = %.2fx\n", in_process_,
                        deck_ipc_, in_process_ / deck_ipc_);
    }

private:
    double in_process_ = 0, deck_ipc_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // A fresh HOME for both sides: the calls answer the defaults.
    std::string home = (std::filesystem::temp_directory_path() / "vdeck-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
