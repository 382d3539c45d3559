#pragma once
// The hook files the program emptied rather than deleted (kept as a link,
// or holding members of the user's), noted outside them, in
// ~/.velmont-deck/emptied-hook-files.json. A hook file whose hooks are empty
// holds no hook to lose, yet it is the program's to fill again only while
// it holds the very bytes the program left there: the user's own file of
// that form, one they emptied by hand, and the program's emptied file once
// the user edited it are the user's.
//
// A note names the tool, the hook and the hash of those bytes, so that it
// follows them when the user moves the hooks folder (with the tool's
// setting) or the folder a link there leads to; the notes of earlier builds,
// which name no tool, hold only at their path and file.
//
// A note is made before the file is emptied, so a kill in between leaves a
// note that matches nothing there, and dropped once the hook is back in the
// file. Every change re-reads the record and rewrites it whole, under a lock
// that the program's processes share (emptied-hook-files.lock beside it),
// dropping the notes of files gone from a hooks folder that is there: a
// folder out of reach (behind a link to a drive taken away) keeps its notes.
// A record that does not read shows nothing emptied; the next note keeps it
// aside, beside it with the time in its name, and begins a new one.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/ids.hpp"

namespace velmont_core::emptied_hook_files {

namespace fs = std::filesystem;

// ~/.velmont-deck/emptied-hook-files.json
fs::path record_path();

// One hook's file in a tool's hooks folder.
struct HookFile {
    ToolId tool;
    std::string hook_id;
    fs::path path;  // in the hooks folder
    fs::path file;  // where it is written: the end of the links at `path`
};

// Whether the program noted emptying the hook's file to exactly `bytes`.
bool emptied_by_the_program(const HookFile& hook_file, std::string_view bytes);

// Notes that the hook's file is about to be emptied to `bytes`.
CoreResult<void> note_emptied(const HookFile& hook_file, std::string_view bytes);

// Drops the note of the hook's file, if any: its hook is back in it. A
// record that does not read holds no note to drop.
CoreResult<void> forget(const HookFile& hook_file);

}  // namespace velmont_core::emptied_hook_files
