#pragma once
// Claude Code's sessions: one JSON-lines transcript per session in a folder
// per project under ~/.claude/projects, each summarised as it is found.

#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "model/ids.hpp"
#include "usage/session_types.hpp"

namespace velmont_core::sessions {

// ~/.claude/projects
std::filesystem::path claude_projects_root();

// Every transcript "<project>/<stem>.jsonl" modified within the range, in
// listing order. Never fails: what cannot be listed or read is left out.
CoreResult<std::vector<SessionSummary>> list_claude_sessions(UsageDateRange range);

}  // namespace velmont_core::sessions
