/*
 * Puts stat times and the clock on one nanosecond scale, so that the age of a change time can be
 * judged.
 */
#include "base/file_look.hpp"

#include <time.h>

namespace velmont_core::file_look {

namespace {

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

Look of(const struct stat& st) {
    return Look{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                nanos(st.st_mtim), nanos(st.st_ctim)};
}

int64_t now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanos(t);
}

bool settled(int64_t ctime, int64_t at) {
    // A ctime with no fraction needs 3 s of age, another 50 ms: 12.5 s settles after 12.55 s.
    const int64_t margin = ctime % 1'000'000'000 != 0 ? 50'000'000 : 3'000'000'000;
    return ctime + margin < at;
}

}  // namespace velmont_core::file_look
