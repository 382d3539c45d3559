#pragma once
// The streamed installer: runs the skills command line of one install or
// update, forwards every line the child writes to the caller's channel as
// it comes, and keeps the running child in the one-slot `InstallState` so
// that a cancel (or closing the install window) can stop it.
//
// A run ends when both output pipes have ended, that is when the child and
// everything it started that held them are gone; output is read to the end
// and decoded lossily, a line longer than 64 KiB going on as further lines.
// A cancel sends SIGTERM to the child's process group, SIGKILL to what is
// left of it 2 s later, and reaps the child; the run ends then, even when a
// process that left the group still holds the pipes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "ipc/channel.hpp"
#include "ipc/ipc_error.hpp"

namespace velmont_deck::install_window {

inline constexpr std::chrono::milliseconds cancel_grace{2000};
// Longer lines are cut (where no character is split); the rest follows as
// further lines, so that output without line breaks costs no more memory.
inline constexpr std::size_t max_line_bytes = 64 * 1024;

// One slot for the running child. Each run is known by its number, so that
// a run whose child was cancelled never takes back the child of a run that
// started after it.
class InstallState {
public:
    InstallState() = default;
    InstallState(const InstallState&) = delete;
    InstallState& operator=(const InstallState&) = delete;
    // Waits until every cancelled child has been stopped.
    ~InstallState();

    struct Started {
        uint64_t run = 0;
        std::optional<velmont_core::fd_io::UniqueFd> out, err;
        // Ends (reads as hung up) once the run's child is taken back or,
        // after a cancel, stopped with its group.
        velmont_core::fd_io::UniqueFd stopped{-1};
    };
    // Starts the command into the empty slot; the start failure's error, or
    // none when a run holds the slot.
    std::optional<velmont_core::CoreResult<Started>> start(const velmont_core::child_process::Command& command);
    // The run's child, when the slot still holds it.
    std::optional<velmont_core::child_process::Child> take(uint64_t run);
    // Takes whatever child the slot holds and stops it on a thread of its own.
    void cancel();

private:
    struct Active {
        uint64_t run = 0;
        velmont_core::child_process::Child child;
        // The other end of Started::stopped.
        velmont_core::fd_io::UniqueFd stopping;
    };
    // A cancelled child being stopped; `done` once it is reaped.
    struct Stopper {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::optional<Active> active_;
    uint64_t next_run_ = 1;
    std::vector<Stopper> stoppers_;
};

struct RunOutcome {
    // The child exited with status 0.
    bool ok = false;
    // A cancel took the child while the run was reading its output.
    bool cancelled = false;
};

// Starts the prepared command (its output piped, its input the null
// device), streams its lines to the channel and waits for its end, on the
// calling thread (a blocking one). Fails, without sending anything, when
// the child cannot start: a missing program or working folder with
// "skill_cli_missing", another failure or a run already under way with
// "install_failed". Sends line events only.
IpcResult<RunOutcome> run_skill_stream(velmont_core::child_process::Command command, InstallState& state,
                                       const Channel& channel);

// The command line as the first line of a run: "$ <program> <args joined by
// spaces>" on "stdout", nothing quoted.
void echo_command(const Channel& channel, std::string_view program, const std::vector<std::string>& args);

// Takes the running child, if any, and stops it with its group.
void kill_active(InstallState& state);

}  // namespace velmont_deck::install_window
