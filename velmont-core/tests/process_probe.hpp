#pragma once
// Whether processes a test started (and noted by id) are gone.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vdeck_test {

// Gone, or a zombie that only waits for its parent (or init) to reap it.
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    stat >> pid_text >> name >> state;
    return state == "Z";
}

// A killed process closes its pipes a moment before it is gone.
inline bool process_gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return process_gone(pid);
}

// The ids a script wrote to the file, one a line.
inline std::vector<pid_t> read_pids(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
    return pids;
}

}  // namespace vdeck_test
