#pragma once
// The hook files the program emptied rather than deleted (kept as a link,
// or holding members of the user's), noted outside them, in
// ~/.velmont-deck/emptied-hook-files.json. A hook file whose hooks are empty
// holds no hook to lose, and the program's emptied form is what any JSON
// tool writes for empty hooks, so its bytes cannot tell the program's file
// from the user's: a note vouches only for the very file the program
// emptied, while it holds the very bytes left there.
//
// A note names the tool, the hook, the file's place (its path in the hooks
// folder and the end of the links there), which file it is (what a rename
// keeps: its device, inode and modification time) and the hash of those
// bytes. It holds for a file of that tool's hook with those bytes at the
// same place, however often written anew there (a checkout of the dotfiles
// and back), and for that very file under a new path (the hooks folder
// moved with the tool's setting, the dotfiles folder moved and the link
// pointed at it anew). Anything else with those bytes is the user's: a
// file of theirs in a folder the setting now names, a plain file put in
// place of the program's link, a link pointed at another file. The notes
// of earlier builds, which name no tool nor file, hold only at their place.
//
// A note is made before the file is emptied, so a kill in between leaves a
// note that matches nothing there, and it learns which file it is once the
// file is written. It goes when the note of the same file replaces it or
// the hook is back in that file: no note is dropped because its file is not
// where it was (a drive away, a checkout of a branch without it, a folder
// made again where the hooks folder was), nor is any hooks folder looked at
// while the record is locked, so that a folder that stopped answering holds
// up no other note. Every change re-reads the record and rewrites it whole,
// under a lock that the program's processes share (emptied-hook-files.lock
// beside it), waited for a bounded time. A record that does not read shows
// nothing emptied, and a refusal says why; the next change keeps it aside,
// beside it with the time in its name, and begins a new one.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/ids.hpp"

namespace velmont_core::emptied_hook_files {

namespace fs = std::filesystem;

// ~/.velmont-deck/emptied-hook-files.json
fs::path record_path();

// Which file a file is, whatever its name: what a rename keeps.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileId&) const = default;
};

// One hook's file in a tool's hooks folder.
struct HookFile {
    ToolId tool;
    std::string hook_id;
    fs::path path;  // in the hooks folder
    fs::path file;  // where it is written: the end of the links at `path`
    // Which file `file` was when it was judged; none where no file was.
    std::optional<FileId> id;
};

// The hook file, `id` read off the file at `file` now.
HookFile hook_file(ToolId tool, std::string_view hook_id, const fs::path& path, const fs::path& file);

// What the record says of a hook file whose hooks are empty.
struct Vouching {
    // A note of the file's own vouches for exactly these bytes.
    bool emptied = false;
    // When none does, what keeps the record from telling: it does not read
    // (why, and whose it is), or records kept aside earlier, which may have
    // held the note; empty when the record reads and holds none.
    std::string doubt;
};
Vouching vouching(const HookFile& hook_file, std::string_view bytes);

// Notes that the hook's file is about to be emptied to `bytes`.
CoreResult<void> note_emptied(const HookFile& hook_file, std::string_view bytes);

// Notes which file the hook's file is, now that it holds the `bytes` noted.
CoreResult<void> note_written(const HookFile& hook_file, std::string_view bytes);

// Drops the notes of the hook's file, if any: its hook is back in it. A
// record that does not read holds no note to drop.
CoreResult<void> forget(const HookFile& hook_file);

}  // namespace velmont_core::emptied_hook_files
