#pragma once
// The public skills directory ("quillery") and the `skills` command-line
// package that installs its skills: the directory search and the reading of
// its answer, the check that npx runs, and every command line the package is
// run with. Callers hold a directory through the `SkillProvider` interface;
// "quillery" is the one there is.
//
// Nothing here makes the HTTP request itself: the caller hands the search a
// GET function, so that the network library stays in the programs that may
// load it. Install references and slugs pass `validate_install_ref` and
// `validate_skill_slug` before they reach a command line; the builders take
// them as checked.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"
#include "base/error.hpp"
#include "json/read.hpp"
#include "model/http_response.hpp"
#include "model/ids.hpp"

namespace velmont_core::skill_source {

namespace fs = std::filesystem;

inline constexpr std::string_view quillery_id = "quillery";
// Every command line runs this one release of the `skills` package (the
// newest that runs on Node 20), never whatever is latest.
inline constexpr std::string_view skills_package = "skills@1.5.17";
inline constexpr std::string_view user_agent = "velmont-deck";
inline constexpr std::chrono::seconds search_time_limit{15};
inline constexpr uint32_t default_search_limit = 30;
inline constexpr std::string_view github_url = "https://github.com";
// Overrides the directory's built-in base address at run time.
inline constexpr const char* directory_url_variable = "VDECK_SKILLS_DIRECTORY_URL";

// --- the HTTP seam -------------------------------------------------------------------

struct HttpRequest {
    std::string url;
    std::string user_agent;
    std::chrono::seconds time_limit{0};
};
// A blocking GET; a failure (no connection, time limit, refused address) is
// the client's own text. Any status is a response.
using HttpGet = std::function<std::expected<HttpResponse, std::string>(const HttpRequest&)>;

// --- records -----------------------------------------------------------------------------

// One hit as the directory sends it.
struct RawSearchHit {
    std::string id;
    std::string skill_id;
    std::string name;
    std::string source;
    uint32_t installs = 0;
};

struct RawSearchResponse {
    std::vector<RawSearchHit> skills;
};

// One hit as the web UI receives it.
struct SkillSearchHit {
    std::string id;
    std::string skill_id;
    std::string name;
    std::string source;
    uint32_t installs = 0;
    std::string install_ref;
    std::optional<std::string> github_url;
    std::string page_url;
    bool operator==(const SkillSearchHit&) const = default;
};

struct SkillCliStatus {
    bool available = false;
    std::optional<std::string> version;
    std::string message;
    bool operator==(const SkillCliStatus&) const = default;
};

struct InstallOutcome {
    // The process exited with status 0.
    bool ok = false;
    // "target tools: ..." when tools were named, the output, and the error
    // output when it holds more than white space; trimmed.
    std::string output;
};

// One message of an install stream: a line of output, or the end of the run.
struct SkillInstallEvent {
    enum class Kind { Line, Done };
    Kind kind = Kind::Line;
    // Line: "stdout" or "stderr", and the line without its line break.
    std::string stream;
    std::string text;
    // Done.
    bool ok = false;
    bool cancelled = false;

