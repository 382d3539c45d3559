#pragma once
// The session browser's list: the sessions of Claude Code, Codex and Cursor
// for one date range, newest first, and the filter that narrows it by tool,
// project folder and search text. Nothing is cached: each call reads the
// tools' data anew.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "model/ids.hpp"
#include "usage/session_types.hpp"

namespace velmont_core::sessions {

// Claude Code's, then Codex's, then Cursor's sessions, stably sorted by
// `updatedAt` descending as text; sessions without it come last.
CoreResult<std::vector<SessionSummary>> list_all_sessions(UsageDateRange range);

struct SessionListFilter {
    // Only these tools; an empty list keeps nothing.
    std::optional<std::vector<ToolId>> tools;
    // Only sessions whose workspace is exactly this text (the home-relative
    // form the sessions carry).
    std::optional<std::string> workspace;
    // Only sessions whose title, workspace and branch, joined by spaces,
    // contain it, case ignored; fewer than 2 characters once trimmed count
    // as no query.
    std::optional<std::string> query;
};

// The sessions that pass every test of the filter, in their given order.
std::vector<SessionSummary> filter_sessions(std::vector<SessionSummary> sessions, const SessionListFilter& filter);

}  // namespace velmont_core::sessions
