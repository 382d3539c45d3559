#pragma once
#include <filesystem>

namespace velmont_core::skill_favorites {

// ~/.velmont-deck/skills-favorites.json
std::filesystem::path default_path();

}  // namespace velmont_core::skill_favorites
