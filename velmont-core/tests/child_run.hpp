#pragma once
// Running a program the way a tool runs a hook: arguments as given, a text
// on its standard input, and its exit status back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vdeck_test {

// `argv[0]` is the program's path. -1 when it could not be started or did
// not exit by itself.
inline int run_with_input(std::vector<std::string> argv_text, std::string_view input) {
    if (argv_text.empty()) return -1;
    int in[2];
    // Close-on-exec, so that a program started beside this one from another
    // thread holds no end of this one's input, which would never end.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(in[1]);
        return -1;
    }
    (void)::write(in[1], input.data(), input.size());
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another program on a loopback port: it listens, so that no collector can
// bind the port, and hangs up on every connection, so that a probe fails
// at once.
class OtherProgramOnPort {
public:
    explicit OtherProgramOnPort(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
        answering_ = std::thread([fd = fd_] {
            for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
        });
    }
    ~OtherProgramOnPort() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        answering_.join();
    }
    OtherProgramOnPort(const OtherProgramOnPort&) = delete;
    OtherProgramOnPort& operator=(const OtherProgramOnPort&) = delete;
    bool listening() const { return listening_; }

private:
    int fd_ = -1;
    bool listening_ = false;
    std::thread answering_;
};

// A loopback port free at the time of asking, below the system's range of
// ports for port 0: a test that binds to what this hands back cannot meet
// a start elsewhere that asked the system for a port meanwhile, as one did
// when this handed out a port 0 had picked. Where it begins differs by
// process and call, so that tests side by side rarely try the same one.
inline uint16_t free_port() {
    constexpr uint32_t first = 20000, count = 12000;
    static uint32_t turn = static_cast<uint32_t>(::getpid()) * 2654435761u;
    for (uint32_t tried = 0; tried < count; ++tried) {
        const auto port = static_cast<uint16_t>(first + (turn++ * 7919u) % count);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

}  // namespace vdeck_test
