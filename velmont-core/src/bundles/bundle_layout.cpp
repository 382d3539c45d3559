/*
 * Turns the resolved capabilities of a suite into a folder tree under staging, plus the manifest
 * that describes it. Writer::run first walks the capabilities, which copies files, fills the
 * manifest and collects rule texts and hook entries in memory. The generated files come
 * afterwards, because hooks.json and instructions.md are built from what that walk collected. A
 * capability that fails goes through skip and the walk continues, while an error from writing a
 * generated file is returned to the caller. Helpers build one relative destination and join it to
 * staging for writing and to bundle_dir for recording.
 */
#include "bundles/bundle_layout.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/text_trim.hpp"
#include "hooks/hook_sync.hpp"
#include "json/write.hpp"
#include "library/hook_manifest.hpp"
#include "library/mcp.hpp"
#include "projection/rule_sync.hpp"
#include "settings/settings.hpp"

namespace velmont_core::bundle_layout {

namespace {

using bundle::BundleManifest;
using bundle::Harness;
using bundle::Mount;

// The system's description of what went wrong, without its error number.
std::string reason_of(const CoreError& e) {
    return e.os_error() != 0 ? std::generic_category().message(e.os_error()) : e.message();
}

// The separator goes in only once the output holds text, so empty leading parts leave no stray
// separator: {"", "a"} with "; " gives "a".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// One write_layout call: the manifest being filled, the names taken per
// kind, and the rules and hook entries collected for the generated files.
class Writer {
public:
    // Keeps a reference to the input, so the input has to outlive the Writer. write_layout meets
    // this by building and running the Writer in one expression.
    explicit Writer(const LayoutInput& in) : in_(in), plugin_(bundle::mount_of(in.harness) == Mount::Plugin) {
        m_.agent_id = in.suite.id;
        m_.name = in.suite.name;
        m_.version = in.version;
        m_.harness = in.harness;
        m_.mount = bundle::mount_of(in.harness);
        m_.root = in.bundle_dir;
        if (plugin_) m_.plugin_dir = in.bundle_dir / "plugin";
    }

    // Good for one call per Writer, since the manifest is moved out at the end. The capabilities
    // have to be added before anything is generated, as the later steps read hook_entries_ and
    // rules_.
    CoreResult<BundleManifest> run() {
        for (const agent_version::ResolvedCap& cap : in_.capabilities) add(cap);
        if (plugin_) {
            const char* folder = in_.harness == Harness::Claude ? ".claude-plugin" : ".cursor-plugin";
            if (auto w = write_json(in_.staging / "plugin" / folder / "plugin.json", plugin_manifest()); !w)
                return std::unexpected(w.error());
        }
        // Without entries no hooks.json is written. Entries come only from add_hook, which turns
        // prompt mounts away, so the folder here is the plugin one.
        if (!hook_entries_.empty())
            if (auto w = write_json(in_.staging / mount_folder() / "hooks" / "hooks.json", hook_config()); !w)
                return std::unexpected(w.error());
        if (std::string text = instructions(); !text.empty()) {
            auto w = file_io::write_atomic(in_.staging / "instructions.md", text);
            if (!w) return std::unexpected(w.error());
            m_.instructions_file = in_.bundle_dir / "instructions.md";
        }
        m_.required_clis = required_clis(in_.suite, in_.is_installed);
        return std::move(m_);
    }

private:
    fs::path mount_folder() const { return plugin_ ? fs::path("plugin") : fs::path(); }

    // One capability can be recorded several times, for example once for each link left out of a
    // folder that was otherwise copied.
    void skip(const std::string& id, std::string reason) { m_.skipped.push_back({id, std::move(reason)}); }

    // Takes the name for its kind; false when the first capability of that
    // kind and name (in id order) already has it.
    bool take(const std::string& id, CapabilityKind kind, const std::string& name) {
        // The set refuses a pair it already holds. Two skills whose leaf is "pdf" collide, while a
        // skill and an agent both called "pdf" do not. A name stays taken even if the copy that
        // follows fails.
        if (taken_.emplace(kind, name).second) return true;
        skip(id, "name collision");
        return false;
    }

    // A folder is copied with its links to files inside it copied as those
    // files; links to folders are left out, links that lead out of it are
    // left out and recorded. A file is copied as what it points to.
    bool copy(const std::string& id, const fs::path& source, const fs::path& destination) {
        const fs::path target = in_.staging / destination;
        std::vector<std::string> links_out;
        CoreResult<void> copied = copy_one(source, target, links_out);
        if (!copied) {
            (void)managed_copy::remove_existing(target);
            // The partial target is removed first, so a failed capability leaves no half-copied
            // folder in the bundle. Links gathered before the failure are not reported; the
            // failure is the one record.
            skip(id, "copy failed: " + reason_of(copied.error()));
            return false;
        }
        // These links do not fail the copy: the capability stays in the bundle and each link gets
        // its own record.
        for (const std::string& link : links_out) skip(id, "link leads outside the capability: " + link);
        return true;
    }

