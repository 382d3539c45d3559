#pragma once
// The hook files the program emptied rather than deleted (kept as a link,
// or holding members of the user's), noted outside them, in
// ~/.velmont-deck/emptied-hook-files.json. A hook file whose hooks are empty
// holds no hook to lose, yet it is the program's to fill again only while
// it holds the very bytes the program left there: the user's own file of
// that form, one they emptied by hand, and the program's emptied file once
// the user edited it are the user's.
//
// A note is made before the file is emptied, so a kill in between leaves a
// note that matches nothing there, and dropped once the hook is back in the
// file. Every change re-reads the record and rewrites it whole, dropping
// the notes of paths where nothing is any more. A record that does not read
// shows nothing emptied and is never rewritten.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace velmont_core::emptied_hook_files {

namespace fs = std::filesystem;

// ~/.velmont-deck/emptied-hook-files.json
fs::path record_path();

// Whether the program noted emptying the hook file at `path`, written at
// `file` (the end of the links standing at `path`), to exactly `bytes`.
bool emptied_by_the_program(const fs::path& path, const fs::path& file, std::string_view bytes);

// Notes that the hook file at `path`, written at `file`, is about to be
// emptied to `bytes`.
CoreResult<void> note_emptied(const fs::path& path, const fs::path& file, std::string_view bytes);

// Drops the note of the hook file at `path`, if any: its hook is back in it.
// A record that does not read holds no note to drop.
CoreResult<void> forget(const fs::path& path);

}  // namespace velmont_core::emptied_hook_files
