#pragma once
// The catalog of external command-line tools (runtimes, version control,
// agent command lines, ...) and the probes that tell whether one is
// installed and signed in. The catalog is compiled in; a user file named by
// `cliToolsPath` is merged over it by tool id. Nothing is cached: callers
// parse and read anew each time.
//
// Every probe runs with the login shell's PATH, from an argument vector,
// and is killed when it has not finished within `probe_time_limit`.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/read.hpp"
#include "model/ids.hpp"

namespace velmont_core::cli_tools {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds probe_time_limit{8};

struct CliCommand {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const CliCommand&) const = default;
};

struct CliTool {
    // Compared byte for byte by the merge and every lookup.
    std::string id;
    std::string name;
    std::optional<std::string> category;
    std::string install_url;
    // Success means installed; its standard output carries the version.
    CliCommand check;
    // Success means signed in; none when the tool has no such notion.
    std::optional<CliCommand> auth;
    bool operator==(const CliTool&) const = default;
};

struct ProbeOutput {
    std::string stdout_text;
    // Exited normally with status 0.
    bool success = false;
};

enum class AuthState { NotApplicable, Authed, NotAuthed, Unknown };

struct CliToolStatus {
    std::string id;
    bool installed = false;
    std::optional<std::string> version;
    AuthState auth = AuthState::NotApplicable;
    std::optional<std::string> message;
    bool operator==(const CliToolStatus&) const = default;
};

// The compiled-in catalog text, and that text parsed.
std::string_view bundled_catalog_text();
CoreResult<std::vector<CliTool>> bundled_catalog();

// A JSON array of tools. Failure: SettingsParse carrying
// "malformed CLI tools catalog: " and the reader's message.
CoreResult<std::vector<CliTool>> parse_catalog(std::string_view text);

// A user catalog file: none when nothing is at the path; other read
// failures are Io; a text that does not parse fails as parse_catalog does.
CoreResult<std::optional<std::vector<CliTool>>> read_catalog_file(const fs::path& path);

// The base in its order, each entry replaced whole by an override with its
// id, then the overrides with new ids in their order (a repeated id: the
// later one, at the place of the first).
std::vector<CliTool> merge_catalogs(std::vector<CliTool> base, const std::vector<CliTool>& overrides);

// The first entry with exactly this id.
const CliTool* find(const std::vector<CliTool>& catalog, std::string_view id);

// One run of the command: standard input from the null device, standard
// error discarded, standard output collected. None when the time limit
// passed (the child was killed with its group); a start failure is the Io
// error.
CoreResult<std::optional<ProbeOutput>> run_with_timeout(const CliCommand& command,
                                                        std::chrono::milliseconds limit = probe_time_limit);

// The first line of the output that is not blank, trimmed.
std::optional<std::string> parse_version(std::string_view output);

// Check, then (only when installed) the sign-in. Never fails: every failure
// is folded into the status; each of the two runs has `limit`.
CliToolStatus check_tool(const CliTool& tool, std::chrono::milliseconds limit = probe_time_limit);

// The check finished within the time limit with success.
bool is_installed(const CliTool& tool);

}  // namespace velmont_core::cli_tools

namespace velmont_core {

inline constexpr std::array<std::string_view, 4> auth_state_names{"notApplicable", "authed", "notAuthed", "unknown"};
template <>
constexpr std::span<const std::string_view> wire_names<cli_tools::AuthState>() {
    return auth_state_names;
}

}  // namespace velmont_core

namespace velmont_core::json {

VDECK_ENUM_CODEC(cli_tools::AuthState)

template <>
struct Codec<cli_tools::CliCommand> {
    static Status read(const Value& v, cli_tools::CliCommand& out, const Ctx& ctx);
    static Value write(const cli_tools::CliCommand& x);
};

template <>
struct Codec<cli_tools::CliTool> {
    static Status read(const Value& v, cli_tools::CliTool& out, const Ctx& ctx);
    static Value write(const cli_tools::CliTool& x);
};

template <>
struct Codec<cli_tools::CliToolStatus> {
    static Value write(const cli_tools::CliToolStatus& x);
};

}  // namespace velmont_core::json
