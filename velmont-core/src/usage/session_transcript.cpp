/*
 * Rebuilds a conversation as a flat list of messages from one of two kinds of source. Claude and
 * Codex transcripts are read line by line, each JSON record going to the reader of its tool, while
 * Cursor messages come from database rows selected by composer id. The readers append to one
 * output vector, so messages keep the order of the source, and plain text passes through
 * add_message, which drops blank entries.
 */
#include "usage/session_transcript.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/text_trim.hpp"
#include "json/write.hpp"
#include "usage/cursor_db.hpp"
#include "usage/session_json.hpp"
#include "usage/transcript_files.hpp"

namespace velmont_core::sessions {

namespace fs = std::filesystem;

namespace {

// What a Cursor bubble gives a message.
constexpr json::Keep message_members[] = {{"type"}, {"text"}, {"createdAt"}};

// Copies the text, because the pointer leads into a JSON value that is gone once its record has
// been handled.
std::optional<std::string> optional_text(const std::string* s) {
    if (!s) return std::nullopt;
    return *s;
}

// Blankness is only tested; the text is stored with its white space as it came.
void add_message(std::vector<SessionMessage>& out, SessionRole role, const std::string& text,
                 const std::optional<std::string>& timestamp) {
    if (text_trim::is_blank(text)) return;
    out.push_back(SessionMessage{role, text, std::nullopt, timestamp});
}

// A tool call as "<name>(<input as compact JSON, keys sorted>)".
SessionMessage tool_call(const json::Value& element, const std::optional<std::string>& timestamp) {
    const std::string* name = text_member(element, {"name"});
    // A call without a textual name still becomes a message: with no input either, it reads
    // "tool()".
    std::string tool = name ? *name : "tool";
    std::string input;
    // Input that cannot be written as JSON leaves the parentheses empty instead of losing the
    // call.
    if (const json::Value* v = member(element, {"input"})) input = json::write_sorted(*v).value_or("");
    return SessionMessage{SessionRole::Tool, tool + "(" + input + ")", tool, timestamp};
}

// One record can yield several messages, since its content is either a plain string or an array of
// typed elements. An array holding a text and a tool_use gives two messages with the same time
// stamp, the second under the Tool role whatever the record's own role is. Elements of another
// type are passed over.
void read_claude_record(const json::Value& record, std::vector<SessionMessage>& out) {
    const std::string* type = text_member(record, {"type"});
    if (!type || (*type != "user" && *type != "assistant")) return;
    const SessionRole role = *type == "user" ? SessionRole::User : SessionRole::Assistant;
    const std::optional<std::string> timestamp = optional_text(text_member(record, {"timestamp"}));
    const json::Value* content = member(record, {"message", "content"});
    if (!content) return;
    if (content->is_string()) return add_message(out, role, content->as_string(), timestamp);
    if (!content->is_array()) return;
    for (const json::Value& element : content->as_array()) {
        const std::string* kind = text_member(element, {"type"});
        if (!kind) continue;
        if (*kind == "text") {
            if (const std::string* text = text_member(element, {"text"})) add_message(out, role, *text, timestamp);
        } else if (*kind == "tool_use") {
            out.push_back(tool_call(element, timestamp));
        }
    }
}

// Takes messages from event_msg records only, and the role from the payload's type, not from the
// record's.
void read_codex_record(const json::Value& record, std::vector<SessionMessage>& out) {
    const std::string* type = text_member(record, {"type"});
    if (!type || *type != "event_msg") return;
    const std::string* kind = text_member(record, {"payload", "type"});
    if (!kind || (*kind != "user_message" && *kind != "agent_message")) return;
    const SessionRole role = *kind == "user_message" ? SessionRole::User : SessionRole::Assistant;
    if (const std::string* message = text_member(record, {"payload", "message"}))
        add_message(out, role, *message, optional_text(text_member(record, {"timestamp"})));
}

CoreResult<std::vector<SessionMessage>> read_file_transcript(ToolId tool, std::string_view source_path) {
    const fs::path file(source_path);
    std::error_code ec;
    // With an error code the check does not throw; a path that cannot be examined counts as
    // unavailable, like a folder.
    if (!fs::is_regular_file(file, ec)) return std::unexpected(CoreError::session_source_unavailable(std::string(source_path)));
    std::vector<SessionMessage> out;
    auto read = for_each_json_line(file, {}, [&](const JsonLine& line) {
        // A line without a parsed value is skipped and does not fail the transcript.
        if (!line.value) return true;
        if (tool == ToolId::Claude) read_claude_record(*line.value, out);
        else read_codex_record(*line.value, out);
        return true;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

// Messages follow rowid order, not their createdAt text. A missing database is an error, but a
// query that cannot be prepared or bound yields an empty transcript.
CoreResult<std::vector<SessionMessage>> read_cursor_transcript(std::string_view composer_id) {
    const fs::path db_path = cursor_global_db_path();
    std::error_code ec;
    auto db = fs::is_regular_file(db_path, ec) ? CursorDb::open(db_path) : std::nullopt;
    if (!db) return std::unexpected(CoreError::session_source_unavailable(path_text(db_path)));
    std::vector<SessionMessage> out;
    auto rows = db->query("SELECT value FROM cursorDiskKV WHERE key LIKE ?1 ORDER BY rowid");
    // The composer id is bound, never spliced into the statement.
    if (!rows || !rows->bind_text(1, "bubbleId:" + std::string(composer_id) + ":%")) return out;
    while (rows->next()) {
        auto bubble = cursor_json_column(rows->row(), 0, message_members);
        if (!bubble) continue;
        const json::Value* type = member(*bubble, {"type"});
        // The number is tagged, and `u` may be read only under the U64 tag, so this test must come
        // before the next line.
        if (!type || !type->is_number() || type->as_number().tag != json::Number::Tag::U64) continue;
        const uint64_t kind = type->as_number().u;
        // Type 1 is the user and 2 the assistant; bubbles of other types give no message.
        if (kind != 1 && kind != 2) continue;
        const std::string* text = text_member(*bubble, {"text"});
        if (!text) continue;
        add_message(out, kind == 1 ? SessionRole::User : SessionRole::Assistant, *text,
                    optional_text(text_member(*bubble, {"createdAt"})));
    }
    return out;
}

}  // namespace

CoreResult<std::vector<SessionMessage>> read_session_transcript(ToolId tool, std::string_view source_path) {
    // The meaning of `source_path` depends on the tool: a file path for the first two, a composer
    // id for Cursor.
    switch (tool) {
        case ToolId::Claude:
        case ToolId::Codex: return read_file_transcript(tool, source_path);
        case ToolId::Cursor: return read_cursor_transcript(source_path);
        default: break;
    }
    return std::unexpected(CoreError::session_source_unavailable("no session reader for tool " + message_name(tool)));
}

}  // namespace velmont_core::sessions
