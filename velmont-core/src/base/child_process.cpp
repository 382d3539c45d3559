/*
 * Starts programs with posix_spawn, each in a process group of its own, and collects their output
 * and exit status. spawn() resolves the program, wires the streams and hands the parent's pipe
 * ends to a Child, which owns them and the duty to reap the process. run() builds on that: it
 * drains the pipes to their end through drain_pipes(), then waits for the exit, both under one
 * deadline. Signals go to the group, so helpers that the program started and that stayed in it are
 * reached too.
 */
#include "base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace velmont_core::child_process {

namespace {

using Clock = std::chrono::steady_clock;
using fd_io::UniqueFd;

// What execvp falls back to when PATH is unset.
constexpr std::string_view default_path = "/bin:/usr/bin";

// Decodes a wait status: `code` is set only after a normal exit, `signal` only after death by a
// signal.
ExitStatus exit_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    // A directory can pass the X_OK test as well, hence the check for a regular file; stat follows
    // links, so a link to a program counts.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// An entry without "=" is its own name, as find then gives npos and substr takes the whole text.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with the command's variables put over it.
std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool overridden = false;
        for (const auto& [name, value] : command.env_overrides())
            if (name_of(entry) == name) overridden = true;
        if (!overridden) out.emplace_back(entry);
    }
    for (const auto& [name, value] : command.env_overrides()) {
        // A later setting of the same name wins.
        std::erase_if(out, [&](const std::string& e) { return name_of(e) == name; });
        out.push_back(name + "=" + value);
    }
    return out;
}

struct Pipe {
    int read = -1, write = -1;
};

CoreResult<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a program started from another thread at that
    // moment cannot inherit an end and hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(CoreError::io_errno(errno));
    return Pipe{fds[0], fds[1]};
}

// Holds what one posix_spawn call needs, and the child's pipe ends until that call is over. It
// must outlive the call, as the child duplicates its streams from those descriptors.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
        // The parent has to drop its copies of the child's ends: while it held a write end itself,
        // reading the other end would never reach the end of the output.
        for (int fd : close_after_)
            if (fd >= 0) ::close(fd);
    }
    // A copy would destroy the same actions and close the same descriptors twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Connects one standard stream; returns the parent's end of a pipe.
    CoreResult<int> stream(int target, Stdio mode, bool child_reads) {
        switch (mode) {
            case Stdio::Inherit:
                // -1 says that the parent has no end to keep.
                return -1;
            case Stdio::Null:
                ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
                return -1;
            case Stdio::Pipe: {
                auto p = make_pipe();
                if (!p) return std::unexpected(p.error());
                // For standard input the child reads and the parent keeps the write end; for
                // output and errors it is the other way round.
                int child_end = child_reads ? p->read : p->write;
                int parent_end = child_reads ? p->write : p->read;
                close_after_.push_back(child_end);
                ::posix_spawn_file_actions_adddup2(&actions_, child_end, target);
                return parent_end;
            }
        }
        return -1;
    }

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    std::vector<int> close_after_;
};

// How long to wait before a deadline is looked at again: at most 50 ms,
// nothing once it has passed, and no limit without one.
int wait_ms(std::optional<Clock::time_point> deadline) {
    // poll takes -1 as no limit.
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // With 120 ms left this gives 50, with 30 ms left 30, and with a deadline already past 0
    // rather than a negative number, which poll would take as no limit.
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50)).count());
}

}  // namespace

Command& Command::env(std::string name, std::string value) {
    // Appended even when the name is there already; readers of the list let the last setting win.
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::optional<std::string> Command::env_value(std::string_view name) const {
    // Searched from the back so that the answer matches what child_environment() gives the child.
    for (auto it = env_.rbegin(); it != env_.rend(); ++it)
        if (it->first == name) return it->second;
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
}

std::optional<fs::path> find_program(const std::string& program, std::string_view path) {
    if (program.empty()) return std::nullopt;
    // A name with a slash skips the search and is not checked here; if it cannot be run,
    // posix_spawn reports that.
    if (program.find('/') != std::string::npos) return fs::path(program);
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = path.find(':', start);
        std::string_view dir = path.substr(start, colon == std::string_view::npos ? colon : colon - start);
        // An empty entry means the current directory, as in a shell: "/opt/a::/bin" is searched as
        // "/opt/a", the current directory, then "/bin".
        fs::path candidate = dir.empty() ? fs::path(program) : fs::path(dir) / program;
        if (is_executable_file(candidate)) return dir.empty() ? fs::path(".") / program : candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        start = colon + 1;
    }
}

// --- Child -----------------------------------------------------------------------

