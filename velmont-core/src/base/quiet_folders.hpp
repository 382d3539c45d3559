#pragma once
// Knowing, at the cost of no look, that nothing changed in folders a round
// looked at: each is watched (inotify) from before its entries are read,
// and anything that reaches it since (an entry made, removed, renamed,
// written or given another status, the watch lost, the queue of changes
// overflowed) tells that it may have changed. Only a process that keeps
// running turns the watching on (the app): in one that answers once and
// ends, watches would cost a call each and never pay back, so nothing is
// watched there and nothing is known.
//
// What a watch of a folder cannot see is left to a look: a file with
// another name elsewhere (written through that name), a link (what it leads
// to), a file system whose changes may come from elsewhere (a network or
// FUSE mount, an overlay). Whoever marks a folder spoils its marks when it
// meets such a thing. Some writes reach no watch at all, whatever was met
// at the look: through a second name made after it, through a shared
// mapping of a file already closed. So marks vouch only for a while after
// they were taken (`trusted_for`); a look then takes them again.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmont_core::quiet_folders {

// Turns the watching on for this process; `bound` is the most folders
// watched at once (also kept well below what the system lets one user
// watch, which the user's other programs share), `trusted_for` how long
// marks vouch for their folders.
void keep_watch(std::size_t bound = 8192, std::chrono::milliseconds trusted_for = std::chrono::seconds(30));
// Turns it off and lets every watch go (tests).
void stop_watch();
// Whether this process watches.
bool on();
// Takes in the changes that reached the watched folders so far: a round
// does so as it begins, and its marks' `quiet` answers for what came
// before.
void take_in();

// The folders one look went through, each watched from before it was read.
// Copies share the watches. A mark that could not be taken spoils them all:
// such marks vouch for nothing.
class Marks {
public:
    Marks() = default;
    Marks(const Marks& other);
    Marks& operator=(const Marks& other);
    Marks(Marks&& other) noexcept;
    Marks& operator=(Marks&& other) noexcept;
    ~Marks();

    // Watches `folder` from now on, before its entries are read; `st` is
    // the status of the folder as opened for the look.
    void add(const char* folder, const struct stat& st);
    // Something was met that no watch of these folders can vouch for.
    void spoil() { spoiled_ = true; }
    // Whether the marks were taken whole (the watching on, every folder
    // watched, nothing spoiled): only then can `quiet` say yes.
    bool taken() const { return !spoiled_ && !marks_.empty(); }
    // The device and inode of the first folder marked, the one the look
    // began in: the caller knows by them that a path still leads there.
    uint64_t root_dev() const { return root_dev_; }
    uint64_t root_ino() const { return root_ino_; }
    // Whether nothing reached any marked folder since it was marked, of
    // the changes taken in, and the marks are still trusted.
    bool quiet() const;

private:
    struct Mark {
        int wd;
        // Which watch of that number, and how it stood when marked.
        uint64_t serial;
        uint64_t generation;
    };
    void release();

    std::vector<Mark> marks_;
    // The count of changes when the first mark was taken.
    uint64_t since_ = 0;
    std::chrono::steady_clock::time_point taken_at_;
    uint64_t root_dev_ = 0, root_ino_ = 0;
    bool spoiled_ = false;
};

}  // namespace velmont_core::quiet_folders
