#pragma once
// A managed copy the user edited is theirs as much as the program's: before
// the program replaces or removes one, it is moved aside into a private
// folder of its own under ~/.velmont-deck/backups/<tool>/.

#include <filesystem>

#include "base/error.hpp"
#include "model/ids.hpp"

namespace velmont_core::copy_backup {

namespace fs = std::filesystem;

// Moves the file or folder at `target` into a new folder
// ~/.velmont-deck/backups/<tool>/<name>-<UTC stamp>/ (0700, as are the
// folders above it), where it keeps its name; a second one within the same
// second gets "-2", "-3", ... after the stamp. Across file systems it is
// copied and then removed. Returns the new folder; on failure the target
// stays where it was.
CoreResult<fs::path> move_aside(ToolId tool, const fs::path& target);

}  // namespace velmont_core::copy_backup
