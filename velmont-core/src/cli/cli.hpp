#pragma once
// The headless command line `vdeck`, which agent harnesses call: the
// version, the suites as agents, a suite's bundle for one harness, and the
// skills a harness can see. One query per process, answered with one line
// of compact JSON (keys sorted) and an exit code: 0 success, 1 internal,
// 2 invalid argument, 3 not found, 4 unsupported harness.
//
// It never writes the settings, suites, bindings or catalog files and takes
// no lock; only a bundle request writes, below ~/.velmont-deck/bundles.

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bundles/agent_version.hpp"
#include "bundles/bundle.hpp"
#include "bundles/bundle_layout.hpp"
#include "bundles/bundle_manifest.hpp"
#include "json/value.hpp"
#include "model/capability.hpp"
#include "model/suite.hpp"
#include "settings/settings.hpp"

namespace velmont_core::cli {

namespace fs = std::filesystem;

inline constexpr std::size_t max_workspaces = 16;
// How long a bundle version may go unused before a later build removes it.
inline constexpr std::chrono::seconds bundle_ttl{7 * 24 * 60 * 60};

struct Command {
    enum class Kind { Version, AgentsList, AgentsShow, Bundle, SkillsList };
    Kind kind = Kind::Version;
    // AgentsShow and Bundle.
    std::string id;
    // Bundle and SkillsList.
    bundle::Harness harness = bundle::Harness::Cursor;
    // SkillsList: absolute folders as written, in argument order.
    std::vector<fs::path> workspaces;
};

class CliError {
public:
    enum class Kind { InvalidArgument, NotFound, UnsupportedHarness, Internal };

    static CliError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
    static CliError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
    static CliError unsupported_harness(std::string value) { return {Kind::UnsupportedHarness, std::move(value)}; }
    static CliError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

    Kind kind() const { return kind_; }
    // "INVALID_ARGUMENT", "NOT_FOUND", "UNSUPPORTED_HARNESS", "INTERNAL"
    std::string_view code() const;
    // 2, 3, 4, 1
    int exit_code() const;
    std::string message() const;

private:
    CliError(Kind k, std::string v) : kind_(k), value_(std::move(v)) {}
    Kind kind_;
    std::string value_;
};

template <class T>
using CliResult = std::expected<T, CliError>;

struct CliContext {
    Settings settings;
    fs::path bundles_root;
    bundle::Clock::time_point now;
    // Over the built-in tools catalog merged with the user's; an id the
    // catalog lacks is not installed. Probes run only when asked.
    bundle_layout::IsInstalled is_installed;

    // The settings file (missing: the defaults), the tools catalog and the
    // clock. A user catalog that cannot be read or parsed is ignored with
    // one line on `warnings`.
    static CoreResult<CliContext> from_env(std::FILE* warnings = stderr);
};

CliResult<Command> parse(const std::vector<std::string>& args);
CliResult<json::Value> execute(const Command& command, const CliContext& context);

// {"appVersion", "contract": 1, "schema": 1}
json::Value version_doc();
// {"error": {"code", "message"}, "schema": 1}
json::Value error_doc(const CliError& e);

// No NUL byte, absolute, an existing folder (links followed); kept as
// written.
CliResult<fs::path> valid_workspace(std::string_view text);
CliResult<std::string> valid_id(std::string_view text);

// A suite as a harness sees it: its own entries, the base suite not merged.
// `shared` carries what other suites of the same call read.
json::Value agent_summary(const SuiteDefinition& suite, const std::vector<CapabilityItem>& items,
                          agent_version::Fingerprints* shared = nullptr);

using ContextMaker = std::function<CoreResult<CliContext>()>;

// Parses, builds the context (not for "version"), executes and writes the
// one line to `out`; returns the exit code, 1 when the write fails.
int run_with(const std::vector<std::string>& args, const ContextMaker& make_context, std::FILE* out);

}  // namespace velmont_core::cli
