/*
 * Loads catalogs of command-line tools and probes the tools by running them. Catalog text,
 * compiled in or read from a file, goes through `parse_catalog` into a list of `CliTool`;
 * `merge_catalogs` lays one list over another and `find` looks up an entry. `check_tool` sends a
 * tool's commands through `run_with_timeout` and folds the outcomes into a `CliToolStatus`. The
 * only shared data is the constant catalog text, so each call stands alone.
 */
#include "skills/cli_tools.hpp"

#include <algorithm>
#include <cerrno>

#include "base/child_process.hpp"
#include "base/file_io.hpp"
#include "base/text_trim.hpp"
#include "json/write.hpp"
#include "skills/shell_env.hpp"

namespace velmont_core::cli_tools {

namespace {

// Goes through the same parser as a user file, so a mistake in this literal shows up only at run
// time, as an error from `bundled_catalog`. An entry without "auth" gets no sign-in probe.
constexpr std::string_view catalog_text = R"([
  {"id": "node", "name": "Node.js", "category": "Runtime", "installUrl": "https://nodejs.org/en/download",
   "check": {"program": "node", "args": ["--version"]}},
  {"id": "python3", "name": "Python 3", "category": "Runtime", "installUrl": "https://www.python.org/downloads/",
   "check": {"program": "python3", "args": ["--version"]}},
  {"id": "homebrew", "name": "Homebrew", "category": "Package manager", "installUrl": "https://brew.sh",
   "check": {"program": "brew", "args": ["--version"]}},
  {"id": "git", "name": "Git", "category": "Version control", "installUrl": "https://git-scm.com/downloads",
   "check": {"program": "git", "args": ["--version"]}},
  {"id": "ripgrep", "name": "ripgrep", "category": "Developer utility",
   "installUrl": "https://github.com/BurntSushi/ripgrep#installation",
   "check": {"program": "rg", "args": ["--version"]}},
  {"id": "gh", "name": "GitHub CLI", "category": "Version control", "installUrl": "https://cli.github.com",
   "check": {"program": "gh", "args": ["--version"]}, "auth": {"program": "gh", "args": ["auth", "status"]}},
  {"id": "glab", "name": "GitLab CLI", "category": "Version control", "installUrl": "https://gitlab.com/gitlab-org/cli",
   "check": {"program": "glab", "args": ["--version"]}, "auth": {"program": "glab", "args": ["auth", "status"]}},
  {"id": "claude", "name": "Claude Code CLI", "category": "Agent CLI",
   "installUrl": "https://docs.anthropic.com/en/docs/claude-code/overview",
   "check": {"program": "claude", "args": ["--version"]}},
  {"id": "codex", "name": "Codex CLI", "category": "Agent CLI", "installUrl": "https://developers.openai.com/codex/cli",
   "check": {"program": "codex", "args": ["--version"]}, "auth": {"program": "codex", "args": ["login", "status"]}},
  {"id": "cursor-agent", "name": "Cursor CLI", "category": "Agent CLI", "installUrl": "https://cursor.com/cli",
   "check": {"program": "cursor-agent", "args": ["--version"]},
   "auth": {"program": "cursor-agent", "args": ["status"]}},
  {"id": "vercel", "name": "Vercel CLI", "category": "Deployment", "installUrl": "https://vercel.com/docs/cli",
   "check": {"program": "vercel", "args": ["--version"]}, "auth": {"program": "vercel", "args": ["whoami"]}}
]
)";

// A tool that fails its check carries no version and no sign-in state; the message stays empty
// unless the caller gives one.
CliToolStatus not_installed(const CliTool& tool, std::optional<std::string> message = std::nullopt) {
    return CliToolStatus{tool.id, false, std::nullopt, AuthState::NotApplicable, std::move(message)};
}

}  // namespace

std::string_view bundled_catalog_text() { return catalog_text; }

CoreResult<std::vector<CliTool>> bundled_catalog() { return parse_catalog(catalog_text); }

CoreResult<std::vector<CliTool>> parse_catalog(std::string_view text) {
    auto tools = json::from_text<std::vector<CliTool>>(text);
    if (!tools) return std::unexpected(CoreError::settings_parse("malformed CLI tools catalog: " + tools.error().text()));
    return std::move(*tools);
}

CoreResult<std::optional<std::vector<CliTool>>> read_catalog_file(const fs::path& path) {
    auto text = file_io::read_text(path);
    if (!text) {
        // Only ENOENT counts as "no user catalog". Other failures, such as a denied permission, go
        // back to the caller so that an existing file is not silently ignored.
        if (text.error().kind() == CoreError::Kind::Io && text.error().os_error() == ENOENT)
            return std::optional<std::vector<CliTool>>{};
        return std::unexpected(text.error());
    }
    // An empty file is not treated as a missing one; its text goes to the parser like any other.
    auto tools = parse_catalog(*text);
    if (!tools) return std::unexpected(tools.error());
    return std::optional<std::vector<CliTool>>(std::move(*tools));
}

// Base [node, git] with overrides [git2 under id "git", x, a second x] gives [node, git2, second
// x]. The search also covers entries appended earlier in the loop, which is how a repeated new id
// collapses into one entry.
std::vector<CliTool> merge_catalogs(std::vector<CliTool> base, const std::vector<CliTool>& overrides) {
    for (const CliTool& tool : overrides) {
        auto same = std::find_if(base.begin(), base.end(), [&](const CliTool& t) { return t.id == tool.id; });
        // Nothing is merged field by field: an override that leaves out "auth" removes the base
        // entry's sign-in command.
        if (same != base.end()) *same = tool;
        else base.push_back(tool);
    }
    return base;
}

