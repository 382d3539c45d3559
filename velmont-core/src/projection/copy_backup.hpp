#pragma once
// What the user put into a managed copy is theirs, not the program's:
// before the program replaces or removes a copy, the files of the user's in
// it (edited, or never written by the program) are moved aside into a
// private folder of its own under ~/.velmont-deck/backups/<tool>/.

#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "model/ids.hpp"

namespace velmont_core::copy_backup {

namespace fs = std::filesystem;

// Moves `parts` of the copy at `target` (paths in it; an empty one for the
// copy itself) into a new folder ~/.velmont-deck/backups/<tool>/<name>-<UTC
// stamp>/ (0700, as are the folders above it), where each keeps its place
// under the copy's name; a second one within the same second gets "-2",
// "-3", ... after the stamp. A link is kept as a link. Across file systems
// a part is copied (the links in it as links) and then removed; what
// cannot be (a pipe, a link where links cannot be made) fails, naming it
// and what to do. Returns the new folder; on failure the parts already
// moved go back to their places, so that the copy is left as it was (and
// should one not go back, the error says where it is).
CoreResult<fs::path> move_aside(ToolId tool, const fs::path& target, const std::vector<fs::path>& parts = {fs::path()});

}  // namespace velmont_core::copy_backup