    static SkillInstallEvent line(std::string stream, std::string text) {
        return {Kind::Line, std::move(stream), std::move(text), false, false};
    }
    static SkillInstallEvent done(bool ok, bool cancelled) { return {Kind::Done, {}, {}, ok, cancelled}; }
};

// --- providers -----------------------------------------------------------------------------

class SkillProvider {
public:
    virtual ~SkillProvider() = default;
    virtual std::string_view id() const = 0;
    // Whether the installer's program runs; never fails. Blocking.
    virtual SkillCliStatus cli_check() const = 0;
    // The hits of one search, in the directory's order, or SkillSearch.
    // A query shorter than two bytes once trimmed gives no hits and sends
    // nothing. Blocking.
    virtual CoreResult<std::vector<SkillSearchHit>> search(std::string_view query, uint32_t limit,
                                                           const HttpGet& get) const = 0;
    // A project install run to its end in `workspace_root`; a failing exit
    // status is an outcome, not an error. Blocking.
    virtual CoreResult<InstallOutcome> install(const fs::path& workspace_root, std::string_view install_ref,
                                               const std::optional<std::string>& slug,
                                               std::span<const ToolId> tools) const = 0;
};

class QuilleryProvider final : public SkillProvider {
public:
    std::string_view id() const override { return quillery_id; }
    SkillCliStatus cli_check() const override;
    CoreResult<std::vector<SkillSearchHit>> search(std::string_view query, uint32_t limit,
                                                   const HttpGet& get) const override;
    CoreResult<InstallOutcome> install(const fs::path& workspace_root, std::string_view install_ref,
                                       const std::optional<std::string>& slug,
                                       std::span<const ToolId> tools) const override;
};

// The provider with exactly this id; none for any other.
std::unique_ptr<SkillProvider> provider_for(std::string_view id);

// --- the directory -------------------------------------------------------------------------

// $VDECK_SKILLS_DIRECTORY_URL when set and not empty, else the build's
// address; without a trailing "/".
std::string directory_url();

// <directory>/api/search?q=<query, trimmed and percent-encoded>&limit=<limit>
std::string search_url(std::string_view query, uint32_t limit);

// The directory's answer, or SkillSearch "malformed search response: ...".
CoreResult<std::vector<SkillSearchHit>> parse_search_response(std::string_view body);

// The install reference is the source; the GitHub page exists for an
// "owner/repository" source; the directory page names each segment of the
// id percent-encoded.
SkillSearchHit enrich_hit(RawSearchHit raw);

// "404 Not Found"; the number alone for a status without a known phrase.
std::string status_text(long status);

// --- the skills command lines ----------------------------------------------------------------

// Two or more "/"-separated segments, each of ASCII letters, digits, "-",
// "." and "_", beginning with a letter or digit (so that no segment reads
// as an option or a relative folder).
bool validate_install_ref(std::string_view text);
// Not empty, not beginning with "-", only ASCII letters, digits, "-", "."
// and "_".
bool validate_skill_slug(std::string_view text);

// The name by which the skills package knows a tool ("claude-code").
std::string_view agent_name(ToolId tool);

std::vector<std::string> skills_npx_args(std::string_view install_ref, const std::optional<std::string>& slug,
                                         std::span<const ToolId> tools);
std::vector<std::string> skills_update_npx_args(std::string_view name);
std::vector<std::string> skills_library_npx_args(std::string_view install_ref, const std::optional<std::string>& slug);

// "npx" with the matching arguments, the login PATH and DISABLE_TELEMETRY=1;
// the caller sets the working folder and the streams.
child_process::Command skills_install_command(std::string_view install_ref, const std::optional<std::string>& slug,
                                              std::span<const ToolId> tools);
child_process::Command skills_update_command(std::string_view name);
child_process::Command skills_library_install_command(std::string_view install_ref,
                                                      const std::optional<std::string>& slug);

// The first folder named exactly `name` that holds a SKILL.md, depth first
// in listing order, one to seven levels below `root`, never inside ".git"
// or "node_modules". A link to a folder is followed only when it leads to
// a place inside `root`.
std::optional<fs::path> locate_installed_skill(const fs::path& root, std::string_view name);

}  // namespace velmont_core::skill_source

namespace velmont_core::json {

template <>
struct Codec<skill_source::RawSearchHit> {
    static Status read(const Value& v, skill_source::RawSearchHit& out, const Ctx& ctx);
};
template <>
struct Codec<skill_source::RawSearchResponse> {
    static Status read(const Value& v, skill_source::RawSearchResponse& out, const Ctx& ctx);
};
template <>
struct Codec<skill_source::SkillSearchHit> {
    static Value write(const skill_source::SkillSearchHit& h);
};
template <>
struct Codec<skill_source::SkillCliStatus> {
    static Value write(const skill_source::SkillCliStatus& s);
};
template <>
struct Codec<skill_source::SkillInstallEvent> {
    static Value write(const skill_source::SkillInstallEvent& e);
};

}  // namespace velmont_core::json
