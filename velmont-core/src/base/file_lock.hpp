#pragma once
// An advisory lock that the program's processes (the app, deck-ipc, a
// second instance on the same home) take around a read-change-write of a
// state file they share, so that no process's change is lost to another's.
// The lock file is only ever opened, never written: its bytes mean nothing.

#include <chrono>
#include <filesystem>

#include "base/error.hpp"
#include "base/fd_io.hpp"

namespace velmont_core::file_lock {

namespace fs = std::filesystem;

// How long a change waits for another process's: a read-change-write takes
// milliseconds, so one held longer is stuck (on a file system that stopped
// answering, say), and a round must not hang behind it.
inline constexpr std::chrono::milliseconds default_bound{5000};

// An exclusive lock on a file, held until it goes (a kill lets it go too).
class Exclusive {
public:
    // Waits up to `bound` for the lock on `path`, creating the file (0600)
    // when it is missing; a file there that this user may only read is
    // locked all the same (a lock needs no write access). One this user
    // cannot open at all (another user's, private to them: left by a round
    // run as root on this home) is made afresh, when it lies in a folder of
    // this user's and no process holds a lock on it; else the failure says
    // whose it is. Anything but a regular file there fails, as does a folder
    // that does not exist, and a lock still held by another process when the
    // bound passes.
    static CoreResult<Exclusive> take(const fs::path& path, std::chrono::milliseconds bound = default_bound);

private:
    explicit Exclusive(fd_io::UniqueFd fd) : fd_(std::move(fd)) {}
    fd_io::UniqueFd fd_;
};

}  // namespace velmont_core::file_lock