// The pointer refers into `catalog`, so it must not outlive that vector or a change to it; an
// unknown id gives null.
const CliTool* find(const std::vector<CliTool>& catalog, std::string_view id) {
    for (const CliTool& tool : catalog)
        if (tool.id == id) return &tool;
    return nullptr;
}

// Callers must tell three outcomes apart: an error, an empty optional for a timeout, and a
// `ProbeOutput` for a run that finished. A non-zero exit belongs to the last, with `success`
// false.
CoreResult<std::optional<ProbeOutput>> run_with_timeout(const CliCommand& command, std::chrono::milliseconds limit) {
    child_process::Command probe = shell_env::command_with_login_path(command.program);
    probe.args(command.args)
        .stdin_to(child_process::Stdio::Null)
        .stdout_to(child_process::Stdio::Pipe)
        .stderr_to(child_process::Stdio::Null);
    // The run drains the pipe while it waits, so a tool that prints a lot
    // never blocks against it.
    auto ran = child_process::run(probe, limit);
    if (!ran) return std::unexpected(ran.error());
    if (!*ran) return std::optional<ProbeOutput>{};
    // A tool may print bytes that are not UTF-8, so they are converted before any of the text can
    // reach the JSON status.
    return std::optional<ProbeOutput>(ProbeOutput{json::lossy_utf8((*ran)->out), (*ran)->status.success()});
}

// For "\n  git version 2.40.0 \nmore" the result is "git version 2.40.0": the whole trimmed line,
// with no number picked out. Blank output gives none.
std::optional<std::string> parse_version(std::string_view output) {
    while (!output.empty()) {
        std::size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        // A last line without a newline leaves an empty view, which ends the loop.
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        std::string_view trimmed = text_trim::trim(line);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

// The two probes run one after the other, so a call can take about twice `limit`.
CliToolStatus check_tool(const CliTool& tool, std::chrono::milliseconds limit) {
    auto checked = run_with_timeout(tool.check, limit);
    // The order matters: the error is ruled out before the optional is looked at, and the optional
    // before its value. A program that cannot be started counts as not installed, without a
    // message.
    if (!checked) return not_installed(tool);
    if (!*checked) return not_installed(tool, "Check timed out.");
    if (!(*checked)->success) return not_installed(tool);

    // The version may be missing on an installed tool, for instance one that prints it to standard
    // error, which the probe discards.
    CliToolStatus status{tool.id, true, parse_version((*checked)->stdout_text), AuthState::NotApplicable, std::nullopt};
    if (tool.auth) {
        auto authed = run_with_timeout(*tool.auth, limit);
        // A probe that failed to run or timed out says nothing about the sign-in, so it gives
        // Unknown; NotAuthed needs a run that finished without success.
        if (!authed || !*authed) status.auth = AuthState::Unknown;
        else status.auth = (*authed)->success ? AuthState::Authed : AuthState::NotAuthed;
    }
    return status;
}

// Applies the same test as the first half of `check_tool` but skips the sign-in probe, so it waits
// for one run at most.
bool is_installed(const CliTool& tool) {
    auto checked = run_with_timeout(tool.check);
    return checked && *checked && (*checked)->success;
}

}  // namespace velmont_core::cli_tools

namespace velmont_core::json {

Status Codec<cli_tools::CliCommand>::read(const Value& v, cli_tools::CliCommand& out, const Ctx& ctx) {
    // "args" may be left out, so {"program": "node"} describes a command run without arguments.
    return RecordReader(v, ctx, "struct CliCommand").required("program", out.program).defaulted("args", out.args).finish();
}

Value Codec<cli_tools::CliCommand>::write(const cli_tools::CliCommand& x) {
    Value o = Value::object();
    o.push("program", x.program);
    o.push("args", to_value(x.args));
    return o;
}

// "category" and "auth" may be missing; "check" may not, because installation is judged by running
// it.
Status Codec<cli_tools::CliTool>::read(const Value& v, cli_tools::CliTool& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct CliTool")
        .required("id", out.id)
        .required("name", out.name)
        .optional("category", out.category)
        .required("installUrl", out.install_url)
        .required("check", out.check)
        .optional("auth", out.auth)
        .finish();
}

Value Codec<cli_tools::CliTool>::write(const cli_tools::CliTool& x) {
    Value o = Value::object();
    o.push("id", x.id);
    o.push("name", x.name);
    o.push("category", to_value(x.category));
    o.push("installUrl", x.install_url);
    o.push("check", to_value(x.check));
    o.push("auth", to_value(x.auth));
    return o;
}

// Here "auth" is the sign-in state by its wire name, such as "notAuthed", whereas in a `CliTool`
// the same key holds a command.
Value Codec<cli_tools::CliToolStatus>::write(const cli_tools::CliToolStatus& x) {
    Value o = Value::object();
    o.push("id", x.id);
    o.push("installed", x.installed);
    o.push("version", to_value(x.version));
    o.push("auth", to_value(x.auth));
    o.push("message", to_value(x.message));
    return o;
}

}  // namespace velmont_core::json
