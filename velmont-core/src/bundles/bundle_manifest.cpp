/*
 * Converts bundle manifests to and from JSON and maps each harness to its mount and its tool. Each
 * record type has a read and a write that must agree on key names, and the manifest codec reaches
 * the smaller ones through its lists. Writers push keys in a fixed order, which the file form
 * keeps and the value form sorts away. Parsing runs syntax, then the record readers, then the
 * check for trailing text, and stops at the first error.
 */
#include "bundles/bundle_manifest.hpp"

#include "json/write.hpp"

namespace velmont_core::bundle {

std::optional<Harness> parse_harness(std::string_view text) { return from_wire<Harness>(text); }

// A harness not named here falls to the prompt mount, so a new one with plugin support has to be
// added to this test.
Mount mount_of(Harness h) { return h == Harness::Cursor || h == Harness::Claude ? Mount::Plugin : Mount::Prompt; }

// The switch has no default, which lets a compiler warn when a new harness lacks a case. The last
// return is reached only by a value outside the enumeration.
ToolId tool_of(Harness h) {
    switch (h) {
        case Harness::Cursor: return ToolId::Cursor;
        case Harness::Claude: return ToolId::Claude;
        case Harness::Codex: return ToolId::Codex;
        case Harness::Grok: return ToolId::Grok;
    }
    return ToolId::Cursor;
}

std::expected<std::string, json::Error> manifest_file_text(const BundleManifest& m) {
    return json::write(json::to_value(m), json::Style::Pretty);
}

// Trailing text is checked last, so a wrong field inside the object is reported ahead of stray
// text after it. The manifest is returned only if all three steps pass.
std::expected<BundleManifest, json::Error> parse_manifest(std::string_view text) {
    auto parsed = json::parse_prefix(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const json::Ctx ctx(text);
    BundleManifest m;
    if (auto st = json::read_value(parsed->root, m, ctx); !st) {
        json::Error e = std::move(st.error());
        e.pending = false;
        return std::unexpected(std::move(e));
    }
    if (auto t = json::check_trailing(text, parsed->end); !t) return std::unexpected(std::move(t.error()));
    return m;
}

// Sorts the finished tree in place, so the codecs need not care about key order.
json::Value manifest_value(const BundleManifest& m) {
    json::Value v = json::to_value(m);
    json::sort_keys(v);
    return v;
}

}  // namespace velmont_core::bundle

namespace velmont_core::json {

using namespace bundle;

// Every record of a manifest is an object with its keys, never the list of
// its values that the record reader would otherwise take.

Status Codec<BundleSkill>::read(const Value& v, BundleSkill& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct BundleSkill")
        .objects_only()
        .required("name", out.name)
        .required("path", out.path)
        .finish();
}

Value Codec<BundleSkill>::write(const BundleSkill& x) {
    Value o = Value::object();
    o.push("name", x.name);
    o.push("path", Value(x.path));
    return o;
}

// The four lenient keys are the ones write may leave out. A server written without args therefore
// reads back with an empty list.
Status Codec<BundleMcpServer>::read(const Value& v, BundleMcpServer& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct BundleMcpServer")
        .objects_only()
        .required("name", out.name)
        .required("transport", out.transport)
        .optional("command", out.command)
        .defaulted("args", out.args)
        .defaulted("envNames", out.env_names)
        .optional("url", out.url)
        .finish();
}

// An absent command or url and an empty list produce no key at all, unlike the manifest's own
// optional paths, which are written as null.
Value Codec<BundleMcpServer>::write(const BundleMcpServer& x) {
    Value o = Value::object();
    o.push("name", x.name);
    o.push("transport", to_value(x.transport));
    if (x.command) o.push("command", *x.command);
    if (!x.args.empty()) o.push("args", to_value(x.args));
    if (!x.env_names.empty()) o.push("envNames", to_value(x.env_names));
    if (x.url) o.push("url", *x.url);
    return o;
}

Status Codec<RequiredCli>::read(const Value& v, RequiredCli& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct RequiredCli")
        .objects_only()
        .required("id", out.id)
        .required("installed", out.installed)
        .finish();
}

// The installed flag is the probe result from when the bundle was laid out; reading the manifest
// does not probe again.
Value Codec<RequiredCli>::write(const RequiredCli& x) {
    Value o = Value::object();
    o.push("id", x.id);
    o.push("installed", x.installed);
    return o;
}

Status Codec<SkippedCapability>::read(const Value& v, SkippedCapability& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SkippedCapability")
        .objects_only()
        .required("capability", out.capability)
        .required("reason", out.reason)
        .finish();
}

Value Codec<SkippedCapability>::write(const SkippedCapability& x) {
    Value o = Value::object();
    o.push("capability", x.capability);
    o.push("reason", x.reason);
    return o;
}

// Ten keys must be present, including the four lists even when they are empty. Only pluginDir and
// instructionsFile may be absent, so a new required key here would make manifests already on disk
// unreadable.
Status Codec<BundleManifest>::read(const Value& v, BundleManifest& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct BundleManifest")
        .objects_only()
        .required("agentId", out.agent_id)
        .required("name", out.name)
        .required("version", out.version)
        .required("harness", out.harness)
        .required("mount", out.mount)
        .required("root", out.root)
        .optional("pluginDir", out.plugin_dir)
        .optional("instructionsFile", out.instructions_file)
        .required("skills", out.skills)
        .required("mcpServers", out.mcp_servers)
        .required("requiredClis", out.required_clis)
        .required("skipped", out.skipped)
        .finish();
}

Value Codec<BundleManifest>::write(const BundleManifest& x) {
    Value o = Value::object();
    o.push("agentId", x.agent_id);
    o.push("name", x.name);
    o.push("version", x.version);
    o.push("harness", to_value(x.harness));
    o.push("mount", to_value(x.mount));
    o.push("root", Value(x.root));
    // A prompt mount has no plugin folder, and a bundle without instructions has no file; both
    // keys are still written, holding null.
    o.push("pluginDir", x.plugin_dir ? Value(*x.plugin_dir) : Value(nullptr));
    o.push("instructionsFile", x.instructions_file ? Value(*x.instructions_file) : Value(nullptr));
    o.push("skills", to_value(x.skills));
    o.push("mcpServers", to_value(x.mcp_servers));
    o.push("requiredClis", to_value(x.required_clis));
    o.push("skipped", to_value(x.skipped));
    return o;
}

}  // namespace velmont_core::json
