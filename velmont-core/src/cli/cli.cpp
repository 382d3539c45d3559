/*
 * Answers one command line with one JSON document and an exit code. run_with parses the arguments,
 * builds the context if the command needs one, and passes both to execute, which reads the suites,
 * scans the capabilities and fills the document. A failure at any of these steps becomes a
 * CliError, which supplies the code, the message and the exit status of an error document. Success
 * and error documents go to the same stream, so a caller tells them apart by the exit code or by
 * the "error" key.
 */
#include "cli/cli.hpp"

#include <sys/stat.h>

#include <array>
#include <memory>

#include "base/app_config.hpp"
#include "base/debug_quote.hpp"
#include "bundles/agent_version.hpp"
#include "cli/skills_list.hpp"
#include "json/write.hpp"
#include "library/scanner.hpp"
#include "skills/cli_tools.hpp"
#include "suites/suite_store.hpp"

namespace velmont_core::cli {

namespace {

using Kind = Command::Kind;

constexpr std::string_view harness_hint = "<cursor|claude|codex|grok>";

// A missing value and an unknown one are different errors: the first is an invalid argument with
// exit code 2, the second an unsupported harness with exit code 4. The text in what names the
// command for the message.
CliResult<bundle::Harness> harness_of(const std::optional<std::string>& value, std::string_view what) {
    if (!value) return std::unexpected(CliError::invalid_argument(std::string(what) + " needs --harness " + std::string(harness_hint)));
    auto h = bundle::parse_harness(*value);
    if (!h) return std::unexpected(CliError::unsupported_harness(*value));
    return *h;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The returned function owns the catalog through a shared pointer, so it outlives this call and
// copies of it share one catalog. An id that the catalog lacks counts as not installed.
bundle_layout::IsInstalled probe_over(std::vector<cli_tools::CliTool> catalog) {
    auto shared = std::make_shared<const std::vector<cli_tools::CliTool>>(std::move(catalog));
    return [shared](std::string_view id) {
        const cli_tools::CliTool* tool = cli_tools::find(*shared, id);
        return tool && cli_tools::is_installed(*tool);
    };
}

}  // namespace

std::string_view CliError::code() const {
    switch (kind_) {
        case Kind::InvalidArgument: return "INVALID_ARGUMENT";
        case Kind::NotFound: return "NOT_FOUND";
        case Kind::UnsupportedHarness: return "UNSUPPORTED_HARNESS";
        case Kind::Internal: return "INTERNAL";
    }
    return "INTERNAL";
}

// Callers see these numbers as the process result, so each kind keeps its own. The value 1 is also
// what run_with returns when output cannot be serialised or written.
int CliError::exit_code() const {
    switch (kind_) {
        case Kind::InvalidArgument: return 2;
        case Kind::NotFound: return 3;
        case Kind::UnsupportedHarness: return 4;
        case Kind::Internal: return 1;
    }
    return 1;
}

// What value_ holds depends on the kind: the bare id for NotFound, the rejected text for
// UnsupportedHarness, and the whole message for the other two.
std::string CliError::message() const {
    switch (kind_) {
        case Kind::NotFound: return "No suite with id " + value_;
        case Kind::UnsupportedHarness:
            return "Unsupported harness " + debug_quote::quoted(value_) + " (expected cursor, claude, codex, or grok)";
        case Kind::InvalidArgument:
        case Kind::Internal: return value_;
    }
    return value_;
}

// Settings or a bundled catalog that fail to load end the call. A user catalog that cannot be read
// only causes a warning, and one that yields nothing leaves the bundled catalog as it is.
CoreResult<CliContext> CliContext::from_env(std::FILE* warnings) {
    auto settings = Settings::load_from(Settings::config_path());
    if (!settings) return std::unexpected(settings.error());
    auto catalog = cli_tools::bundled_catalog();
    if (!catalog) return std::unexpected(catalog.error());
    if (auto user_path = settings->resolved_cli_tools_path()) {
        auto user = cli_tools::read_catalog_file(*user_path);
        if (!user) std::fprintf(warnings, "vdeck: ignoring CLI tools override: %s\n", user.error().message().c_str());
        else if (*user) catalog = cli_tools::merge_catalogs(std::move(*catalog), **user);
    }
    // The settings are moved only here, after their last use above. The time is taken once, so
    // whatever uses this context works with the same moment.
    return CliContext{std::move(*settings), bundle::default_bundles_root(), bundle::Clock::now(),
                      probe_over(std::move(*catalog))};
}

// The test for a NUL byte matters because stat stops at the first one: "/tmp" followed by NUL and
// "x" would be checked as "/tmp" yet kept as something else. stat follows links, so a link to a
// directory is accepted, and the path is returned as given.
CliResult<fs::path> valid_workspace(std::string_view text) {
    struct stat st {};
    if (text.find('\0') == std::string_view::npos && text.starts_with('/') &&
        ::stat(std::string(text).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fs::path(std::string(text));
    return std::unexpected(CliError::invalid_argument("--workspace must be an absolute existing directory"));
}

CliResult<std::string> valid_id(std::string_view text) {
    if (bundle::is_valid_suite_id(text)) return std::string(text);
    return std::unexpected(CliError::invalid_argument("Invalid suite id " + debug_quote::quoted(text)));
}

// Works in two passes: the loop separates flags from words, then the words pick the command. Flags
// may therefore stand anywhere. A repeated --harness keeps the last value while --workspace adds
// up, and a bad workspace is reported before an unknown command.
CliResult<Command> parse(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::optional<std::string> harness;
    std::vector<fs::path> workspaces;
    auto add_workspace = [&](std::string_view text) -> CliResult<void> {
        auto ws = valid_workspace(text);
        if (!ws) return std::unexpected(ws.error());
        workspaces.push_back(std::move(*ws));
        return {};
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Accepted without effect, since the output is JSON either way.
        if (a == "--json") continue;
        if (a == "--harness" || a == "--workspace") {
            if (i + 1 == args.size()) return std::unexpected(CliError::invalid_argument(a + " needs a value"));
            // The next argument is taken as it is, even if it looks like a flag: "--harness
            // --json" gives the harness value "--json".
            const std::string& value = args[++i];
            if (a == "--harness") harness = value;
            else if (auto r = add_workspace(value); !r) return std::unexpected(r.error());
        } else if (a.starts_with("--harness=")) {
            // "--harness=" is 10 characters long and "--workspace=" is 12, hence the offsets. An
            // empty value after the sign still counts as given, so it is reported as unsupported
            // rather than missing.
            harness = a.substr(10);
        } else if (a.starts_with("--workspace=")) {
            if (auto r = add_workspace(std::string_view(a).substr(12)); !r) return std::unexpected(r.error());
        } else if (a.starts_with("-")) {
            // A lone "-" ends up here too; it is not treated as a word.
            return std::unexpected(CliError::invalid_argument("Unknown flag " + a));
        } else {
            words.push_back(a);
        }
    }
    // The message spells the limit out, so it has to change together with max_workspaces.
    if (workspaces.size() > max_workspaces)
        return std::unexpected(CliError::invalid_argument("--workspace accepts at most 16 directories"));
    const bool skills_list = words == std::vector<std::string>{"skills", "list"};
    if (!skills_list && !workspaces.empty())
        return std::unexpected(CliError::invalid_argument("--workspace is only valid for skills list"));

    Command c;
    if (words.empty()) return std::unexpected(CliError::invalid_argument("Missing command"));
    if (words == std::vector<std::string>{"version"}) {
        c.kind = Kind::Version;
    } else if (words == std::vector<std::string>{"agents", "list"}) {
        c.kind = Kind::AgentsList;
    } else if (words.size() == 3 && words[0] == "agents" && words[1] == "show") {
        auto id = valid_id(words[2]);
        if (!id) return std::unexpected(id.error());
        c.kind = Kind::AgentsShow;
        c.id = std::move(*id);
    } else if (words.size() == 2 && words[0] == "bundle") {
        auto id = valid_id(words[1]);
        if (!id) return std::unexpected(id.error());
        auto h = harness_of(harness, "bundle");
        if (!h) return std::unexpected(h.error());
        c.kind = Kind::Bundle;
        c.id = std::move(*id);
        c.harness = *h;
        return c;
    } else if (skills_list) {
        auto h = harness_of(harness, "skills list");
        if (!h) return std::unexpected(h.error());
        c.kind = Kind::SkillsList;
        c.harness = *h;
        c.workspaces = std::move(workspaces);
        return c;
    } else {
        return std::unexpected(CliError::invalid_argument("Unknown command: " + joined(words)));
    }
    // Bundle and skills list have returned by now, so a harness still set here belongs to a
    // command that takes none. An unknown command has already been reported.
    if (harness) return std::unexpected(CliError::invalid_argument("--harness is only valid for bundle and skills list"));
    return c;
}

json::Value version_doc() {
    json::Value doc = json::Value::object();
    doc.push("appVersion", std::string(app_config::version));
    doc.push("contract", 1);
    doc.push("schema", 1);
    return doc;
}

json::Value error_doc(const CliError& e) {
    json::Value error = json::Value::object();
    error.push("code", std::string(e.code()));
    error.push("message", e.message());
    json::Value doc = json::Value::object();
    doc.push("error", std::move(error));
    doc.push("schema", 1);
    return doc;
}

namespace {

// agent_summary over the suite's references as resolve_caps gave them.
json::Value summary_of(const SuiteDefinition& suite, const std::vector<agent_version::ResolvedCap>& caps,
                       agent_version::Fingerprints* shared) {
    // The kind's numeric value is the index, which requires the kinds to be numbered from zero
    // without gaps. The kind is read from the id, "skill:pdf" counting as "skill", so references
    // whose item was not found are counted as well. A prefix that is no kind is ignored.
    std::array<uint32_t, all_kinds.size()> counts{};
    for (const agent_version::ResolvedCap& cap : caps) {
        const std::string_view prefix = std::string_view(cap.id).substr(0, cap.id.find(':'));
        if (auto kind = from_wire<CapabilityKind>(prefix)) ++counts[static_cast<std::size_t>(*kind)];
    }
    json::Value by_kind = json::Value::object();
    // Kinds with a count of zero are written too, so the object has the same keys for each suite.
    for (CapabilityKind k : all_kinds) by_kind.push(std::string(wire_name(k)), json::to_value(counts[static_cast<std::size_t>(k)]));

    json::Value o = json::Value::object();
    o.push("id", suite.id);
    o.push("name", suite.name);
    o.push("emoji", suite.agent ? json::to_value(suite.agent->emoji) : json::Value(nullptr));
    o.push("description", json::to_value(suite.description));
    o.push("version", agent_version::agent_version(suite, caps, shared));
    o.push("isAgent", suite.agent.has_value());
    o.push("capabilityCounts", std::move(by_kind));
    o.push("requiredClis", json::to_value(suite.agent ? suite.agent->required_clis : std::vector<std::string>{}));
    return o;
}

}  // namespace

json::Value agent_summary(const SuiteDefinition& suite, const std::vector<CapabilityItem>& items,
                          agent_version::Fingerprints* shared) {
    return summary_of(suite, agent_version::resolve_caps(suite, items), shared);
}

// Version and skills list are answered before the suites file is read, so they work even when that
// file cannot be. The remaining commands share the suites, the scan and the fingerprints.
CliResult<json::Value> execute(const Command& command, const CliContext& context) {
    if (command.kind == Kind::Version) return version_doc();
    if (command.kind == Kind::SkillsList)
        return skills_list::document(context.settings, command.harness, command.workspaces);

    auto file = SuiteStore(context.settings.resolved_suites_path()).read_file();
    if (!file) return std::unexpected(CliError::internal(file.error().message()));
    const std::vector<SuiteDefinition>& suites = file->suites;
    // The versions walk the folders the scan has just listed, and suites
    // share capabilities: each folder is listed and each file read once.
    tree_walk::Listings listed;
    const std::vector<CapabilityItem> items = scanner::scan_all(context.settings.resolve_sources(), {.listed = &listed}).items;
    // Has to come after the scan, which fills the listings it is given.
    agent_version::Fingerprints fingerprints(&listed);

    json::Value doc = json::Value::object();
    if (command.kind == Kind::AgentsList) {
        json::Array agents;
        for (const SuiteDefinition& s : suites) agents.push_back(agent_summary(s, items, &fingerprints));
        doc.push("agents", json::Value(std::move(agents)));
    } else if (command.kind == Kind::AgentsShow) {
        auto suite = std::find_if(suites.begin(), suites.end(), [&](const SuiteDefinition& s) { return s.id == command.id; });
        if (suite == suites.end()) return std::unexpected(CliError::not_found(command.id));
        // Resolved once and used for both the summary and the id list, so the two agree. The ids
        // include references that were not found.
        const std::vector<agent_version::ResolvedCap> caps = agent_version::resolve_caps(*suite, items);
        json::Value detail = summary_of(*suite, caps, &fingerprints);
        json::Array ids;
        for (const agent_version::ResolvedCap& cap : caps) ids.emplace_back(cap.id);
        detail.push("capabilities", json::Value(std::move(ids)));
        doc.push("agent", std::move(detail));
    } else {
        // Only the bundle command is left here. The context is filled by position, so its values
        // must stay in the order of the struct's fields.
        const bundle::BundleContext bundle_context{context.bundles_root, context.now,   bundle_ttl,
                                                   suites,               items,         context.is_installed};
        auto built = bundle::build_bundle(bundle_context, command.id, command.harness);
        if (!built) {
            const bundle::BundleError& e = built.error();
            // Maps the builder's errors to exit codes: a malformed id gives 2, an unknown suite 3,
            // and anything else 1.
            if (e.kind() == bundle::BundleError::Kind::InvalidSuiteId) return std::unexpected(CliError::invalid_argument(e.message()));
            if (e.kind() == bundle::BundleError::Kind::NoSuchSuite) return std::unexpected(CliError::not_found(command.id));
            return std::unexpected(CliError::internal(e.message()));
        }
        doc.push("bundle", bundle::manifest_value(*built));
    }
    doc.push("schema", 1);
    return doc;
}

// The version is answered before make_context is called, so it still works when the settings
// cannot be loaded.
int run_with(const std::vector<std::string>& args, const ContextMaker& make_context, std::FILE* out) {
    auto answer = [&]() -> CliResult<json::Value> {
        auto command = parse(args);
        if (!command) return std::unexpected(command.error());
        if (command->kind == Kind::Version) return version_doc();
        auto context = make_context();
        if (!context) return std::unexpected(CliError::internal(context.error().message()));
        return execute(*command, *context);
    }();
    int code = answer ? 0 : answer.error().exit_code();
    auto text = json::write_sorted(answer ? *answer : error_doc(answer.error()));
    if (!text) {
        // An answer that cannot be serialised is replaced by an internal error document, and the
        // exit code changes with it, even if the command itself succeeded.
        code = 1;
        text = json::write_sorted(error_doc(CliError::internal(text.error().text())));
    }
    *text += '\n';
    // A short write returns 1 whatever the command's own code was, because the reader did not get
    // the whole document.
    if (std::fwrite(text->data(), 1, text->size(), out) != text->size()) return 1;
    return code;
}

}  // namespace velmont_core::cli