    // stat follows links, so a source that is itself a link is handled as the file or folder it
    // leads to. Anything else, such as a socket or a pipe, is refused with ENOTSUP.
    static CoreResult<void> copy_one(const fs::path& source, const fs::path& target, std::vector<std::string>& links_out) {
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
        if (S_ISDIR(st.st_mode)) {
            managed_copy::CopyFilter filter{".DS_Store", &links_out};
            return managed_copy::copy_dir(source, target, source, filter);
        }
        if (!S_ISREG(st.st_mode)) return std::unexpected(CoreError::io_errno(ENOTSUP));
        auto bytes = file_io::read_bytes(source);
        if (!bytes) return std::unexpected(bytes.error());
        file_io::WriteOptions opts;
        // Carries the permission bits over, so an executable script is still executable in the
        // bundle.
        opts.new_file_mode = st.st_mode & 07777;
        auto written = file_io::write_atomic(target, *bytes, opts);
        if (!written) return std::unexpected(written.error());
        return {};
    }

    // Missing and invalid items are turned away before the switch, so the add functions below may
    // rely on a valid item.
    void add(const agent_version::ResolvedCap& cap) {
        if (!cap.item) return skip(cap.id, "not found");
        const CapabilityItem& item = *cap.item;
        if (!item.valid) return skip(cap.id, joined(item.validation_errors, "; "));
        switch (item.kind) {
            case CapabilityKind::Skill: return add_skill(cap.id, item);
            case CapabilityKind::Agent: return add_file(cap.id, item, "agents", "agent");
            case CapabilityKind::Command: return add_file(cap.id, item, "commands", "command");
            case CapabilityKind::Rule: return add_rule(cap.id, item);
            case CapabilityKind::Hook: return add_hook(cap.id, item);
            case CapabilityKind::Mcp: return add_mcp(cap.id, item);
        }
    }

    void add_skill(const std::string& id, const CapabilityItem& item) {
        const std::string leaf = leaf_name(item);
        if (!take(id, CapabilityKind::Skill, leaf)) return;
        const fs::path destination = mount_folder() / "skills" / leaf;
        // The skill is listed only once its files are in place. With leaf "pdf" the recorded path
        // ends in plugin/skills/pdf on a plugin mount and in skills/pdf on a prompt mount.
        if (copy(id, item.source_path, destination)) m_.skills.push_back({leaf, in_.bundle_dir / destination});
    }

    // Agents and commands exist only on plugin mounts and are not listed in the manifest; the
    // copied file is their only trace. The word in what serves the skip reason alone.
    void add_file(const std::string& id, const CapabilityItem& item, const char* folder, const char* what) {
        if (!plugin_) return skip(id, std::string("prompt mount has no ") + what + " support");
        const std::string leaf = leaf_name(item);
        if (!take(id, item.kind, leaf)) return;
        (void)copy(id, item.source_path, fs::path("plugin") / folder / leaf);
    }

    // A rule is not copied. Its text is held until instructions() merges it, so rules work on both
    // mounts. The id "rule:style" gives the name "style", the prefix being five characters long.
    void add_rule(const std::string& id, const CapabilityItem& item) {
        auto text = file_io::read_text(item.source_path);
        if (!text) return skip(id, "unreadable: " + reason_of(text.error()));
        std::string name = id.starts_with("rule:") ? id.substr(5) : id;
        rules_.emplace_back(std::move(name), rule_sync::strip_frontmatter(*text));
    }

    void add_hook(const std::string& id, const CapabilityItem& item) {
        if (!plugin_) return skip(id, "prompt mount has no hook support");
        auto manifest = hook_sync::load_manifest(item.source_path);
        if (!manifest) return skip(id, manifest.error());
        const ToolId tool = bundle::tool_of(in_.harness);
        const std::vector<ToolId> targets = manifest->effective_targets();
        if (std::find(targets.begin(), targets.end(), tool) == targets.end())
            return skip(id, "hook does not target " + std::string(wire_name(in_.harness)));
        const fs::path destination = fs::path("plugin") / "hooks" / manifest->id;
        hook_sync::Notes notes;
        // The entries are built against the final bundle folder, not staging, because they have to
        // hold after the bundle is published.
        std::vector<hook_sync::DesiredEntry> entries =
            hook_sync::hook_entries(tool, *manifest, in_.bundle_dir / destination, nullptr, notes);
        // Notes are recorded even when usable entries remain, so a hook can be partly carried and
        // still appear among the skipped.
        for (std::string& note : notes) skip(id, std::move(note));
        // Entries are kept only after the copy succeeded; otherwise hooks.json would refer to a
        // folder that is not in the bundle.
        if (entries.empty() || !copy(id, item.source_path, destination)) return;
        for (auto& e : entries) hook_entries_.push_back(std::move(e));
    }

