#pragma once
// Runs build/bin/deck-ipc as a child process in the test's HOME: either all
// input at once (run_deck_ipc: writes it, closes it, collects every output
// line and the exit status), or line by line (DeckIpcSession), for a request
// that must wait for something the child printed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vdeck_test {

struct DeckIpcRun {
    std::vector<std::string> lines;
    int status = -1;  // exit code, or -1 when it did not exit normally
};

namespace detail {

struct DeckIpcChild {
    pid_t pid = -1;
    int in = -1, out = -1;
};

// `env` entries are "NAME=value", put over the test's own environment.
// With a `launcher` (an absolute program path and its arguments), that is
// run with deck-ipc's command line after its own.
inline DeckIpcChild spawn_deck_ipc(const std::vector<std::string>& env, const std::vector<std::string>& args,
                                   const std::vector<std::string>& launcher = {}) {
    DeckIpcChild child;
    // A child that exits before reading all its input must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return child;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return child;
    }

    // A variable given here replaces the inherited one: with both, the
    // child would read the first.
    auto overridden = [&](std::string_view entry) {
        std::string_view name = entry.substr(0, entry.find('='));
        for (const auto& e : env)
            if (std::string_view(e).substr(0, e.find('=')) == name) return true;
        return false;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) env_text.emplace_back(*e);
    for (const auto& e : env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = launcher;
    argv_text.push_back(DECK_IPC_BIN);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Nothing of the test runner's: what deck-ipc holds, it opened.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return child;
    }
    return DeckIpcChild{pid, in[1], out[0]};
}

inline int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void split_lines(const std::string& output, std::vector<std::string>& lines) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
}

}  // namespace detail

inline DeckIpcRun run_deck_ipc(const std::string& input, const std::vector<std::string>& env = {},
                               const std::vector<std::string>& args = {}) {
    DeckIpcRun run;
    detail::DeckIpcChild child = detail::spawn_deck_ipc(env, args);
    if (child.pid < 0) return run;

    std::thread writer([fd = child.in, &input] {
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    std::string output;
    char buf[65536];
    for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    ::close(child.out);
    writer.join();

    run.status = detail::wait_status(child.pid);
    detail::split_lines(output, run.lines);
    return run;
}

// A deck-ipc fed one line at a time. Every line it printed is kept, in order.
class DeckIpcSession {
public:
    explicit DeckIpcSession(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {},
                            const std::vector<std::string>& launcher = {})
        : child_(detail::spawn_deck_ipc(env, args, launcher)) {}
    ~DeckIpcSession() { (void)finish(); }
    DeckIpcSession(const DeckIpcSession&) = delete;
    DeckIpcSession& operator=(const DeckIpcSession&) = delete;

    bool started() const { return child_.pid > 0; }
    pid_t pid() const { return child_.pid; }

    void send(const std::string& line) {
        std::string text = line + "\n";
        for (std::size_t done = 0; child_.in >= 0 && done < text.size();) {
            ssize_t n = ::write(child_.in, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads until a printed line satisfies `wanted` (and returns it), the
    // output ends, or the time passes.
    std::optional<std::string> read_until(const std::function<bool(const std::string&)>& wanted,
                                          std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (checked_ < lines_.size())
                if (wanted(lines_[checked_++])) return lines_[checked_ - 1];
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || child_.out < 0) return std::nullopt;
            pollfd p{child_.out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(child_.out, buf, sizeof buf);
            if (n <= 0) {
                ::close(child_.out);
                child_.out = -1;
                continue;
            }
            partial_.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
                lines_.push_back(partial_.substr(0, nl));
        }
    }

    // What a quit is for deck-ipc: the end of its input.
    void close_input() {
        if (child_.in >= 0) {
            ::close(child_.in);
            child_.in = -1;
        }
    }

    // Closes the input, reads the rest and waits for the exit.
    DeckIpcRun finish() {
        if (child_.in >= 0) {
            ::close(child_.in);
            child_.in = -1;
        }
        (void)read_until([](const std::string&) { return false; }, std::chrono::seconds(60));
        if (child_.out >= 0) {  // hung: the test fails on what it read
            ::kill(child_.pid, SIGKILL);
            ::close(child_.out);
            child_.out = -1;
        }
        if (child_.pid > 0) {
            status_ = detail::wait_status(child_.pid);
            child_.pid = -1;
        }
        return DeckIpcRun{lines_, status_};
    }

    const std::vector<std::string>& lines() const { return lines_; }

private:
    detail::DeckIpcChild child_;
    std::vector<std::string> lines_;
    std::size_t checked_ = 0;
    std::string partial_;
    int status_ = -1;
};

}  // namespace vdeck_test
