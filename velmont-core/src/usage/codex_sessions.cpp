/*
 * Walks the transcript folders for paths, drops those modified before the cutoff, and turns each
 * remaining file into a summary in one pass over its lines. The thread names are read once per
 * listing, after the filter, and shared by all the summaries. A name from that index takes
 * precedence over a title drawn from the messages. Failures stay local: a bad index costs only its
 * names, a bad transcript only its own session.
 */
#include "usage/codex_sessions.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "base/paths.hpp"
#include "usage/session_json.hpp"
#include "usage/session_titles.hpp"
#include "usage/transcript_files.hpp"

namespace velmont_core::sessions {

namespace fs = std::filesystem;

namespace {

// Dated folders: sessions/YYYY/MM/DD/rollout-....jsonl, with a level to spare.
constexpr uint32_t transcript_depth = 4;

using ThreadNames = std::unordered_map<std::string, std::string>;

// The members a listing reads: those of the session record and the kind
// of each event; message texts are read again only while the session has
// no title yet, and tool output and response bodies are skipped.
constexpr json::Keep git_members[] = {{"branch"}};
// The "type" in here is the kind of event, apart from the "type" of the line itself; summarize
// needs both. Leaving a member out of these lists makes text_member find nothing, so a new field
// must be added here before it can be read.
constexpr json::Keep payload_members[] = {{"id"},  {"timestamp"},        {"cwd"},
                                          {"model_provider"}, {"git", git_members}, {"type"}};
constexpr json::Keep line_members[] = {{"timestamp"}, {"type"}, {"payload", payload_members}};
constexpr json::Keep message_member[] = {{"message"}};
constexpr json::Keep title_members[] = {{"payload", message_member}};
constexpr json::Keep index_members[] = {{"id"}, {"thread_name"}};

// Id to thread name; a later line for an id wins. Unreadable means empty.
ThreadNames read_thread_names() {
    ThreadNames names;
    auto read = for_each_json_line(codex_session_index_path(), {index_members}, [&](const JsonLine& line) {
        // A line that is not JSON is passed over: true asks for the next line, false would end the
        // reading.
        if (!line.value) return true;
        const std::string* id = text_member(*line.value, {"id"});
        const std::string* name = text_member(*line.value, {"thread_name"});
        if (id && name) names[*id] = *name;
        return true;
    });
    // A read that fails part-way may have filled some names already. They are dropped, so that
    // every title of this listing then comes from the messages.
    if (!read) names.clear();
    return names;
}

// One pass with two states: until is_session is set, the callback expects the session record;
// after that it counts messages, moves updated_at and looks for a title. None comes back for a
// file that cannot be read, is empty or begins with something else.
std::optional<SessionSummary> summarize(const fs::path& file, const fs::path& home, const ThreadNames& names) {
    SessionSummary s;
    s.tool = ToolId::Codex;
    std::string id;
    bool is_session = false;
    std::optional<std::string> title;
    // The first line that is not blank must be the session record; when it
    // is not, the rest of the file is not read.
    auto read = for_each_json_line(file, {line_members}, [&](const JsonLine& parsed) {
        if (!is_session) {
            if (!parsed.value) return false;
            const json::Value& line = *parsed.value;
            const std::string* type = text_member(line, {"type"});
            const std::string* meta_id = text_member(line, {"payload", "id"});
            // The id is the one member of the record that must be there, as the session key and
            // the thread name lookup are built on it. The start time, folder, provider and branch
            // may each be missing.
            if (!type || *type != "session_meta" || !meta_id) return false;
            is_session = true;
            id = *meta_id;
            if (const std::string* at = text_member(line, {"payload", "timestamp"})) s.started_at = *at;
            if (const std::string* cwd = text_member(line, {"payload", "cwd"})) s.workspace = paths::tildify(*cwd, home);
            if (const std::string* provider = text_member(line, {"payload", "model_provider"})) s.model = *provider;
            if (const std::string* branch = text_member(line, {"payload", "git", "branch"})) s.git_branch = *branch;
            // A transcript that holds nothing but its record thus still has an update time, if the
            // record gives a start.
            s.updated_at = s.started_at;
            return true;
        }
        // Past the first line, broken JSON costs only that line, for instance a last line still
        // being written.
        if (!parsed.value) return true;
        const json::Value& line = *parsed.value;
        // Taken before the kind is checked, so lines that are not messages count as activity too.
        // The last stamp in file order wins, even if an earlier line bears a later time.
        if (const std::string* at = text_member(line, {"timestamp"})) s.updated_at = *at;
        const std::string* type = text_member(line, {"type"});
        const std::string* kind = text_member(line, {"payload", "type"});
        // Only messages of the user and the agent are counted: a session record followed by one of
        // each and a tool event adds 2.
        if (!type || *type != "event_msg" || !kind || (*kind != "user_message" && *kind != "agent_message")) return true;
        ++s.message_count;
        if (title) return true;
        // The value at hand was parsed without the message text, so the raw line is parsed a
        // second time for it alone. A message without text leaves the title unset and the next one
        // is tried; once it is set, the check above spares the second parse.
        if (auto with_message = parse_line(parsed.text, {title_members}))
            if (const std::string* message = text_member(*with_message, {"payload", "message"}))
                title = truncate_title(*message);
        return true;
    });
    // A read error drops the session even when its record was taken, so that no half-counted
    // summary is listed.
    if (!read || !is_session) return std::nullopt;
    s.session_key = "codex:" + id;
    auto named = names.find(id);
    if (named != names.end()) s.title = named->second;
    else s.title = title ? std::move(*title) : std::string(untitled_session);
    s.source_path = path_text(file);
    return s;
}

}  // namespace

fs::path codex_sessions_root() { return paths::home_dir() / ".codex" / "sessions"; }

fs::path codex_session_index_path() { return paths::home_dir() / ".codex" / "session_index.jsonl"; }

// The depth is what is left of the allowance: from 4, a year folder is walked with 3, a month with
// 2, a day with 1 and one more level with 0. At 0 files are still taken, but no folder is entered.
void collect_jsonl_files(const fs::path& folder, uint32_t depth, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return;
    // Errors arrive in ec instead of as exceptions. One in the middle of a folder ends that folder
    // only, and the paths already appended stay.
    for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        // Looks at the entry itself, not at what a link points to; a link back to a parent folder
        // can therefore not send the recursion round in circles.
        const fs::file_type type = entry->symlink_status(type_ec).type();
        if (type_ec || type == fs::file_type::none || type == fs::file_type::not_found) continue;
        if (type == fs::file_type::directory) {
            if (depth != 0) collect_jsonl_files(entry->path(), depth - 1, out);
        } else if (entry->path().extension() == ".jsonl") {
            out.push_back(entry->path());
        }
    }
}

CoreResult<std::vector<SessionSummary>> list_codex_sessions(UsageDateRange range) {
    const Cutoff cutoff = cutoff_for(range);
    std::vector<fs::path> files;
    collect_jsonl_files(codex_sessions_root(), transcript_depth, files);
    // Filtering by the file's modification time comes first because it needs no file to be opened
    // and parsed.
    std::erase_if(files, [&](const fs::path& file) { return modified_before(file, cutoff); });
    if (files.empty()) return std::vector<SessionSummary>{};
    const ThreadNames names = read_thread_names();
    const fs::path home = paths::home_dir();
    return summarize_all(files, [&](const fs::path& file) { return summarize(file, home, names); });
}

}  // namespace velmont_core::sessions
