#include "install/installer.hpp"

#include <unistd.h>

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
    auto child = core::child_process::spawn(command);
    if (!child) return core::CoreResult<Started>(std::unexpected(std::move(child.error())));
    Started started{next_run_++, child->take_stdout(), child->take_stderr()};
    active_.emplace(Active{started.run, std::move(*child)});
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
    active_.reset();
    // Stopped apart: the grace period must not hold the caller (a command
    // or the closing window).
    auto done = std::make_shared<std::atomic<bool>>(false);
    stoppers_.push_back(Stopper{std::thread([child = std::move(child), done]() mutable {
                                    child.terminate(cancel_grace);
                                    done->store(true);
                                }),
                                done});
}

IpcResult<RunOutcome> run_skill_stream(AppContext& app, core::child_process::Command command, InstallState& state,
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

    auto read = app.run_blocking([&run, &channel] {
        std::thread out, err;
        if (run.out) out = std::thread(stream_pipe, std::move(*run.out), "stdout", std::cref(channel));
        if (run.err) err = std::thread(stream_pipe, std::move(*run.err), "stderr", std::cref(channel));
        if (out.joinable()) out.join();
        if (err.joinable()) err.join();
    });
    (void)read;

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

void stream_pipe(core::fd_io::UniqueFd pipe, std::string_view stream, const Channel& channel) {
    char buf[8192];
    std::string line;
    for (;;) {
        ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
            line.append(chunk.substr(0, nl));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            send_line(channel, stream, line);
            line.clear();
        }
        line.append(chunk);
    }
    if (!line.empty()) send_line(channel, stream, line);
}

void kill_active(InstallState& state) { state.cancel(); }

}  // namespace velmont_deck::install_window