Child::Child(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid) {
    // A stream that was not piped arrives as -1 and leaves the optional empty, so take_stdout()
    // and take_stderr() return nothing for it.
    if (out.get() >= 0) out_.emplace(std::move(out));
    if (err.get() >= 0) err_.emplace(std::move(err));
}

// The source is left with pid -1 and marked as reaped, so its destructor neither signals nor waits
// for the process that has moved here.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, std::nullopt)),
      err_(std::exchange(o.err_, std::nullopt)),
      reaped_(std::exchange(o.reaped_, true)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The process held so far is killed and reaped before its pid is overwritten; otherwise it
        // would be left as a zombie.
        end();
        pid_ = std::exchange(o.pid_, -1);
        out_ = std::exchange(o.out_, std::nullopt);
        err_ = std::exchange(o.err_, std::nullopt);
        reaped_ = std::exchange(o.reaped_, true);
    }
    return *this;
}

Child::~Child() { end(); }

// Letting go of a Child that was not waited for kills its whole group and blocks until the process
// is reaped. A caller that wants a gentler end calls terminate() first.
void Child::end() {
    out_.reset();
    err_.reset();
    if (pid_ > 0 && !reaped_) {
        signal_group(SIGKILL);
        (void)wait();
    }
}

std::optional<UniqueFd> Child::take_stdout() { return std::exchange(out_, std::nullopt); }

std::optional<UniqueFd> Child::take_stderr() { return std::exchange(err_, std::nullopt); }

CoreResult<std::optional<ExitStatus>> Child::try_wait() {
    // Once reaped, the pid may belong to another process, so it is never waited for again.
    if (reaped_) return std::unexpected(CoreError::io_errno(ECHILD));
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(CoreError::io_errno(errno));
    // Zero means still running: a success that holds no status, unlike an error.
    if (r == 0) return std::optional<ExitStatus>{};
    reaped_ = true;
    return exit_status(status);
}

CoreResult<ExitStatus> Child::wait() {
    if (reaped_) return std::unexpected(CoreError::io_errno(ECHILD));
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(CoreError::io_errno(errno));
    // Set only after a successful wait, since from here on signal_group() sends nothing.
    reaped_ = true;
    return exit_status(status);
}

void Child::signal_group(int sig) const {
    // The negative pid addresses the group, whose id equals the child's pid because spawn() sets
    // the process group to 0. Without the test, a moved-from pid of -1 would become kill(1), which
    // is the init process.
    if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

void Child::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || reaped_) return;
    signal_group(SIGTERM);
    // Looked at without reaping: while the child is a zombie its process
    // group id cannot go to another process, so the SIGKILL below reaches
    // only what is left of this group.
    auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    signal_group(SIGKILL);
    (void)wait();
}

// --- spawn and run ----------------------------------------------------------------

CoreResult<Child> spawn(const Command& command) {
    std::optional<std::string> path = command.env_value("PATH");
    // The lookup uses the PATH the child will see, its override included. The fallback applies
    // only when PATH is unset, not when it is set to an empty text.
    std::optional<fs::path> program = find_program(command.program(), path ? *path : default_path);
    if (!program) return std::unexpected(CoreError::io_errno(ENOENT));

    // Every early return below releases the pipes made so far: the child's ends through this
    // object, the parent's through the UniqueFd values.
    SpawnSetup setup;
    auto in = setup.stream(STDIN_FILENO, command.stdin_mode(), true);
    if (!in) return std::unexpected(in.error());
    UniqueFd stdin_parent(*in);  // nothing writes to a child's input: it sees its end at once
    auto out = setup.stream(STDOUT_FILENO, command.stdout_mode(), false);
    if (!out) return std::unexpected(out.error());
    UniqueFd out_parent(*out);
    auto err = setup.stream(STDERR_FILENO, command.stderr_mode(), false);
    if (!err) return std::unexpected(err.error());
    UniqueFd err_parent(*err);
    if (command.dir()) ::posix_spawn_file_actions_addchdir_np(setup.actions(), command.dir()->c_str());
    // The child gets its three streams and nothing else, whatever a library
    // of this process opened without close-on-exec: a listening socket held
    // by a child that outlives the program keeps its port taken. Done in the
    // child after the streams are in place (close_range, or a walk of
    // /proc/self/fd where the kernel lacks it).
    ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);

    // Its own process group; no blocked signals; and signals this program
    // ignores (SIGPIPE in deck-ipc) back to their defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(setup.attr(), 0);
    ::posix_spawnattr_setsigmask(setup.attr(), &none);
    ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);

    // envp points into these strings, so the vector must not change or go away before posix_spawn
    // returns; the same holds for argv_text and argv.
    std::vector<std::string> env_text = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program_text = program->string();
    // The child's argv[0] is the name as the caller gave it, while the resolved path is what gets
    // executed.
    std::vector<std::string> argv_text{command.program()};
    argv_text.insert(argv_text.end(), command.arguments().begin(), command.arguments().end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program_text.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) return std::unexpected(CoreError::io_errno(rc));
    return Child(pid, std::move(out_parent), std::move(err_parent));
}

