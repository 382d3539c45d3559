#pragma once
// An advisory lock that the program's processes (the app, deck-ipc, a
// second instance on the same home) take around a read-change-write of a
// state file they share, so that no process's change is lost to another's.
// The lock file is only ever opened, never written: its bytes mean nothing.

#include <filesystem>

#include "base/error.hpp"
#include "base/fd_io.hpp"

namespace velmont_core::file_lock {

namespace fs = std::filesystem;

// An exclusive lock on a file, held until it goes (a kill lets it go too).
class Exclusive {
public:
    // Waits for the lock on `path`, creating the file (0600) when it is
    // missing; anything but a regular file there fails, as does a folder
    // that does not exist.
    static CoreResult<Exclusive> take(const fs::path& path);

private:
    explicit Exclusive(fd_io::UniqueFd fd) : fd_(std::move(fd)) {}
    fd_io::UniqueFd fd_;
};

}  // namespace velmont_core::file_lock
