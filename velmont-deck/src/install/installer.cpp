#include "install/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.hpp"
#include "skills/skill_source.hpp"

namespace velmont_deck::install_window {

namespace core = velmont_core;
using core::child_process::Child;
using core::skill_source::SkillInstallEvent;

namespace {

void send_line(const Channel& channel, std::string_view stream, std::string_view bytes) {
    (void)channel.send(core::json::to_value(SkillInstallEvent::line(std::string(stream), core::utf8::lossy(bytes))));
}

// One output stream of the child, cut into lines as its bytes come.
struct LineStream {
    std::string_view name;
    std::string line;

    void feed(std::string_view chunk, const Channel& channel) {
        for (;;) {
            const std::size_t nl = chunk.find('\n');
            line.append(chunk.substr(0, nl));
            while (line.size() > max_line_bytes) {
                const std::size_t cut = core::utf8::cut_before(line, max_line_bytes);
                send_line(channel, name, std::string_view(line).substr(0, cut));
                line.erase(0, cut);
            }
            if (nl == std::string_view::npos) return;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            send_line(channel, name, line);
            line.clear();
            chunk.remove_prefix(nl + 1);
        }
    }

    // The last piece without "\n" is a line too.
    void end(const Channel& channel) {
        if (!line.empty()) send_line(channel, name, line);
        line.clear();
    }
};

// Reads both pipes to their end, or until `stopped` hangs up: a cancel has
// ended the child's group, and what still holds a pipe escaped it.
void stream_lines(InstallState::Started& run, const Channel& channel) {
    std::optional<core::fd_io::UniqueFd> pipes[] = {std::move(run.out), std::move(run.err)};
    LineStream streams[] = {{"stdout", {}}, {"stderr", {}}};
    core::child_process::Drain drain;
    drain.on_bytes = [&](std::size_t pipe, std::string_view bytes) { streams[pipe].feed(bytes, channel); };
    drain.on_end = [&](std::size_t pipe) { streams[pipe].end(channel); };
    drain.stop = run.stopped.get();
    (void)core::child_process::drain_pipes(pipes, drain);
    for (LineStream& s : streams) s.end(channel);
}

}  // namespace

InstallState::~InstallState() {
    std::vector<Stopper> stoppers;
    {
        std::lock_guard lock(mu_);
        stoppers.swap(stoppers_);
    }
    for (Stopper& s : stoppers) s.thread.join();
}

std::optional<core::CoreResult<InstallState::Started>> InstallState::start(const core::child_process::Command& command) {
    // Started under the lock, so that two runs cannot both find the slot
    // empty; a cancel waits for the start, which is quick.
    std::lock_guard lock(mu_);
    if (active_) return std::nullopt;
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0)
        return core::CoreResult<Started>(std::unexpected(core::CoreError::io_errno(errno)));
    core::fd_io::UniqueFd stopped(stop_pipe[0]), stopping(stop_pipe[1]);
    auto child = core::child_process::spawn(command);
    if (!child) return core::CoreResult<Started>(std::unexpected(std::move(child.error())));
    Started started{next_run_++, child->take_stdout(), child->take_stderr(), std::move(stopped)};
    active_.emplace(Active{started.run, std::move(*child), std::move(stopping)});
    return core::CoreResult<Started>(std::move(started));
}

std::optional<Child> InstallState::take(uint64_t run) {
    std::lock_guard lock(mu_);
    if (!active_ || active_->run != run) return std::nullopt;
    Child child = std::move(active_->child);
    active_.reset();
    return child;
}

void InstallState::cancel() {
    std::lock_guard lock(mu_);
    // Those stopped earlier are let go of here, so that a long session does
    // not keep a finished thread per cancel.
    std::erase_if(stoppers_, [](Stopper& s) {
        if (!s.done->load()) return false;
        s.thread.join();
        return true;
    });
    if (!active_) return;
    Child child = std::move(active_->child);
    core::fd_io::UniqueFd stopping = std::move(active_->stopping);
    active_.reset();
    // Stopped apart: the grace period must not hold the caller (a command
    // or the closing window). The run's reader learns of the end when
    // `stopping` closes.
    auto done = std::make_shared<std::atomic<bool>>(false);
    stoppers_.push_back(Stopper{std::thread([child = std::move(child), stopping = std::move(stopping), done]() mutable {
                                    child.terminate(cancel_grace);
                                    stopping = core::fd_io::UniqueFd(-1);
                                    done->store(true);
                                }),
                                done});
}

IpcResult<RunOutcome> run_skill_stream(core::child_process::Command command, InstallState& state,
                                       const Channel& channel) {
    // Nothing may wait on a prompt, and deck-ipc's requests must not reach
    // the child.
    command.stdin_to(core::child_process::Stdio::Null)
        .stdout_to(core::child_process::Stdio::Pipe)
        .stderr_to(core::child_process::Stdio::Pipe);
    auto started = state.start(command);
    if (!started) return std::unexpected(IpcError("install_failed", "Another install is already running"));
    if (!*started) {
        const core::CoreError& e = started->error();
        if (e.os_error() == ENOENT) return std::unexpected(IpcError::from(core::CoreError::skill_cli_missing()));
        return std::unexpected(IpcError("install_failed", e.message()));
    }
    InstallState::Started& run = **started;
    stream_lines(run, channel);

    std::optional<Child> child = state.take(run.run);
    if (!child) return RunOutcome{false, true};
    auto status = child->wait();
    return RunOutcome{status && status->success(), false};
}

void echo_command(const Channel& channel, std::string_view program, const std::vector<std::string>& args) {
    std::string text = "$ " + std::string(program) + " ";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) text += ' ';
        text += args[i];
    }
    send_line(channel, "stdout", text);
}

void kill_active(InstallState& state) { state.cancel(); }

}  // namespace velmont_deck::install_window
