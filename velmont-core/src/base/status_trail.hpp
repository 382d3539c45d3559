#pragma once
// What a walk over folder trees met, kept as each folder's and file's
// status, so that a later check tells whether walking them again would
// find the same without walking: one stat per folder and per file that
// counts (a few thousand for a library of 2,000 skills), where the walk
// lists every folder and reads every file. It holds no watch and no open
// file, so what it costs is bounded by its own size, whatever the trees
// hold or their links lead to.
//
// What counts in a folder is what a walk by the same rules takes from it:
// its folders, the files the rules name, and its links (what a link leads
// to can change without its folder). So do the path each root resolves to
// and each link's text and what it resolves to, however that changes (a
// folder moved away and a link left in its place, a link further on the
// way re-pointed, outside the trees or not): the canonical paths of all
// below follow them. A change anywhere else (a file the rules do not name,
// a folder that came or went holding none of the files they name, anything
// inside a folder left out) is no change. A file counted by what it is counts
// while a file stands there; one counted with what it holds is read when
// recorded, and compared by what it holds once its status changed (written
// anew with the same bytes, touched, given another mode or a second name). A
// time stamp read within the file system's clock resolution of its last
// change cannot vouch for what was read with it: such an entry is compared by
// what it holds until that time has passed.
//
// The roots and what lies below them without a link on the way are always
// recorded; the trees that links lead to come after them, and a link's
// tree that would take the trail past its size bound is left out whole
// (links_left_out), wherever a link leads to it, as a walk that is to find
// what the trail watches must leave it out. The trail vouches for nothing when the roots' own folders
// pass the bound, nor for a tree on a network file system, where another
// machine's change need not show in the status this one reports.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmont_core::status_trail {

namespace fs = std::filesystem;

// Which files of a tree count.
struct Rules {
    // Counted with what they hold, by name ("SKILL.md"); one in another
    // ASCII case where the file system finds it by this spelling, as a walk
    // that asks for the name does on a file system that ignores case.
    std::vector<std::string> content_names;
    // Counted by what they are, not by what they hold, by extension ("md");
    // ASCII case ignored.
    std::vector<std::string> extensions;
    // Of the content names, those that make their folder an item (a
    // skill's "SKILL.md"): the folders above the items, not the items'
    // own, are where a new item of the tree would stand (check_parts).
    std::vector<std::string> markers{};
};

struct Root {
    fs::path path;
    Rules rules;
};

struct Options {
    // Folders this far below a root (the root is depth 0) are listed; one
    // level deeper only for the files counted with what they hold, as a walk
    // that looks for a marker file in each folder it meets does.
    unsigned max_depth = 16;
    // How many folders and files the trail keeps at most.
    std::size_t max_entries = 200'000;
    // Folders never entered, wherever a tree reaches them: what is written
    // there is no change.
    std::vector<fs::path> left_out{};
    // Trees an earlier record left out for the bound (links_left_out): a
    // link that leads to one is not followed, so that they are not walked
    // again at each record. Never a root, nor a folder below one without a
    // link on the way.
    std::vector<fs::path> links_left_out{};
    // Names of folders never entered.
    std::vector<std::string> skipped_names{};
    // How long after a change its time stamp may still be equalled by
    // another change that it then hides.
    std::chrono::seconds clock_resolution{3};
    // Once it holds true, the record stops between two entries: the trail
    // then vouches for nothing. Used by the record only; a check is handed
    // its own.
    const std::atomic<bool>* abandon = nullptr;
};

enum class Verdict {
    // A walk now would find what the recorded one found.
    Unchanged,
    // Something that counts has changed.
    Changed,
    // The trail cannot tell.
    Unknown,
};

class Trail {
public:
    // A trail that vouches for nothing.
    Trail();
    ~Trail();
    Trail(Trail&&) noexcept;
    Trail& operator=(Trail&&) noexcept;

    // Walks the roots now. A root that is not there counts until it comes.
    static Trail record(std::vector<Root> roots, Options options = {});

    // Whether the trees still hold what was recorded. What it confirms is
    // brought up to date (the statuses, folders that came or went holding
    // nothing that counts), so that the next check starts from now. After
    // any other answer the trail is spent: record a new one. Once
    // `*abandon` holds true, it stops between two entries: Unknown.
    Verdict check(const std::atomic<bool>* abandon = nullptr);

    // Whether a few of the trail's entries are as recorded, for a caller
    // that must not pay for the whole trail: each of `files` with every
    // folder and link on its way down from its root, and the files counted
    // with what they hold beside them in those folders (a file named as the
    // walk met it, below a root's path, or by where it resolves to, below
    // what a root resolves to), and, with `places`, the folders where a new
    // item would stand: each root and, without a link on the way, the
    // folders below it that hold items without being one (those that hold
    // no marker). Never the tree a link leads to beyond a way, and nothing
    // is changed, so that such checks may run side by side (never beside
    // check() or a record). Unchanged only when each of them is as
    // recorded (a folder whose status was read too soon after its change
    // to vouch is listed again, a file compared by what it holds); Unknown
    // for a file the trail does not hold, or a trail that vouches for
    // nothing.
    Verdict check_parts(const std::vector<fs::path>& files, bool places) const;

    bool vouches() const;
    // Folders and files kept, for a caller that bounds its memory; what
    // came and went is freed.
    std::size_t entries() const;
    // The trees of links left out for the bound, by the path each resolved
    // to, with those the options named.
    const std::vector<fs::path>& links_left_out() const;

private:
    struct State;
    explicit Trail(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmont_core::status_trail
