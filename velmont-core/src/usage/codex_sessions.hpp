#pragma once
// Codex's sessions: JSON-lines transcripts in dated folders under
// ~/.codex/sessions, whose first line describes the session, titled by the
// thread names of ~/.codex/session_index.jsonl where it has one.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "model/ids.hpp"
#include "usage/session_types.hpp"

namespace velmont_core::sessions {

// ~/.codex/sessions
std::filesystem::path codex_sessions_root();
// ~/.codex/session_index.jsonl
std::filesystem::path codex_session_index_path();

// Appends the files named "*.jsonl" under `folder`, at most `depth` folder
// levels below it, in listing order. Links are never entered (a link whose
// name ends in ".jsonl" is taken like a file); folders that cannot be
// listed are passed over.
void collect_jsonl_files(const std::filesystem::path& folder, uint32_t depth, std::vector<std::filesystem::path>& out);

// Every Codex transcript modified within the range whose first line is a
// session record, in the order of collect_jsonl_files. Never fails: what
// cannot be listed or read is left out.
CoreResult<std::vector<SessionSummary>> list_codex_sessions(UsageDateRange range);

}  // namespace velmont_core::sessions
