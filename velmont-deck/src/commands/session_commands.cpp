// The session browser's commands: the list of the switched-on tools'
// sessions, and one session's messages.

#include <optional>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "settings/settings.hpp"
#include "usage/session_list.hpp"
#include "usage/session_transcript.hpp"

namespace velmont_deck::commands {

// What the UI asks of the list. Only `range` must be sent. `tools` left out means every
// switched-on tool, which is not the same as an empty list: that one names no tool at all.
struct ListSessionsInput {
    std::optional<std::vector<velmont_core::ToolId>> tools;
    std::optional<std::string> workspace;
    std::optional<std::string> query;
    velmont_core::UsageDateRange range = velmont_core::UsageDateRange::AllTime;
};

// `session_key` is compared whole with the keys of the listing, so it must be sent back exactly as
// a summary gave it.
struct GetSessionInput {
    std::string session_key;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::commands::ListSessionsInput> {
    static Status read(const Value& v, velmont_deck::commands::ListSessionsInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct ListSessionsInput")
            .optional("tools", out.tools)
            .optional("workspace", out.workspace)
            .optional("query", out.query)
            .required("range", out.range)
            .finish();
    }
};

template <>
struct Codec<velmont_deck::commands::GetSessionInput> {
    static Status read(const Value& v, velmont_deck::commands::GetSessionInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct GetSessionInput").required("sessionKey", out.session_key).finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

namespace core = velmont_core;
namespace sessions = velmont_core::sessions;

// A tool switched off in the settings is never listed, whatever was asked.
std::vector<core::ToolId> listed_tools(const core::Settings& settings, const std::optional<std::vector<core::ToolId>>& asked) {
    auto allowed = [&](core::ToolId t) { return settings.tools.get(t).enabled; };
    std::vector<core::ToolId> tools;
    // With nothing asked, the order is that of all_tools. Otherwise the caller's order and repeats
    // stay: asked for A, B, A with B switched off, the result is A, A.
    if (!asked) {
        for (core::ToolId t : core::all_tools)
            if (allowed(t)) tools.push_back(t);
        return tools;
    }
    for (core::ToolId t : *asked)
        if (allowed(t)) tools.push_back(t);
    return tools;
}

// The settings are loaded anew on each call, so a tool switched on or off counts from the next
// listing. The range bounds what is collected; tools, workspace and query then narrow that list.
IpcResult<std::vector<sessions::SessionSummary>> cmd_list_sessions(const dispatch::Call&, ListSessionsInput input) {
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    // Workspace and query are moved out of the input here; only the range is still read from it
    // below.
    sessions::SessionListFilter filter{listed_tools(*settings, input.tools), std::move(input.workspace),
                                       std::move(input.query)};
    auto listed = sessions::list_all_sessions(input.range);
    if (!listed) return std::unexpected(IpcError::from(listed.error()));
    return sessions::filter_sessions(std::move(*listed), filter);
}

// The session is found through the program's own listing, so the caller
// names a session, never a file or a database row.
IpcResult<std::vector<sessions::SessionMessage>> cmd_get_session(const dispatch::Call&, GetSessionInput input) {
    // All time, because the request carries no range: a session listed under any range must be
    // found again here.
    auto listed = sessions::list_all_sessions(core::UsageDateRange::AllTime);
    if (!listed) return std::unexpected(IpcError::from(listed.error()));
    auto found = std::find_if(listed->begin(), listed->end(), [&](const sessions::SessionSummary& s) {
        return s.session_key == input.session_key;
    });
    // A key can be out of date by the time it is sent, as when the session was removed after the
    // UI listed it, so a miss is an ordinary error answer.
    if (found == listed->end()) return std::unexpected(IpcError("session_source_unavailable", "Session no longer available"));
    // Tool and path both come from the listing's entry, which `found` points into, so `listed`
    // must stay alive and unchanged up to this call.
    return from_core(sessions::read_session_transcript(found->tool, found->source_path));
}

}  // namespace

void register_session_commands(dispatch::CommandTable& table) {
    // Each handler takes a single argument under the name "input", which the codecs above read
    // into its struct; a new field needs a line in its codec as well.
    table.add("cmd_list_sessions", cmd_list_sessions, "input");
    table.add("cmd_get_session", cmd_get_session, "input");
}

}  // namespace velmont_deck::commands