    void add_mcp(const std::string& id, const CapabilityItem& item) {
        auto server = mcp::load_manifest(item.source_path);
        if (!server) return skip(id, server.error().message);
        // The name comes from the server's own manifest, so it can be taken only after loading.
        // Nothing is copied; the server lives on as a manifest record.
        if (!take(id, CapabilityKind::Mcp, server->name)) return;
        m_.mcp_servers.push_back(
            {server->name, server->transport, server->command, server->args, server->env_names, server->url});
    }

    json::Value plugin_manifest() const {
        json::Value o = json::Value::object();
        if (in_.suite.description) o.push("description", *in_.suite.description);
        o.push("name", "vdeck-" + settings::slugify(in_.suite.name));
        o.push("version", in_.version);
        return o;
    }

    // The entries grouped by event, each group in the order collected.
    json::Value hook_config() const {
        // A list of pairs keeps events in order of first appearance. Entries for events A, B, A
        // become A with the first and third, then B with the second.
        std::vector<std::pair<std::string, json::Array>> groups;
        for (const hook_sync::DesiredEntry& e : hook_entries_) {
            auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == e.event; });
            // The insertion may reallocate the vector, so the iterator it returns replaces the old
            // one.
            if (g == groups.end()) g = groups.insert(groups.end(), {e.event, {}});
            g->second.push_back(e.entry);
        }
        json::Value hooks = json::Value::object();
        for (auto& [event, entries] : groups) hooks.push(event, json::Value(std::move(entries)));
        json::Value o = json::Value::object();
        o.push("hooks", std::move(hooks));
        if (in_.harness == Harness::Cursor) o.push("version", 1);
        return o;
    }

    // The agent's own text comes first, then each rule under a marker comment. "Be brief." and a
    // rule "style" with body "Use tabs." give "Be brief.", a blank line, the marker for style and
    // "Use tabs." on the next line. A rule with an empty body still leaves its marker; no sections
    // at all give an empty string, and then run writes no file.
    std::string instructions() const {
        std::vector<std::string> sections;
        if (in_.suite.agent && in_.suite.agent->instructions && !text_trim::is_blank(*in_.suite.agent->instructions))
            sections.emplace_back(text_trim::trim_end(*in_.suite.agent->instructions));
        for (const auto& [name, body] : rules_)
            sections.push_back("<!-- rule:" + name + " -->" + (body.empty() ? "" : "\n" + body));
        if (sections.empty()) return {};
        return joined(sections, "\n\n") + "\n";
    }

    const LayoutInput& in_;
    const bool plugin_;
    BundleManifest m_;
    std::set<std::pair<CapabilityKind, std::string>> taken_;
    std::vector<std::pair<std::string, std::string>> rules_;
    std::vector<hook_sync::DesiredEntry> hook_entries_;
};

}  // namespace

CoreResult<bundle::BundleManifest> write_layout(const LayoutInput& in) { return Writer(in).run(); }

// Keeps the order of first mention: {"git", "gh", "git"} yields git and gh, with two probes. A
// suite without an agent block needs no tools.
std::vector<bundle::RequiredCli> required_clis(const SuiteDefinition& suite, const IsInstalled& is_installed) {
    std::vector<bundle::RequiredCli> out;
    if (!suite.agent) return out;
    for (const std::string& id : suite.agent->required_clis) {
        bool seen = std::any_of(out.begin(), out.end(), [&](const bundle::RequiredCli& r) { return r.id == id; });
        if (!seen) out.push_back({id, is_installed(id)});
    }
    return out;
}

// The text is complete before the file is touched, so a value that cannot be serialised leaves the
// disk as it was.
CoreResult<void> write_json(const fs::path& path, const json::Value& value) {
    auto text = json::write_sorted(value, json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    auto written = file_io::write_atomic(path, *text + "\n");
    if (!written) return std::unexpected(written.error());
    return {};
}

// A trailing slash makes filename() empty, hence the step to the parent: "skills/pdf/" becomes
// "skills/pdf" and yields "pdf". An empty, "." or ".." component falls back to the item's name, as
// joining it to a folder would point at that folder or the one above.
std::string leaf_name(const CapabilityItem& item) {
    fs::path rel = item.relative_path;
    if (rel.filename().empty()) rel = rel.parent_path();  // "pdf/"
    const fs::path last = rel.filename();
    if (last.empty() || last == "." || last == "..") return item.name;
    return json::lossy_utf8(last.native());
}

}  // namespace velmont_core::bundle_layout
