/*
 * Builds the path of the favorites file under the user's home directory.
 */
#include "skill_favorites.hpp"

#include "paths.hpp"

namespace velmont_core::skill_favorites {

std::filesystem::path default_path() { return paths::home_dir() / ".velmont-deck" / "skills-favorites.json"; }

}  // namespace velmont_core::skill_favorites
