#pragma once
// Listing folders for recursive walks that must end on link loops.
//
// A walk that follows links to folders can meet a folder again below
// itself. Every walker keeps the folders of its current path (outermost
// first) and never enters one that is already there, so a loop ends at
// once instead of at a depth bound after exponential work.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace velmont_core::tree_walk {

namespace fs = std::filesystem;

// A folder's identity on disk.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

// The identity of the folder at `p` (links followed); none when it is not
// a folder or cannot be examined.
std::optional<FolderId> folder_id(const fs::path& p);

// The folders of the walk's current path.
class WalkPath {
public:
    // Leaves the folder again when it goes out of scope.
    class Step {
    public:
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;
        Step(Step&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
        Step& operator=(Step&&) = delete;
        ~Step() {
            if (owner_) owner_->ids_.pop_back();
        }

    private:
        friend class WalkPath;
        explicit Step(WalkPath* owner) : owner_(owner) {}
        WalkPath* owner_;
    };

    bool contains(const FolderId& id) const;

    // Enters the folder, or none when it is already on the path.
    [[nodiscard]] std::optional<Step> enter(const FolderId& id);

    std::size_t depth() const { return ids_.size(); }

private:
    std::vector<FolderId> ids_;
};

// What an entry is, links followed.
enum class EntryType { Folder, File, Other };

struct Entry {
    std::string name;
    // A name that is not UTF-8 cannot travel in a result: walkers leave
    // the entry out and report it.
    bool utf8_name = true;
    // Folder: a folder or a link to one. File: a regular file or a link to
    // one. Other: a dangling link, a socket, a device, or an entry that
    // could not be examined.
    EntryType type = EntryType::Other;
    // Whether the entry itself is a symbolic link, as the listing says;
    // none on a file system that does not say, where only an lstat tells.
    // When false, `type` is what the entry itself is.
    std::optional<bool> is_link;
};

// One open folder, read entry by entry in the file system's order. The
// entries are read in batches straight from the kernel: a walk opens a
// folder with three calls, not the seven an opendir stream costs.
class Listing {
public:
    // Opens the folder (links followed). Fails with the system's error.
    static CoreResult<Listing> open(const fs::path& dir);

    Listing(Listing&& o) noexcept;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    Listing& operator=(Listing&&) = delete;
    ~Listing();

    FolderId id() const { return id_; }
    // The folder's own status as it was opened, before any entry was read.
    const struct stat& own_status() const { return own_; }

    // The next entry other than "." and ".."; none at the end.
    std::optional<Entry> next();

    // Whether `relative` (a name or "name/name") names a regular file
    // inside this folder, links followed.
    bool has_file(const char* relative) const;
    // The status of `relative` inside this folder, links followed; false
    // when it cannot be had.
    bool status_of(const char* relative, struct stat& out) const;
    // Whether the entry is itself a link, asking the file system when the
    // listing did not say.
    bool is_link(const Entry& entry) const;

private:
    Listing(int fd, const struct stat& own);
    int fd_;
    FolderId id_;
    struct stat own_;
    std::unique_ptr<char[]> batch_;
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
    bool ended_ = false;
};

// Where the walks of one look stop short: folders left out (neither listed
// nor taken as an item), and a flag that another thread sets to end the
// walks early, checked between entries.
struct Limits {
    // Left out wherever a walk reaches them.
    std::vector<FolderId> left_out;
    // Left out where a walk reaches them through a link, never as a folder
    // of the tree a walk starts from.
    std::vector<FolderId> left_out_behind_links;
    const std::atomic<bool>* abandon = nullptr;

    // The folders among the paths (links followed), as they are now.
    static Limits leaving_out(const std::vector<fs::path>& everywhere, const std::vector<fs::path>& behind_links = {},
                              const std::atomic<bool>* abandon = nullptr);
    bool abandoned() const { return abandon && abandon->load(std::memory_order_relaxed); }
    // Whether the folder `entry` of `listing` is left out; `behind_link`:
    // the listing was reached through a link.
    bool leaves_out(const Listing& listing, const Entry& entry, bool behind_link) const;
    // Whether a walk from the folder at `root` is left out whole: it is one
    // of the folders left out wherever a walk reaches them.
    bool leaves_out_root(const fs::path& root) const;
};

// The folders one walk listed, by path, with their entries, for another
// walk of the same folders in the same call: it takes the entries from
// here instead of reading the folders again. They are as they were when
// listed, so this is kept no longer than the call that fills it.
class Listings {
public:
    void keep(const fs::path& dir, std::vector<Entry> entries);
    // The entries of `dir`, spelled as the walk that listed it spelled it,
    // in the order it listed them; none when it was not listed.
    const std::vector<Entry>* find(const fs::path& dir) const;

private:
    std::unordered_map<std::string, std::vector<Entry>> by_path_;
};

}  // namespace velmont_core::tree_walk
