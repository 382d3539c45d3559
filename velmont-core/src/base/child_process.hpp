#pragma once
// Starting external programs: the one way the program runs a child.
//
// A child gets its arguments one by one (never a shell string) and runs in
// a process group of its own, so that stopping it stops what it started
// too, and inherits no descriptor but its standard streams. A program
// named without a folder is looked up on the PATH the child will see, not
// on the program's own. `run` drains the child's pipes while
// it waits, so a chatty child never blocks on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd_io.hpp"

namespace velmont_core::child_process {

namespace fs = std::filesystem;

enum class Stdio { Inherit, Null, Pipe };

// What to start; nothing runs until `spawn` or `run`.
class Command {
public:
    explicit Command(std::string program) : program_(std::move(program)) {}

    Command& arg(std::string a) {
        args_.push_back(std::move(a));
        return *this;
    }
    Command& args(const std::vector<std::string>& more) {
        args_.insert(args_.end(), more.begin(), more.end());
        return *this;
    }
    // Sets one variable; the rest of the environment is inherited.
    Command& env(std::string name, std::string value);
    Command& current_dir(fs::path dir) {
        dir_ = std::move(dir);
        return *this;
    }
    Command& stdin_to(Stdio s) {
        stdin_ = s;
        return *this;
    }
    Command& stdout_to(Stdio s) {
        stdout_ = s;
        return *this;
    }
    Command& stderr_to(Stdio s) {
        stderr_ = s;
        return *this;
    }

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    // The variables set on top of the inherited environment, in the order set.
    const std::vector<std::pair<std::string, std::string>>& env_overrides() const { return env_; }
    // The value the child will see: set here, else inherited; none when unset.
    std::optional<std::string> env_value(std::string_view name) const;
    const std::optional<fs::path>& dir() const { return dir_; }
    Stdio stdin_mode() const { return stdin_; }
    Stdio stdout_mode() const { return stdout_; }
    Stdio stderr_mode() const { return stderr_; }

private:
    std::string program_;
    std::vector<std::string> args_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::optional<fs::path> dir_;
    Stdio stdin_ = Stdio::Inherit;
    Stdio stdout_ = Stdio::Inherit;
    Stdio stderr_ = Stdio::Inherit;
};

struct ExitStatus {
    // Exited on its own with `code`, or ended by `signal`.
    bool exited = false;
    int code = 0;
    int signal = 0;
    bool success() const { return exited && code == 0; }
};

// A started child. Dropping one that was not waited for kills its group and
// reaps it, so no child outlives its handle unnoticed.
class Child {
public:
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // The read ends of the pipes asked for; each can be taken once.
    std::optional<fd_io::UniqueFd> take_stdout();
    std::optional<fd_io::UniqueFd> take_stderr();

    // None while it runs. The child is reaped once this reports its end.
    CoreResult<std::optional<ExitStatus>> try_wait();
    CoreResult<ExitStatus> wait();

    // Sends the signal to the child's whole process group; a group that is
    // gone is no error.
    void signal_group(int sig) const;

    // Sends SIGTERM to the group, gives it `grace` to end, then SIGKILL to
    // what is left of the group, and reaps the child. The child stays
    // unreaped (its group id taken) until the second signal has gone out.
    void terminate(std::chrono::milliseconds grace);

private:
    friend CoreResult<Child> spawn(const Command& command);
    // A descriptor below 0 stands for a stream that is not piped.
    Child(pid_t pid, fd_io::UniqueFd out, fd_io::UniqueFd err);
    // Kills and reaps a child that was not waited for.
    void end();

    pid_t pid_ = -1;
    std::optional<fd_io::UniqueFd> out_, err_;
    bool reaped_ = false;
};

// Starts the child. A program or working folder that does not exist fails
// with the Io error for ENOENT; other start failures with theirs.
CoreResult<Child> spawn(const Command& command);

// What `run` keeps of each piped stream: a child that prints more is still
// read to its end, so it never blocks, but the rest is dropped.
inline constexpr std::size_t output_cap = 1024 * 1024;

struct Output {
    ExitStatus status;
    // The bytes of the streams set to Pipe, the first `output_cap` of each;
    // decode them with json::lossy_utf8.
    std::string out;
    std::string err;
};

// How a drain of a child's pipes goes, and how it ended.
struct Drain {
    // Each chunk read, with the index of its pipe.
    std::function<void(std::size_t pipe, std::string_view bytes)> on_bytes;
    // When given: the moment a pipe has ended.
    std::function<void(std::size_t pipe)> on_end;
    // Reading stops once this descriptor is readable or hangs up; -1: none.
    int stop = -1;
    // Reading stops once this has passed, checked after each round of reads.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};
enum class DrainEnd { Ended, Stopped, TimedOut };

// Reads the pipes until every one has ended (each is closed and reset as
// it ends) or the drain stops. Fails with poll's error.
CoreResult<DrainEnd> drain_pipes(std::span<std::optional<fd_io::UniqueFd>> pipes, const Drain& drain);

// Runs the child to its end and collects its piped output. With a time
// limit, a child (or a process it started that still holds a pipe) that
// has not finished when it passes is killed with its group and reaped, and
// the result is none.
CoreResult<std::optional<Output>> run(const Command& command,
                                      std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Where a program name without a folder is found on `path` (a
// colon-separated list; an empty entry is the current folder): the first
// executable regular file. A name with a "/" is returned unchanged.
std::optional<fs::path> find_program(const std::string& program, std::string_view path);

}  // namespace velmont_core::child_process
