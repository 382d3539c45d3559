/*
 * Searches the skills directory, checks that npx runs, and builds and runs the command lines that
 * install or update skills. A search goes from the trimmed query to a URL, through the caller's
 * GET function, and back through the JSON codecs, where each raw hit gains its links. An install
 * first checks its reference, slug and folder, then runs npx with the login PATH and gathers both
 * output streams into one report. A separate walk finds an installed skill's folder in a tree,
 * without following links that lead out of it.
 */
#include "skills/skill_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/app_config.hpp"
#include "base/path_compare.hpp"
#include "base/text_trim.hpp"
#include "base/tree_walk.hpp"
#include "base/utf8.hpp"
#include "skills/shell_env.hpp"

namespace velmont_core::skill_source {

namespace {

// npx has no time limit of its own; one that waits on a prompt must not
// hold the check forever.
constexpr std::chrono::seconds cli_check_time_limit{60};

// Compares ASCII ranges directly, so the locale has no influence and the bytes of a multi-byte
// UTF-8 character are refused.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// True for an empty string as well, so both validators test for emptiness themselves.
bool only_name_chars(std::string_view s) {
    for (char c : s)
        if (!is_name_char(c)) return false;
    return true;
}

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // char may be signed; without the cast a byte such as 0xC3 could be negative and index
        // outside `hex`. As unsigned it gives 12 and 3, so "é" (C3 A9) becomes "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string_view trim(std::string_view s) { return text_trim::trim(s); }

// Copies each view into a string of its own, so the argument list does not depend on how long the
// caller's text lives.
void append_args(std::vector<std::string>& out, std::initializer_list<std::string_view> args) {
    for (std::string_view a : args) out.emplace_back(a);
}

// The version check and the install, update and library commands all come through here, so a
// setting added here reaches every npx run.
child_process::Command npx_command(std::vector<std::string> args) {
    child_process::Command command = shell_env::command_with_login_path("npx");
    command.env("DISABLE_TELEMETRY", "1").args(args);
    return command;
}

// Whether the folder at `path` lies inside the walk's root once links are
// resolved. The tree was written by a downloaded program: a link in it may
// lead anywhere, and what is found here is copied into the library.
bool stays_inside(const fs::path& path, const fs::path& real_root) {
    if (path_compare::type_at(path) != fs::file_type::symlink) return true;  // its parent is inside
    std::error_code ec;
    // canonical fails on a link whose target does not exist, and such a link is refused like one
    // that leads outside.
    const fs::path target = fs::canonical(path, ec);
    return !ec && path_compare::is_under(real_root, target);
}

// The root is depth 0: a folder found lies one to seven levels below it.
std::optional<fs::path> locate_below(const fs::path& dir, std::string_view name, std::size_t depth,
                                     const fs::path& real_root, tree_walk::WalkPath& walk) {
    // `depth` is the level of `dir` itself. A folder at depth 6 is still listed, so its children
    // at level 7 can match, but the call made for such a child stops here.
    if (depth >= 7) return std::nullopt;
    auto listing = tree_walk::Listing::open(dir);
    if (!listing) return std::nullopt;
    auto step = walk.enter(listing->id());
    if (!step) return std::nullopt;  // a link back up the current path
    while (auto entry = listing->next()) {
        if (entry->type != tree_walk::EntryType::Folder) continue;
        if (entry->name == ".git" || entry->name == "node_modules") continue;
        fs::path path = dir / entry->name;
        // Stands before both the match and the descent, so a link leading outside is neither
        // returned nor entered.
        if (!stays_inside(path, real_root)) continue;
        // A folder is tested before its contents, but its contents come before its next sibling: a
        // deep match in an earlier folder wins over a shallow one in a later folder. A folder with
        // the right name but no SKILL.md is still searched.
        if (entry->name == name && listing->has_file((entry->name + "/SKILL.md").c_str())) return path;
        if (auto found = locate_below(path, name, depth + 1, real_root, walk)) return found;
    }
    return std::nullopt;
}

}  // namespace

// --- the directory -------------------------------------------------------------------------

std::string directory_url() {
    // Read anew on each call and not cached, so search URLs and page links both follow the current
    // environment.
    const char* over = std::getenv(directory_url_variable);
    std::string url = over && *over ? over : std::string(app_config::skills_directory_url());
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Trimming precedes encoding, since an encoded space could no longer be trimmed. The query " c++ "
// with limit 30 ends in "/api/search?q=c%2B%2B&limit=30".
std::string search_url(std::string_view query, uint32_t limit) {
    return directory_url() + "/api/search?q=" + percent_encode(trim(query)) + "&limit=" + std::to_string(limit);
}

CoreResult<std::vector<SkillSearchHit>> parse_search_response(std::string_view body) {
    // One answer gives either all its hits or an error; an answer without a "skills" member
    // decodes to an empty list and so to no hits.
    auto raw = json::from_text<RawSearchResponse>(body);
    if (!raw) return std::unexpected(CoreError::skill_search("malformed search response: " + raw.error().text()));
    std::vector<SkillSearchHit> hits;
    hits.reserve(raw->skills.size());
    for (RawSearchHit& h : raw->skills) hits.push_back(enrich_hit(std::move(h)));
    return hits;
}

SkillSearchHit enrich_hit(RawSearchHit raw) {
    SkillSearchHit hit;
    hit.install_ref = raw.source;
    // A source without a slash gets no link, and the optional stays empty.
    if (raw.source.find('/') != std::string::npos) hit.github_url = std::string(github_url) + "/" + raw.source;
    std::string page = directory_url();
    std::size_t start = 0;
    // Encodes segment by segment, because encoding the whole id would turn its slashes into %2F.
    // The id "a/b c" adds "/a/b%20c". On the last segment `slash` is npos, which as a length takes
    // the rest of the string.
    for (;;) {
        std::size_t slash = raw.id.find('/', start);
        page += '/';
        page += percent_encode(std::string_view(raw.id).substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    hit.page_url = std::move(page);
    // The moves come last: the links above are built from `raw.id` and `raw.source`, which would
    // be left unspecified by an earlier move.
    hit.id = std::move(raw.id);
    hit.skill_id = std::move(raw.skill_id);
    hit.name = std::move(raw.name);
    hit.source = std::move(raw.source);
    hit.installs = raw.installs;
    return hit;
}

std::string status_text(long status) {
    // Searched from top to bottom with the first match taken, so the order of rows does not matter
    // but each code should appear once.
    static constexpr std::pair<long, std::string_view> reasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : reasons)
        if (code == status) return std::to_string(status) + " " + std::string(reason);
    return std::to_string(status);
}

// --- the provider ----------------------------------------------------------------------------

std::unique_ptr<SkillProvider> provider_for(std::string_view id) {
    // Makes a new object for each call. QuilleryProvider has no fields, so one instance serves as
    // well as another; callers must test for null before use.
    if (id == quillery_id) return std::make_unique<QuilleryProvider>();
    return nullptr;
}

CoreResult<std::vector<SkillSearchHit>> QuilleryProvider::search(std::string_view query, uint32_t limit,
                                                                 const HttpGet& get) const {
    // Counts bytes, not characters: "a" is too short, while a lone "é" has two bytes and is sent.
    // This test precedes the one for `get`, so a short query succeeds even without a client.
    if (trim(query).size() < 2) return std::vector<SkillSearchHit>{};
    // Calling an empty std::function would throw, so it is turned into an ordinary error first.
    if (!get) return std::unexpected(CoreError::skill_search("no HTTP client"));
    // The limit is brought into 1 to 50 without an error: 0 becomes 1 and 200 becomes 50.
    HttpRequest request{search_url(query, std::clamp<uint32_t>(limit, 1, 50)), std::string(user_agent),
                        search_time_limit};
    auto response = get(request);
    if (!response) return std::unexpected(CoreError::skill_search(std::move(response.error())));
    // A redirect status that reaches this point is a failure too; only 200 to 299 go on to the
    // parser.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(CoreError::skill_search("quillery returned " + status_text(response->status)));
    // The converted text is a temporary that lives until the call returns; that is long enough, as
    // the hits own their strings.
    return parse_search_response(utf8::lossy(response->body));
}

SkillCliStatus QuilleryProvider::cli_check() const {
    child_process::Command command = npx_command({"--version"});
    command.stdin_to(child_process::Stdio::Null)
        .stdout_to(child_process::Stdio::Pipe)
        .stderr_to(child_process::Stdio::Null);
    auto ran = child_process::run(command, cli_check_time_limit);
    // A run that fails to start, one that gives no output record and one with a failing exit
    // status all end in the same message.
    if (!ran || !*ran || !(*ran)->status.success())
        return {false, std::nullopt, "npx (Node.js) was not found on PATH. Install Node 20+ to enable installs."};
    // `trim` returns a view into the temporary from `lossy`, so the copy into `version` must be
    // made within this one statement.
    std::string version(trim(utf8::lossy((*ran)->out)));
    // A successful run that prints nothing still counts as available, only without a version.
    return {true, version.empty() ? std::nullopt : std::optional(std::move(version)),
            "npx is available \u2014 `skills` will be fetched on demand."};
}

CoreResult<InstallOutcome> QuilleryProvider::install(const fs::path& workspace_root, std::string_view install_ref,
                                                     const std::optional<std::string>& slug,
                                                     std::span<const ToolId> tools) const {
    // Both checks stand before the command is built, because the argument builders insert these
    // strings unchanged.
    if (!validate_install_ref(install_ref)) return std::unexpected(CoreError::invalid_skill_ref(std::string(install_ref)));
    if (slug && !validate_skill_slug(*slug)) return std::unexpected(CoreError::invalid_skill_ref(*slug));
    std::error_code ec;
    // With the error code overload a folder that is missing or cannot be examined gives false
    // instead of throwing.
    if (!fs::is_directory(workspace_root, ec)) return std::unexpected(CoreError::not_a_directory(workspace_root));

    child_process::Command command = skills_install_command(install_ref, slug, tools);
    command.current_dir(workspace_root)
        .stdin_to(child_process::Stdio::Null)
        .stdout_to(child_process::Stdio::Pipe)
        .stderr_to(child_process::Stdio::Pipe);
    auto ran = child_process::run(command);
    if (!ran) {
        // ENOENT is reported as a missing npx. The folder check above keeps an absent workspace
        // from being reported the same way.
        if (ran.error().os_error() == ENOENT) return std::unexpected(CoreError::skill_cli_missing());
        return std::unexpected(std::move(ran.error()));
    }
    const child_process::Output& out = **ran;
    std::string report;
    // The report names tools by `wire_name`, while the command line uses `agent_name`; the two
    // need not be spelled alike.
    if (!tools.empty()) {
        report = "target tools: ";
        for (std::size_t i = 0; i < tools.size(); ++i) {
            if (i) report += ", ";
            report += wire_name(tools[i]);
        }
        report += "\n";
    }
    report += utf8::lossy(out.out);
    std::string err = utf8::lossy(out.err);
    // Error output follows all standard output, so the report does not show how the two were
    // interleaved during the run.
    if (!text_trim::is_blank(err)) report += err;
    return InstallOutcome{out.status.success(), std::string(trim(report))};
}

// --- the skills command lines ----------------------------------------------------------------

bool validate_install_ref(std::string_view text) {
    // Each pass checks one segment. "owner/repo" gives two and passes; "owner" gives one and
    // fails. "owner//repo", "owner/" and the empty text each contain an empty segment and fail at
    // once.
    std::size_t segments = 0, start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        std::string_view segment = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || !is_alnum(segment[0]) || !only_name_chars(segment)) return false;
        ++segments;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments >= 2;
}

// The emptiness test must come first, since `text[0]` may not be read on an empty view.
bool validate_skill_slug(std::string_view text) { return !text.empty() && text[0] != '-' && only_name_chars(text); }

std::string_view agent_name(ToolId tool) {
    // The package's own spelling of each tool, in ToolId order.
    static constexpr std::string_view names[] = {"codex", "claude-code", "cursor",  "openclaw",   "openstandard",
                                                 "kiro",  "copilot",     "antigravity", "grok"};
    // Stops the build when a tool is added without a name here. It compares only the counts, so a
    // change in the order of ToolId has to be carried over by hand.
    static_assert(std::size(names) == all_tools.size());
    return names[static_cast<std::size_t>(tool)];
}

// For "owner/repo", slug "lint" and the tool named "cursor", the arguments after the package are:
// add owner/repo --skill lint --agent cursor --yes. Several tools repeat --agent, and an empty
// list leaves it out.
std::vector<std::string> skills_npx_args(std::string_view install_ref, const std::optional<std::string>& slug,
                                         std::span<const ToolId> tools) {
    std::vector<std::string> args;
    // The --yes before the package name is for npx, which would otherwise ask before fetching the
    // package; the one at the end goes to the package itself. Standard input is null during an
    // install, so no prompt could be answered.
    append_args(args, {"--yes", skills_package, "add", install_ref});
    if (slug) append_args(args, {"--skill", *slug});
    for (ToolId tool : tools) append_args(args, {"--agent", agent_name(tool)});
    append_args(args, {"--yes"});
    return args;
}

std::vector<std::string> skills_update_npx_args(std::string_view name) {
    std::vector<std::string> args;
    // The two --yes have different readers here as well, so neither is redundant.
    append_args(args, {"--yes", skills_package, "update", name, "--project", "--yes"});
    return args;
}

std::vector<std::string> skills_library_npx_args(std::string_view install_ref, const std::optional<std::string>& slug) {
    std::vector<std::string> args;
    append_args(args, {"--yes", skills_package, "add", install_ref});
    if (slug) append_args(args, {"--skill", *slug});
    // Differs from `skills_npx_args` with the single tool "claude-code" only by --copy; a change
    // to the shared arguments has to be made in both places.
    append_args(args, {"--agent", "claude-code", "--copy", "--yes"});
    return args;
}

child_process::Command skills_install_command(std::string_view install_ref, const std::optional<std::string>& slug,
                                              std::span<const ToolId> tools) {
    return npx_command(skills_npx_args(install_ref, slug, tools));
}

child_process::Command skills_update_command(std::string_view name) { return npx_command(skills_update_npx_args(name)); }

child_process::Command skills_library_install_command(std::string_view install_ref,
                                                      const std::optional<std::string>& slug) {
    return npx_command(skills_library_npx_args(install_ref, slug));
}

std::optional<fs::path> locate_installed_skill(const fs::path& root, std::string_view name) {
    std::error_code ec;
    // Link targets are compared in resolved form, so the root must be resolved too; if it were
    // itself reached through a link, folders inside it would seem to lie outside. A missing root
    // ends the search here.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    tree_walk::WalkPath walk;
    // The walk starts from `root` as given, so the path returned begins with the caller's spelling
    // and not the resolved one.
    return locate_below(root, name, 0, real_root, walk);
}

}  // namespace velmont_core::skill_source

namespace velmont_core::json {

using namespace skill_source;

Status Codec<RawSearchHit>::read(const Value& v, RawSearchHit& out, const Ctx& ctx) {
    // Only "id" must be present, as the page link is built from it; an absent install count stays
    // 0.
    return RecordReader(v, ctx, "struct RawSearchHit")
        .required("id", out.id)
        .defaulted("skillId", out.skill_id)
        .defaulted("name", out.name)
        .defaulted("source", out.source)
        .defaulted("installs", out.installs)
        .finish();
}

Status Codec<RawSearchResponse>::read(const Value& v, RawSearchResponse& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct RawSearchResponse").defaulted("skills", out.skills).finish();
}

// Writes the enriched hit for the web UI, with the two links and the install reference that the
// directory's own record lacks.
Value Codec<SkillSearchHit>::write(const SkillSearchHit& h) {
    Value o = Value::object(8);
    o.push("id", h.id);
    o.push("skillId", h.skill_id);
    o.push("name", h.name);
    o.push("source", h.source);
    o.push("installs", h.installs);
    o.push("installRef", h.install_ref);
    o.push("githubUrl", to_value(h.github_url));
    o.push("pageUrl", h.page_url);
    return o;
}

Value Codec<SkillCliStatus>::write(const SkillCliStatus& s) {
    Value o = Value::object(3);
    o.push("available", s.available);
    o.push("version", to_value(s.version));
    o.push("message", s.message);
    return o;
}

Value Codec<SkillInstallEvent>::write(const SkillInstallEvent& e) {
    Value o = Value::object(3);
    // Each kind writes only its own members, so a reader has to look at "kind" first: a line has
    // no "ok", and an end message has no "text".
    if (e.kind == SkillInstallEvent::Kind::Line) {
        o.push("kind", "line");
        o.push("stream", e.stream);
        o.push("text", e.text);
    } else {
        o.push("kind", "done");
        o.push("ok", e.ok);
        o.push("cancelled", e.cancelled);
    }
    return o;
}

}  // namespace velmont_core::json
