#pragma once
// The record of the copies the program wrote into one projection root (a
// tool's skills, agents, rules or commands folder): which file or folder,
// for which capability, from which source, and every file as it was
// written (the hash of its bytes and its mode). A copy is the files the
// program wrote: only they are ever rewritten or removed as the program's
// own, and only while each holds what was written there. Anything else in
// a copied folder (what a run of the skill left, the user's own files) is
// the user's, and stays where it is unless it stands where the program now
// writes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/managed_copy.hpp"
#include "json/read.hpp"

namespace velmont_core::managed_copy {

namespace fs = std::filesystem;

inline constexpr std::string_view record_file_name = ".velmont-deck-managed.json";

struct ManagedEntry {
    std::string item_id;
    fs::path source_path;
    // content_hash of the source when the copy was written; "" when it failed.
    std::string source_hash;
    // The content hash of the copy as written, when it is not the source's
    // (a converted agent).
    std::optional<std::string> copy_hash;
    // An entry is written before its copy (a kill then leaves nothing of the
    // program's unrecorded) and marked pending until the copy is done: the
    // content hash the copy has once written ("" when it cannot be known).
    std::optional<std::string> pending_hash;
    // With a pending write: no copy of this entry was ever finished, so what
    // stands at the target is the program's only when it is what a write of
    // this entry leaves there (see `claims`).
    bool first_copy = false;
    // What the last finished write put there, file by file: a folder copy's
    // files by their path in it, or a file copy's one file. Neither in an
    // entry of the earlier form, which keeps only `source_hash` (and
    // `copy_hash`): such a copy is judged by its skill file and by the
    // source's other files as they are now, until it is written again.
    std::optional<WrittenFiles> files;
    std::optional<WrittenFile> file;
    // The folders of a folder copy that stood there before it was written
    // (what a switch-off left of an earlier copy with the user's files in
    // it): the copy wrote into them but did not make them, so they are not
    // the program's to remove. "" for the copy's own folder, else the
    // folder's path in the copy ending in "/". Every other folder on the
    // way to what `files` lists the copy made.
    std::optional<std::vector<std::string>> folders_found;
    // The folders between the root and the copy that the program made for
    // it, each as a key ending in "/": only these may go once a prune leaves
    // them empty, as every other folder on the way is the user's. One that
    // outlives the copy's entry passes to the copies recorded below it.
    std::optional<std::vector<std::string>> folders_made_above = {};
    // The clock, in nanoseconds since the epoch, just before the looks in
    // `files` or `file` were taken: a look vouches for its file only when
    // the file had settled by then.
    std::optional<int64_t> looked_at = {};
    bool operator==(const ManagedEntry&) const = default;
};

struct ManagedRecord {
    uint32_t version = 1;
    // Keyed by the target path relative to the root, "/"-separated.
    std::map<std::string, ManagedEntry> entries;
    bool operator==(const ManagedRecord&) const = default;
};

fs::path record_path(const fs::path& root);

// The root's record: none there (or a link, which the next write replaces)
// reads as the empty record; one that cannot be read, does not parse or is
// of another version is an error naming the file, and then nothing may be
// copied into the root or removed from it as the program's until the user
// mends or removes the file. While the file's text is what it was, every
// call hands out the one record read from it.
CoreResult<std::shared_ptr<const ManagedRecord>> read_record(const fs::path& root);

// For readers that only look (which capability a copy came from): a record
// that cannot be read reads as the empty record.
ManagedRecord read_manifest(const fs::path& root);

// Atomically replaces the record file. An empty record deletes it, and only
// it: a link at its name (read as no record) or anything else but a plain
// file stays. A file that cannot be deleted is an error.
CoreResult<void> write_manifest(const fs::path& root, const ManagedRecord& record);

// The target relative to the root ("sub/name.md"), or the whole target path
// when it is not under the root.
std::string entry_key(const fs::path& root, const fs::path& target);

std::optional<ManagedEntry> read_entry(const fs::path& root, const fs::path& target);

// Whether what stands at the target (`type`, links not followed; `found`
// its content_hash) is the program's by this entry. An entry whose copy was
// finished once claims whatever stands there: the copy, as the user may
// have edited it, or nothing. A first copy still pending claims only
// nothing, the copy it was writing (`pending_hash`), what a write from the
// source leaves now (`now`), or a folder where a folder copy stopped part
// way (among what else stood there).
bool claims(const ManagedEntry& entry, const fs::path& target, fs::file_type type,
            const std::optional<std::string>& found, const std::optional<std::string>& now);

// The hash the program's last finished write gave the file at `relative`
// in the copy ("" for a copy that is one file), or none when the entry does
// not say (a file other than the skill file, recorded in the earlier form).
std::optional<std::string> written_hash(const ManagedEntry& entry, std::string_view relative);

// What the program's next write or removal of the copy at `target` (a
// file or a folder) meets there, judged file by file against its entry: a
// file is the program's while its bytes hash to what was written there
// (while a write is pending, also when they are the beginning of the
// source's file, a copy stopped part way), and a `.git` that a copy of an
// earlier build wrote is the program's whatever git did to it since.
struct CopyLook {
    // What must be kept aside before the program's files are rewritten or
    // removed, by path in the copy (empty for the copy itself): what stands
    // where the program wrote a file and is not that file as written (an
    // edit, or what the user put in its place), and, before a write,
    // whatever stands where the write puts a file, or anything but a folder
    // where it puts one.
    std::vector<fs::path> users;
    // What else stands in the copied folder that the program never wrote
    // there, each as met (a folder whole): it stays where it is.
    std::vector<fs::path> left;
    // Whether a file the program wrote there is gone.
    bool missing = false;
};
// `next`: what the write writes there (files_a_copy_writes of its source),
// or none for a removal.
CopyLook look_at_copy(const ManagedEntry& entry, const fs::path& target, const WrittenFiles* next = nullptr);

// Whether a copy written now writes what was recorded (`now` as
// files_a_copy_writes gives it): the same files, bytes and modes. A mode an
// earlier build recorded is its source's, before the umask took its part.
bool writes_as_recorded(const WrittenFiles& now, const WrittenFiles& recorded);
bool writes_as_recorded(const WrittenFile& now, const WrittenFile& recorded);

// Whether every file the entry's last write put into the copy at `target`
// is there as written, its bytes and its mode; what else stands there is
// not looked at. For an entry of the earlier form, whether its skill file
// (or its one file) is.
// `read`, when given, tells whether a file was read because its look did
// not vouch for it; with `marks`, the folders of a folder copy are marked
// before what lies in them is looked at.
bool keeps_what_was_written(const ManagedEntry& entry, const fs::path& target, bool* read = nullptr,
                            quiet_folders::Marks* marks = nullptr);

// Asks the next tending of the root's record to take the looks of the copy
// at `target` again: a look no longer vouched for a file (of the copy or
// its source) found as recorded, touched or written again with the same
// bytes, which would otherwise be read round after round.
void settle_looks_later(const fs::path& root, const fs::path& target);

// Whether nothing stands in the folder at `folder` where a copy writes one
// of `files`: no file, link or folder at a file's place, nothing but a real
// folder (or nothing) on the way to it. With `parts_of`, the source's own
// file at its place, whole or cut short, stands in no way either: a folder
// copy from there that stopped part way.
bool free_for(const fs::path& folder, const WrittenFiles& files, const fs::path* parts_of = nullptr);

// The records of the roots that one batch of operations works on: each is
// read once and written once, when the batch is done with its root, so that
// a batch of many copies into one root does not rewrite a growing record
// after every copy. Entries change only through `put` and `erase`, which
// keep an index by capability, so that finding a capability's other copies
// does not walk the whole record for every copy. A root whose record cannot
// be read has no entries, takes no changes and is never written.
//
// Other processes of the program (the app, `vdeck`, a second deck-ipc) may
// write the same record meanwhile: a flush reads it again under a lock they
// share (~/.velmont-deck/managed-copies.lock, waited for a bounded time) and
// makes this batch's own changes on what it finds there, key by key, so
// that no entry another process wrote is lost. An erase gives way to an
// entry another process wrote under the same key since.
// What a round's tending changes in a root's record: the keys of the
// copies found gone, and the entries written anew (an entry of the
// earlier form in the full form, or with the looks of its files taken
// again once they settled).
struct Tending {
    std::vector<std::string> gone;
    std::vector<std::pair<std::string, ManagedEntry>> anew;
    bool empty() const { return gone.empty() && anew.empty(); }
};
Tending what_to_tend(const fs::path& root, const ManagedRecord& record);

class RecordBook {
public:
    // Why the root's record cannot be read, or none when it can.
    const CoreError* problem(const fs::path& root);
    const ManagedRecord& get(const fs::path& root);
    // The entry for the target, valid until the root's record next changes.
    const ManagedEntry* entry(const fs::path& root, const fs::path& target);
    // The entry for the target as it stood before `put_pending` marked it:
    // who owns what stands there is judged on that, never on the mark a
    // write about to happen left. Valid as `entry` is.
    const ManagedEntry* settled(const fs::path& root, const fs::path& target);
    // Sets or replaces the entry under `key` and marks the record changed.
    void put(const fs::path& root, std::string key, ManagedEntry entry);
    // Drops the entry under `key` (if any) and marks the record changed.
    void erase(const fs::path& root, const std::string& key);
    // Drops the entry of a copy the program took away: the folders above it
    // that it made and that still stand pass to each finished copy recorded
    // below them, on the record as it stands at the flush only while that
    // copy's entry is still the one seen here.
    void forget(const fs::path& root, const std::string& key);
    // Marks the entry for the target pending a write that leaves
    // `pending_hash` there, adding a first-copy entry for the capability
    // when none claims the target for this source yet.
    void put_pending(const fs::path& root, const fs::path& target, std::string_view item_id, const fs::path& source,
                     std::string pending_hash);
    // Drops the entry for the target when it is a first copy that never
    // finished: after a write that failed, nothing of it stands there.
    void drop_unfinished(const fs::path& root, const fs::path& target);
    // Puts back what stood for the target before `put_pending` marked it.
    void unmark(const fs::path& root, const fs::path& target);
    // The keys recorded for the capability, in key order.
    std::vector<std::string> keys_for(const fs::path& root, std::string_view item_id);
    // What a round does with the record as it begins. It drops the entry of
    // every finished copy whose file or folder is gone: the user deleted it,
    // and the path is free again, so that what they put there later is
    // theirs. And an entry of the earlier form (its skill file alone) whose
    // copy is file for file what a copy of its source writes now is written
    // file by file, so that the source's next change refreshes it without
    // taking its other files for the user's; that change is made on the
    // record as it stands at the flush only while the entry there is still
    // the one seen here. Gone means that no path the key stands for
    // is there in a folder that is there, reached through real folders or
    // through links that lead to folders (a tool's folder moved into the
    // user's dotfiles and linked back): a key spells a "\" in a name as
    // "/" and what is not UTF-8 as U+FFFD, so every name spelled as the key
    // counts. A pending entry stays (its copy is still to be made), and so
    // does one whose way is cut: a link on it that leads nowhere (a drive
    // not mounted, a synced folder not there yet), a folder that cannot be
    // searched or listed, or a key too many names could stand for or too
    // deep (some ninety components) for a look's bounds on its work.
    void tend(const fs::path& root);
    // The same with what `what_to_tend` found in `seen`: an entry written
    // anew replaces only the entry it was made from.
    void take(const fs::path& root, Tending tending, const ManagedRecord& seen);
    bool is_changed(const fs::path& root) const;
    // Writes the root's record when it changed (under the lock, on the
    // record as it now stands); nothing otherwise, nor when its changes
    // came to nothing (a mark put back, a first copy that failed), so that
    // a batch that could not take the lock does not wait for it again to
    // write nothing. A record that no longer reads is not written over.
    CoreResult<void> flush(const fs::path& root);

private:
    struct Slot {
        ManagedRecord record;
        std::optional<CoreError> problem;
        // Item id -> the keys of its entries.
        std::map<std::string, std::set<std::string>, std::less<>> by_item;
        // Key -> its entry (or none) before the first pending mark, until a
        // `put` or `erase` settles the key again.
        std::map<std::string, std::optional<ManagedEntry>, std::less<>> before_pending;
        // Key -> what the entry was when this book last read or wrote the
        // record, for each key changed since: an erase is made on the
        // record as it now stands only while the entry is still that one.
        std::map<std::string, std::optional<ManagedEntry>, std::less<>> changed_from;
        // Keys erased because their copy was found gone: erased from the
        // record as it now stands only while the copy is still gone, since
        // another process may have made it again, its entry the same.
        std::set<std::string, std::less<>> vanished;
        // Keys written anew in the full form by `tend`: written only over
        // the entry as this book last read it.
        std::set<std::string, std::less<>> written_anew;
        bool changed = false;
    };
    Slot& slot(const fs::path& root);
    std::map<std::string, Slot> slots_;
    // The slot asked for last, by the root's text as given: a batch asks
    // for the same root many times in a row.
    std::string last_root_;
    Slot* last_ = nullptr;
};

// RecordBook::tend for one root, its record written at once when it
// changed; a record that cannot be read is left as it is.
CoreResult<void> tend_record(const fs::path& root);

// Each write below fails, doing nothing, in a root whose record cannot be
// read.
//
// Copies a file or a folder to the target and records it. A folder copy
// writes the program's files only: those of its last write that a copy now
// does not write again go first (while each is as written, and a `.git` of
// the program's whatever it holds), with the folders it made that are left
// empty; the copy is then written over what stands there, each file through
// a fresh temporary renamed into place, and whatever else is in the folder
// stays. A file always goes through the atomic writer (a fresh temporary
// and a rename), so a first copy and a refresh are written alike and a
// failed write never leaves a half file. The caller has already judged
// whether the target may be written, and kept aside what was in the way.
CoreResult<void> write_managed_copy(const fs::path& source, const fs::path& target, const fs::path& root,
                                    std::string_view item_id);

// As write_managed_copy for a file, with the bytes given; the record keeps
// the hash of `source`, not of the bytes.
CoreResult<void> write_managed_content(std::string_view bytes, const fs::path& target, const fs::path& root,
                                       std::string_view item_id, const fs::path& source);

// Removes what the program wrote at the target and drops its entry: a file
// copy, or of a folder copy the files as written (and a `.git` of the
// program's) and the folders it made once nothing is left in them. What
// else stands in the folder stays, and so does the folder with it; with
// no entry nothing is removed.
CoreResult<void> remove_managed_copy(const fs::path& target, const fs::path& root);

// Removes the other recorded copies of the same capability in the root,
// with the folders above them that became empty and that the record shows
// the program made (folders_made_above of any entry). Keys that are not plain
// relative paths are never acted on, and nothing is reached through a link
// inside the root. A failing removal leaves the record listing every key.
CoreResult<void> prune_other_paths_for_item(const fs::path& root, std::string_view item_id, const fs::path& keep);

// The same four, with the record changes kept in `book` for the caller to
// flush. A folder copy names in `links_left_out` the links of its source
// that it leaves out, as they lead out of the folder.
CoreResult<void> write_managed_copy(const fs::path& source, const fs::path& target, const fs::path& root,
                                    std::string_view item_id, RecordBook& book,
                                    std::vector<std::string>* links_left_out = nullptr);
CoreResult<void> write_managed_content(std::string_view bytes, const fs::path& target, const fs::path& root,
                                       std::string_view item_id, const fs::path& source, RecordBook& book);
CoreResult<void> remove_managed_copy(const fs::path& target, const fs::path& root, RecordBook& book);
// Each copy goes as remove_managed_copy takes it away; `before`, when
// given, is asked first (to keep aside what of the user's is there), and
// its error stops the prune there.
using BeforeRemoval = std::function<CoreResult<void>(const fs::path&)>;
CoreResult<void> prune_other_paths_for_item(const fs::path& root, std::string_view item_id, const fs::path& keep,
                                            RecordBook& book, const BeforeRemoval& before = {});

}  // namespace velmont_core::managed_copy

namespace velmont_core::json {

template <>
struct Codec<file_look::Look> {
    static Status read(const Value& v, file_look::Look& out, const Ctx& ctx);
    static Value write(const file_look::Look& l);
};

template <>
struct Codec<managed_copy::WrittenFile> {
    static Status read(const Value& v, managed_copy::WrittenFile& out, const Ctx& ctx);
    static Value write(const managed_copy::WrittenFile& f);
};

template <>
struct Codec<managed_copy::ManagedEntry> {
    static Status read(const Value& v, managed_copy::ManagedEntry& out, const Ctx& ctx);
    static Value write(const managed_copy::ManagedEntry& e);
};

template <>
struct Codec<managed_copy::ManagedRecord> {
    static Status read(const Value& v, managed_copy::ManagedRecord& out, const Ctx& ctx);
    static Value write(const managed_copy::ManagedRecord& r);
};

}  // namespace velmont_core::json
