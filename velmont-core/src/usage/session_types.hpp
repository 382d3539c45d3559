#pragma once
// The session browser's two records: one listed conversation of a tool and
// one message of its transcript, with the JSON forms the UI reads. Absent
// values travel as null; every key is always written.

#include <cstdint>
#include <optional>
#include <string>

#include "json/read.hpp"
#include "model/ids.hpp"

namespace velmont_core::sessions {

struct SessionSummary {
    // The tool's prefix and its own id: "claude:<stem>", "codex:<id>",
    // "cursor:<composer id>".
    std::string session_key;
    ToolId tool = ToolId::Claude;
    std::string title;
    // Home-relative ("~/...") where the folder lies under the home folder.
    std::optional<std::string> workspace;
    std::optional<std::string> git_branch;
    std::optional<std::string> model;
    // Time stamps as the tool wrote them; compared as text, never parsed.
    std::optional<std::string> started_at;
    std::optional<std::string> updated_at;
    uint32_t message_count = 0;
    // Where the transcript is read from: a file path, or Cursor's composer id.
    std::string source_path;
    bool operator==(const SessionSummary&) const = default;
};

enum class SessionRole { User, Assistant, Tool, System };

struct SessionMessage {
    SessionRole role = SessionRole::User;
    // As the source stores it, untrimmed; a tool call's generated text.
    std::string text;
    std::optional<std::string> tool_name;
    std::optional<std::string> timestamp;
    bool operator==(const SessionMessage&) const = default;
};

// The title of a session that names none.
inline constexpr std::string_view untitled_session = "Untitled session";

}  // namespace velmont_core::sessions

namespace velmont_core {
inline constexpr std::array<std::string_view, 4> session_role_names{"user", "assistant", "tool", "system"};
template <>
constexpr std::span<const std::string_view> wire_names<sessions::SessionRole>() {
    return session_role_names;
}
}  // namespace velmont_core

namespace velmont_core::json {

VDECK_ENUM_CODEC(sessions::SessionRole)

template <>
struct Codec<sessions::SessionSummary> {
    static Value write(const sessions::SessionSummary& x);
};

template <>
struct Codec<sessions::SessionMessage> {
    static Value write(const sessions::SessionMessage& x);
};

}  // namespace velmont_core::json
