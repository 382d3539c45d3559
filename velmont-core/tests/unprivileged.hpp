#pragma once
// Permission failures cannot happen to root, and the tests run as root in
// CI. A case that needs one runs in a child process that has dropped to the
// user nobody (65534); as any other user it runs in a child all the same.
// The child hands back the text its body returns; the parent compares it.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace vdeck_test {

inline constexpr uid_t nobody = 65534;

// Gives the tree at `p` to nobody (when running as root) and lets nobody
// pass through HOME down to it.
inline void hand_over(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) return;
    std::error_code ec;
    (void)::lchown(p.c_str(), nobody, nobody);
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        (void)::lchown(it->path().c_str(), nobody, nobody);
    const char* home = std::getenv("HOME");
    for (fs::path dir = p.parent_path(); home && !dir.empty(); dir = dir.parent_path()) {
        fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add, ec);
        if (dir == fs::path(home) || dir == dir.parent_path()) break;
    }
}

// The body's text, or none when the child could not drop its privileges
// (the caller skips). A child that fails otherwise gives "child failed".
inline std::optional<std::string> run_unprivileged(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "child failed: no pipe";
    pid_t pid = ::fork();
    if (pid < 0) return "child failed: no fork";
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                                 ::setresuid(nobody, nobody, nobody) != 0))
            ::_exit(77);
        std::string out = body();
        const char* at = out.data();
        for (std::size_t left = out.size(); left > 0;) {
            ssize_t n = ::write(fds[1], at, left);
            if (n <= 0) ::_exit(3);
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: status " + std::to_string(status);
    return got;
}

}  // namespace vdeck_test
