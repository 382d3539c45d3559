#pragma once
// What the readers of Claude Code's and Codex's JSON-lines transcripts have
// in common: the lines as JSON values, the "present as text" test, and the
// date range as a cut-off on a file's modification time. The files belong
// to the tools: they are only ever read.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "model/ids.hpp"
#include "usage/session_types.hpp"

namespace velmont_core::sessions {

namespace fs = std::filesystem;

// One line of a transcript that is not blank: trimmed of white space, and
// its JSON value, none when it does not parse as one (a line cut short by
// a tool still writing it).
struct JsonLine {
    std::string_view text;
    const json::Value* value;
};

// What the lines keep: every member, or only those `keep` names (see
// json::parse_kept), which spares copying the long texts a listing never
// looks at.
struct LineFilter {
    std::optional<std::span<const json::Keep>> keep;
};

// Streams the file at `p` and hands over each line that is not blank,
// until `on_line` returns false. `filter` is read anew for each line, so
// the caller may narrow it as it learns what it still needs. Fails as line_reader::for_each_line does
// (missing, unreadable, not a regular file, not UTF-8).
CoreResult<void> for_each_json_line(const fs::path& p, const LineFilter& filter,
                                    const std::function<bool(const JsonLine& line)>& on_line);

// A line's JSON value with the members `keep` names.
std::optional<json::Value> parse_line(std::string_view text, const LineFilter& filter);

using Cutoff = std::optional<std::chrono::system_clock::time_point>;

// Now minus the range's window; none for "allTime".
Cutoff cutoff_for(UsageDateRange range);

// Whether the file (links followed) was last modified before the cut-off.
// A time that cannot be read keeps the file.
bool modified_before(const fs::path& p, const Cutoff& cutoff);

// The path's text for a summary; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& p);

// What `summarize` makes of each of `files`, in their order, leaving out
// the files it gives none for. The files are read side by side on the
// machine's cores: a listing reads every transcript of a tool.
std::vector<SessionSummary> summarize_all(const std::vector<fs::path>& files,
                                          const std::function<std::optional<SessionSummary>(const fs::path&)>& summarize);

}  // namespace velmont_core::sessions