// Reads all the pipes side by side, so a child that fills one while another is quiet does not
// block. It returns when every pipe has ended, when `stop` becomes ready, or at the deadline. A
// pipe that ends is reset in the caller's span.
CoreResult<DrainEnd> drain_pipes(std::span<std::optional<UniqueFd>> pipes, const Drain& drain) {
    char buf[8192];
    for (;;) {
        std::vector<pollfd> fds;
        for (const std::optional<UniqueFd>& p : pipes)
            if (p) fds.push_back(pollfd{p->get(), POLLIN, 0});
        if (fds.empty()) return DrainEnd::Ended;
        // The stop descriptor goes right after the open pipes, so this count is also its index: 2
        // with both pipes open, 1 after one has ended.
        const std::size_t open = fds.size();
        if (drain.stop >= 0) fds.push_back(pollfd{drain.stop, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), wait_ms(drain.deadline)) < 0 && errno != EINTR)
            return std::unexpected(CoreError::io_errno(errno));
        // Looked at before the pipes, so a stop wins over bytes that are waiting.
        if (drain.stop >= 0 && fds[open].revents != 0) return DrainEnd::Stopped;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            std::optional<UniqueFd>& p = pipes[i];
            if (!p) continue;
            const auto end = fds.begin() + static_cast<std::ptrdiff_t>(open);
            // Matched by descriptor, not by index: once pipe 0 has ended, pipe 1 sits at fds[0].
            auto polled = std::find_if(fds.begin(), end, [&](const pollfd& f) { return f.fd == p->get(); });
            if (polled == end || polled->revents == 0) continue;
            ssize_t n = ::read(p->get(), buf, sizeof buf);
            if (n > 0) {
                drain.on_bytes(i, std::string_view(buf, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                // A read error other than an interruption ends the pipe just as end of file does.
                p.reset();
                if (drain.on_end) drain.on_end(i);
            }
        }
        // Checked after the reads, so bytes that were ready are still delivered, and in every
        // round, so a child that never stops writing cannot outrun the deadline.
        if (drain.deadline && Clock::now() >= *drain.deadline) return DrainEnd::TimedOut;
    }
}

// An empty optional means the time limit passed and the group was killed; an error means that
// starting, reading or waiting failed.
CoreResult<std::optional<Output>> run(const Command& command, std::optional<std::chrono::milliseconds> time_limit) {
    auto child = spawn(command);
    if (!child) return std::unexpected(child.error());
    const bool limited = time_limit.has_value();
    const Clock::time_point deadline = limited ? Clock::now() + *time_limit : Clock::time_point::max();

    Output output;
    std::optional<UniqueFd> pipes[] = {child->take_stdout(), child->take_stderr()};
    std::string* into[] = {&output.out, &output.err};
    auto timed_out = [&] { return limited && Clock::now() >= deadline; };

    // Read until every pipe has ended: that is when the output is whole.
    Drain drain;
    drain.on_bytes = [&](std::size_t pipe, std::string_view bytes) {
        std::string& kept = *into[pipe];
        // Bytes beyond the cap are read but dropped, so the child never stalls on a full pipe.
        // With a cap of 10 and 8 bytes kept, a piece of 5 adds 2.
        kept.append(bytes.substr(0, output_cap - std::min(output_cap, kept.size())));
    };
    if (limited) drain.deadline = deadline;
    auto drained = drain_pipes(pipes, drain);
    if (!drained) return std::unexpected(drained.error());
    if (*drained == DrainEnd::TimedOut) {
        // The whole group is killed, since a helper may be what still holds the pipe open.
        child->signal_group(SIGKILL);
        (void)child->wait();
        return std::optional<Output>{};
    }
    if (!limited) {
        auto status = child->wait();
        if (!status) return std::unexpected(status.error());
        output.status = *status;
        return std::optional<Output>(std::move(output));
    }
    // The pipes can end before the process does, for instance when it closes its output and works
    // on, so the deadline is watched here too.
    for (;;) {
        auto status = child->try_wait();
        if (!status) return std::unexpected(status.error());
        // Asked before the deadline, so a child that has finished by this look counts as finished
        // even if time has just run out.
        if (*status) {
            output.status = **status;
            return std::optional<Output>(std::move(output));
        }
        if (timed_out()) {
            child->signal_group(SIGKILL);
            (void)child->wait();
            return std::optional<Output>{};
        }
        // Sleeps at most 50 ms at a time, and less as the deadline nears.
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(deadline)));
    }
}

}  // namespace velmont_core::child_process
