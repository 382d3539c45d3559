#pragma once
// The `vdeck` link ~/.velmont-deck/bin/vdeck: a symbolic link to the
// running executable, made or retargeted at every desktop start, so that
// harnesses reach the headless command line by that name. Something that is
// not a link at the path is the user's and is never touched.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace velmont_core::cli_link {

namespace fs = std::filesystem;

struct LinkOutcome {
    enum class Kind { Created, Retargeted, Unchanged, Conflict };
    Kind kind = Kind::Created;
    // Retargeted: the old link's stored target.
    fs::path previous;
};

// ~/.velmont-deck/bin/vdeck
fs::path default_link_path();

// Makes `link` a link whose text is `target`, unchanged. An existing link to
// another target is replaced in one rename through a fresh temporary link
// beside it (the atomic writer's kind of name); one
// to the same path (compared by components) is left alone.
CoreResult<LinkOutcome> ensure(const fs::path& target, const fs::path& link);

// The line the desktop start writes to standard error about the outcome
// (without its line break); none for an unchanged link.
std::optional<std::string> report(const CoreResult<LinkOutcome>& outcome);

}  // namespace velmont_core::cli_link
