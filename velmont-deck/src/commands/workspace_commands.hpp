#pragma once
// What other shell code needs of the workspace commands.

#include <filesystem>
#include <vector>

namespace velmont_deck::commands {

// The folder of every remembered workspace target, in stored order; none
// when the workspace state cannot be read. The open-target guards take them
// as extra roots.
std::vector<std::filesystem::path> workspace_dirs();

}  // namespace velmont_deck::commands
