/*
 * Gathers the sessions of three tools into one list and narrows such a list by a filter. Listing
 * and filtering are separate steps: the first reads and sorts, the second only removes from the
 * vector it is given, so the sort order survives.
 */
#include "usage/session_list.hpp"

#include <algorithm>
#include <iterator>

#include "base/text_trim.hpp"
#include "base/unicode_lower.hpp"
#include "base/utf8.hpp"
#include "usage/claude_sessions.hpp"
#include "usage/codex_sessions.hpp"
#include "usage/cursor_sessions.hpp"

namespace velmont_core::sessions {

namespace {

// Missing parts still leave their spaces, so a title "Fix" without workspace or branch gives "fix"
// and two spaces.
std::string search_text(const SessionSummary& s) {
    std::string text = s.title;
    text += ' ';
    if (s.workspace) text += *s.workspace;
    text += ' ';
    if (s.git_branch) text += *s.git_branch;
    return unicode_lower::lower(text);
}

}  // namespace

CoreResult<std::vector<SessionSummary>> list_all_sessions(UsageDateRange range) {
    using Lister = CoreResult<std::vector<SessionSummary>> (*)(UsageDateRange);
    std::vector<SessionSummary> all;
    for (Lister list : {Lister(list_claude_sessions), Lister(list_codex_sessions), Lister(list_cursor_sessions)}) {
        auto listed = list(range);
        // One failing tool fails the whole list; sessions already gathered are dropped.
        if (!listed) return std::unexpected(std::move(listed.error()));
        all.insert(all.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
    }
    std::stable_sort(all.begin(), all.end(), [](const SessionSummary& a, const SessionSummary& b) {
        // Two sessions without a time stamp compare as equal, which keeps the ordering strict and
        // leaves them in gathering order.
        if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at.has_value();
        return *a.updated_at > *b.updated_at;
    });
    return all;
}

std::vector<SessionSummary> filter_sessions(std::vector<SessionSummary> sessions, const SessionListFilter& filter) {
    std::optional<std::string> query;
    if (filter.query) {
        const std::string_view trimmed = text_trim::trim(*filter.query);
        if (utf8::count(trimmed) >= 2) query = unicode_lower::lower(trimmed);
    }
    std::erase_if(sessions, [&](const SessionSummary& s) {
        if (filter.tools && std::find(filter.tools->begin(), filter.tools->end(), s.tool) == filter.tools->end())
            return true;
        // A session without a workspace never equals a given one, so it is removed too.
        if (filter.workspace && s.workspace != filter.workspace) return true;
        return query && search_text(s).find(*query) == std::string::npos;
    });
    return sessions;
}

}  // namespace velmont_core::sessions
