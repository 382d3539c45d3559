#pragma once
// What a file's status says of its content: the same device, inode, size
// and modification and change times mean the same bytes, once the file has
// settled. A write in the same clock tick as a look leaves the times as the
// look saw them, so a look vouches for the bytes only when the file last
// changed well before it was taken (git's index judges its files so).

#include <sys/stat.h>

#include <cstdint>

namespace velmont_core::file_look {

struct Look {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    // Nanoseconds since the epoch.
    int64_t mtime = 0;
    int64_t ctime = 0;
    bool operator==(const Look&) const = default;
};

Look of(const struct stat& st);

// The clock now, in nanoseconds since the epoch; a look is taken after it.
int64_t now();

// Whether a change made after a look taken at `at` (the clock read before
// the look) gives the file another change time: it last changed more than
// the file system's time-stamp grain before. A file system that keeps
// nanoseconds stamps times from the kernel's coarse clock, whose tick is
// 10 ms at most; one that keeps none may keep whole seconds, or two.
bool settled(int64_t ctime, int64_t at);
inline bool settled(const Look& look, int64_t at) { return look.mtime <= look.ctime && settled(look.ctime, at); }

}  // namespace velmont_core::file_look
