#pragma once
// One session's messages, read from where its summary says: the transcript
// file of a Claude Code or Codex session, or the bubble rows of a Cursor
// conversation. Only reads; records that yield no message are skipped.

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/ids.hpp"
#include "usage/session_types.hpp"

namespace velmont_core::sessions {

// The messages in transcript order. `source_path` is the summary's
// `sourcePath`: a file path, or Cursor's composer id. Fails with
// SessionSourceUnavailable when the file (its path as text) or the database
// (the database path) is not there, with Io when the file cannot be read
// or is not UTF-8, and with SessionSourceUnavailable "no session reader
// for tool <Name>" for the tools that keep no sessions.
CoreResult<std::vector<SessionMessage>> read_session_transcript(ToolId tool, std::string_view source_path);

}  // namespace velmont_core::sessions
