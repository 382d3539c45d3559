/*
 * Writes the two session records as JSON objects whose keys are what a reader of the output looks
 * up, so renaming one breaks that reader.
 */
#include "usage/session_types.hpp"

namespace velmont_core::json {

Value Codec<sessions::SessionSummary>::write(const sessions::SessionSummary& x) {
    Value o = Value::object(10);
    o.push("sessionKey", x.session_key);
    o.push("tool", to_value(x.tool));
    o.push("title", x.title);
    // Optional fields go through to_value so that an empty one still gets its key.
    o.push("workspace", to_value(x.workspace));
    o.push("gitBranch", to_value(x.git_branch));
    o.push("model", to_value(x.model));
    o.push("startedAt", to_value(x.started_at));
    o.push("updatedAt", to_value(x.updated_at));
    o.push("messageCount", to_value(x.message_count));
    o.push("sourcePath", x.source_path);
    return o;
}

Value Codec<sessions::SessionMessage>::write(const sessions::SessionMessage& x) {
    Value o = Value::object(4);
    o.push("role", to_value(x.role));
    o.push("text", x.text);
    // Filled for tool calls; the transcript readers leave it empty for plain text.
    o.push("toolName", to_value(x.tool_name));
    o.push("timestamp", to_value(x.timestamp));
    return o;
}

}  // namespace velmont_core::json
