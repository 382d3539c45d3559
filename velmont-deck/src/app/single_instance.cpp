#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/paths.hpp"

namespace velmont_deck::single_instance {

namespace fd_io = velmont_core::fd_io;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view request = "activate\n";
constexpr std::string_view reply = "ok\n";
// Longer lines are no request of ours.
constexpr std::size_t max_line = 64;

std::string errno_text() { return std::strerror(errno); }

// Owned by this user and closed to everyone else.
bool private_to_user(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & 077) == 0; }

bool peer_is_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

void set_timeout(int fd, std::chrono::milliseconds limit) {
    if (limit < 1ms) limit = 1ms;
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line, up to and with its newline; none on a timeout, an error or an
// over-long line.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < max_line) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line += c;
        if (c == '\n') return line;
    }
    return std::nullopt;
}

// Where the socket in a folder is reached: its path when that fits in an
// address, else through the folder's open descriptor (/proc/self/fd/N/...),
// which fits however deep the folder lies (a long HOME).
struct Address {
    sockaddr_un addr{};
    bool through_descriptor = false;
};

Address address_in(int folder, const fs::path& dir) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    std::string text = (dir / socket_name).native();
    if (text.size() >= sizeof a.addr.sun_path) {
        text = "/proc/self/fd/" + std::to_string(folder) + "/" + socket_name;
        a.through_descriptor = true;
    }
    std::memcpy(a.addr.sun_path, text.c_str(), text.size() + 1);
    return a;
}

const sockaddr* as_sockaddr(const Address& a) { return reinterpret_cast<const sockaddr*>(&a.addr); }

// Why a socket call failed, from errno. Where /proc is not mounted a path
// too long for an address cannot be reached at all: the instance then runs
// without hand-over, and says so.
std::string socket_failure(const Address& a) {
    std::string why = errno_text();
    if (a.through_descriptor)
        why += " (its path is too long for a socket address; only /proc/self/fd, where /proc is mounted, reaches it)";
    return why;
}

Claim unavailable(std::string message) {
    Claim c;
    c.outcome = Claim::Outcome::Unavailable;
    c.message = std::move(message);
    return c;
}

// The lock is ours, so whatever socket of this user stands at the path was
// left by an instance that has ended. Anything else there is not ours.
Claim become_primary(int lock_fd, int folder, const fs::path& dir) {
    fd_io::UniqueFd lock(lock_fd);
    const fs::path socket_path = dir / socket_name;
    struct stat st {};
    if (fstatat(folder, socket_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
            return unavailable(socket_path.string() + " is in the way and is not ours to remove");
        if (unlinkat(folder, socket_name, 0) != 0 && errno != ENOENT)
            return unavailable("cannot remove the old " + socket_path.string() + ": " + errno_text());
    }
    fd_io::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return unavailable("cannot make a socket: " + errno_text());
    const Address address = address_in(folder, dir);
    if (bind(listener.get(), as_sockaddr(address), sizeof address.addr) != 0 || listen(listener.get(), 8) != 0)
        return unavailable("cannot listen on " + socket_path.string() + ": " + socket_failure(address));
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) return unavailable("cannot make a pipe: " + errno_text());
    Claim c;
    c.outcome = Claim::Outcome::Primary;
    c.primary = std::make_unique<Primary>(lock.release(), listener.release(), wake[0], wake[1]);
    return c;
}

// The running instance may be between taking the lock and listening.
Claim hand_over(int folder, const fs::path& dir, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const fs::path socket_path = dir / socket_name;
    const Address address = address_in(folder, dir);
    std::string last = "it is not listening";
    for (;;) {
        struct stat st {};
        if (fstatat(folder, socket_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
                last = socket_path.string() + " is not this user's socket";
                break;
            }
            fd_io::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (fd.get() < 0) {
                last = "cannot make a socket: " + errno_text();
                break;
            }
            if (connect(fd.get(), as_sockaddr(address), sizeof address.addr) == 0) {
                if (!peer_is_user(fd.get())) {
                    last = "the socket's owner is another user";
                    break;
                }
                set_timeout(fd.get(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()));
                if (fd_io::write_all(fd.get(), request) && read_line(fd.get()) == std::string(reply)) {
                    Claim c;
                    c.outcome = Claim::Outcome::HandedOver;
                    return c;
                }
                last = "it did not answer";
                break;
            }
            last = "cannot connect to it: " + socket_failure(address);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    Claim c;
    c.outcome = Claim::Outcome::NoAnswer;
    c.message = "another instance holds " + (dir / lock_name).string() + " but " + last;
    return c;
}

std::string not_private(const fs::path& dir) {
    return "the folder " + dir.string() + " is not a private folder of this user";
}

// $XDG_RUNTIME_DIR when it names a private folder of this user, not through a link.
std::optional<fs::path> usable_runtime_dir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir || *dir != '/') return std::nullopt;
    struct stat st {};
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_user(st)) return std::nullopt;
    return fs::path(dir);
}

}  // namespace

Claim claim(const fs::path& dir, std::chrono::milliseconds patience) {
    // Everything below is reached through the folder as opened here, so a
    // name swapped on the way (a link put in its place) is never followed.
    fd_io::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return unavailable(not_private(dir));
        return unavailable("cannot use the folder " + dir.string() + ": " + errno_text());
    }
    struct stat st {};
    if (fstat(folder.get(), &st) != 0 || !private_to_user(st)) return unavailable(not_private(dir));

    const fs::path lock_path = dir / lock_name;
    fd_io::UniqueFd lock(openat(folder.get(), lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (lock.get() < 0) return unavailable("cannot open " + lock_path.string() + ": " + errno_text());
    if (fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_user(st))
        return unavailable(lock_path.string() + " is not a private file of this user");
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return become_primary(lock.release(), folder.get(), dir);
    if (errno != EWOULDBLOCK) return unavailable("cannot lock " + lock_path.string() + ": " + errno_text());
    return hand_over(folder.get(), dir, patience);
}

Claim claim_for_user(std::chrono::milliseconds patience) {
    if (auto runtime = usable_runtime_dir()) return claim(*runtime, patience);
    const fs::path state = velmont_core::paths::state_dir();
    if (auto made = velmont_core::paths::ensure_private_dir(state); !made)
        return unavailable("cannot make " + state.string() + ": " + made.error().message());
    // Made here, never chmod-ed: what the user keeps at the name is judged
    // as it stands.
    const fs::path own = state / "run";
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        return unavailable("cannot make " + own.string() + ": " + errno_text());
    return claim(own, patience);
}

Primary::Primary(int lock_fd, int listen_fd, int wake_read, int wake_write)
    : lock_(lock_fd), listener_(listen_fd), wake_read_(wake_read), wake_write_(wake_write) {}

Primary::~Primary() {
    if (thread_.joinable()) {
        (void)fd_io::write_all(wake_write_.get(), "x");
        thread_.join();
    }
}

void Primary::serve(std::function<void()> activate) {
    if (thread_.joinable()) return;
    activate_ = std::move(activate);
    thread_ = std::thread([this] { answer_loop(); });
}

void Primary::answer_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        fd_io::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() >= 0) answer(client.get());
    }
}

// A peer that is not this user, or says anything else, gets no answer.
void Primary::answer(int client) {
    if (!peer_is_user(client)) return;
    set_timeout(client, 2s);
    if (read_line(client) != std::string(request)) return;
    if (activate_) activate_();
    (void)fd_io::write_all(client, reply);
}

}  // namespace velmont_deck::single_instance
