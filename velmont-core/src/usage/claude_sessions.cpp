/*
 * Lists Claude sessions by summarizing the .jsonl transcripts that lie directly in the project
 * folders. Paths are collected first, filtered by modification time, and summarize_all then runs
 * summarize on them. Each transcript is read line by line in one pass, with the set of kept
 * members narrowed on the way to limit parsing. Folders that cannot be opened are left out, and a
 * missing projects root gives an empty list, not an error.
 */
#include "usage/claude_sessions.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "base/paths.hpp"
#include "base/text_trim.hpp"
#include "base/utf8.hpp"
#include "usage/session_json.hpp"
#include "usage/session_titles.hpp"
#include "usage/transcript_files.hpp"

namespace velmont_core::sessions {

namespace fs = std::filesystem;

namespace {

// The text of a user line that may title the session: the content string,
// or the first "text" element of a content array.
const std::string* candidate_text(const json::Value& line) {
    const json::Value* content = member(line, {"message", "content"});
    if (!content) return nullptr;
    if (content->is_string()) return &content->as_string();
    if (!content->is_array()) return nullptr;
    for (const json::Value& element : content->as_array()) {
        const std::string* type = text_member(element, {"type"});
        // The first text element decides. If it carries no text string the line has no candidate,
        // even when later elements do.
        if (type && *type == "text") return text_member(element, {"text"});
    }
    return nullptr;
}

// A slash command's arguments stand for the whole message.
std::string_view command_args(std::string_view candidate) {
    static constexpr std::string_view open = "<command-args>", close = "</command-args>";
    const std::size_t from = candidate.find(open);
    if (from == std::string_view::npos) return candidate;
    const std::size_t inner = from + open.size();
    // The closing tag is searched only behind the opening one. "<command-args> fix it
    // </command-args>" gives "fix it"; with either tag absent the whole message is kept.
    const std::size_t to = candidate.find(close, inner);
    if (to == std::string_view::npos) return candidate;
    return text_trim::trim(candidate.substr(inner, to - inner));
}

// A listing reads these members of every line and skips the message
// bodies; once the folder and branch are known, lines are read without
// them, and the content of a user line is read again only while the
// session has no title yet.
constexpr json::Keep summary_members[] = {{"cwd"}, {"gitBranch"}, {"slug"}, {"timestamp"}, {"type"}};
constexpr json::Keep later_members[] = {{"slug"}, {"timestamp"}, {"type"}};
constexpr json::Keep content_member[] = {{"content"}};
// The nesting keeps message and, inside it, only content.
constexpr json::Keep title_members[] = {{"message", content_member}};

std::optional<SessionSummary> summarize(const fs::path& file, const fs::path& home) {
    const fs::path stem = file.stem();
    // The file stem becomes part of the session key, so a name that is not valid UTF-8 gives no
    // summary.
    if (stem.empty() || !utf8::is_valid(stem.native())) return std::nullopt;

    SessionSummary s;
    s.session_key = "claude:" + stem.native();
    s.tool = ToolId::Claude;
    std::optional<std::string> slug, title;
    LineFilter filter{summary_members};
    auto read = for_each_json_line(file, filter, [&](const JsonLine& parsed) {
        // A line that yields no value is passed over, and reading goes on with the next.
        if (!parsed.value) return true;
        const json::Value& line = *parsed.value;
        if (!s.workspace)
            if (const std::string* cwd = text_member(line, {"cwd"})) s.workspace = paths::tildify(*cwd, home);
        if (!s.git_branch)
            if (const std::string* branch = text_member(line, {"gitBranch"})) s.git_branch = *branch;
        if (!slug)
            if (const std::string* v = text_member(line, {"slug"})) slug = *v;
        // This has to follow both lookups, and it affects the lines after this one. In a
        // transcript that never names a branch, the full member set stays in use.
        if (s.workspace && s.git_branch) filter.keep = later_members;
        // Taken from lines of every type, in file order: the first timestamp is the start and the
        // last one seen is the update time. The values are not compared.
        if (const std::string* at = text_member(line, {"timestamp"})) {
            if (!s.started_at) s.started_at = *at;
            s.updated_at = *at;
        }
        const std::string* type = text_member(line, {"type"});
        if (!type || (*type != "user" && *type != "assistant")) return true;
        ++s.message_count;
        if (*type != "user" || title) return true;
        // The kept members lack the message body, so the raw line is parsed again for it. A user
        // line without text leaves the title unset, and the next user line is tried.
        if (auto with_content = parse_line(parsed.text, {title_members}))
            if (const std::string* candidate = candidate_text(*with_content))
                title = first_line_title(command_args(*candidate));
        return true;
    });
    if (!read) return std::nullopt;
    // The title from a user message comes first, then the slug, then the fixed text for untitled
    // sessions.
    s.title = title ? std::move(*title) : slug ? std::move(*slug) : std::string(untitled_session);
    s.source_path = path_text(file);
    return s;
}

}  // namespace

fs::path claude_projects_root() { return paths::home_dir() / ".claude" / "projects"; }

CoreResult<std::vector<SessionSummary>> list_claude_sessions(UsageDateRange range) {
    const Cutoff cutoff = cutoff_for(range);
    std::vector<fs::path> transcripts;
    std::error_code ec;
    fs::directory_iterator projects(claude_projects_root(), ec);
    if (ec) return std::vector<SessionSummary>{};
    for (auto project = fs::begin(projects); project != fs::end(projects); project.increment(ec)) {
        if (ec) break;
        // The entry's own type: a project folder that is a link is never
        // entered.
        std::error_code type_ec;
        if (project->symlink_status(type_ec).type() != fs::file_type::directory) continue;
        // Both loops share ec, so a folder's error is cleared before the outer walk goes on; one
        // unreadable folder costs only its own sessions.
        fs::directory_iterator files(project->path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        for (auto file = fs::begin(files); file != fs::end(files); file.increment(ec)) {
            if (ec) break;
            const fs::path& p = file->path();
            // The time test comes before any transcript is opened, so files older than the range
            // are not parsed.
            if (p.extension() != ".jsonl" || modified_before(p, cutoff)) continue;
            transcripts.push_back(p);
        }
        ec.clear();
    }
    // Looked up once and shared by all the summaries.
    const fs::path home = paths::home_dir();
    return summarize_all(transcripts, [&](const fs::path& file) { return summarize(file, home); });
}

}  // namespace velmont_core::sessions
