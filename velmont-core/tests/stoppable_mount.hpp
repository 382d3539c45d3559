#pragma once
// A folder on a file system that can be made to stop answering, as a
// network drive gone away or a hung sync client does: bindfs serves it in
// the foreground, and stopping the server stalls every look into it.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vdeck_test {

// `group_of_its_own`: the child leads a process group, so that it and what
// it starts can be ended together.
inline pid_t spawn_program(std::vector<std::string> args, bool group_of_its_own = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    if (group_of_its_own) {
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

inline bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    for (std::string_view rest = path ? path : ""; !rest.empty();) {
        const std::size_t colon = rest.find(':');
        const std::filesystem::path dir(std::string(rest.substr(0, colon)));
        if (::access((dir / program).c_str(), X_OK) == 0) return true;
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    return false;
}

// Whether this machine has what a StoppableMount needs.
inline bool can_mount() {
    return on_path("bindfs") && on_path("fusermount") && ::access("/dev/fuse", R_OK | W_OK) == 0;
}

inline dev_t device_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A folder served by bindfs in the foreground, so that its server can be
// stopped; a sleeper lets it go on whatever becomes of the test.
class StoppableMount {
public:
    StoppableMount(const std::filesystem::path& from, const std::filesystem::path& at) : at_(at) {
        std::filesystem::create_directories(at);
        server_ = spawn_program({"bindfs", "-f", from.string(), at.string()});
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             server_ > 0 && !mounted() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    StoppableMount(const StoppableMount&) = delete;
    StoppableMount& operator=(const StoppableMount&) = delete;
    ~StoppableMount() {
        resume();
        if (server_ <= 0) return;
        const pid_t unmount = spawn_program({"fusermount", "-u", at_.string()});
        if (unmount > 0) ::waitpid(unmount, nullptr, 0);
        ::kill(server_, SIGTERM);
        ::waitpid(server_, nullptr, 0);
        if (sleeper_ > 0) {
            // The whole group: a sleep left behind would hold the test's
            // output open, and ctest would wait for it.
            ::kill(-sleeper_, SIGKILL);
            ::waitpid(sleeper_, nullptr, 0);
        }
    }
    bool mounted() const { return device_of(at_) != device_of(at_.parent_path()); }
    // Whether the system still lists the mount, asked without a look into
    // it (which a stopped server would hold).
    bool listed() const {
        std::ifstream mounts("/proc/self/mounts");
        for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);)
            if (point == at_.string()) return true;
        return false;
    }
    // For `at_most` at most, whatever becomes of the caller.
    void stop(std::chrono::seconds at_most = std::chrono::seconds(120)) {
        sleeper_ = spawn_program(
            {"sh", "-c", "sleep " + std::to_string(at_most.count()) + "; kill -CONT " + std::to_string(server_)}, true);
        ::kill(server_, SIGSTOP);
    }
    void resume() {
        if (server_ > 0) ::kill(server_, SIGCONT);
    }

private:
    std::filesystem::path at_;
    pid_t server_ = -1;
    pid_t sleeper_ = -1;
};

}  // namespace vdeck_test
