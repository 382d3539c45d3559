/*
 * Loads a hook's manifest from its folder, checks it and derives a hash from it. Loading runs in a
 * fixed order: read the text, decode it through the codecs at the end, fill in a missing id, then
 * validate, with the first failure returned as one message. The two functions over item lists both
 * go through that path and differ in what they do with failures: one leaves the item out of its
 * map, the other records the message on the item.
 */
#include "library/hook_manifest.hpp"

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "base/text_trim.hpp"

namespace velmont_core::hook_sync {

namespace {

bool is_kebab_case(std::string_view id) {
    if (id.empty() || id.front() == '-' || id.back() == '-') return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

std::vector<ToolId> HookManifest::effective_targets() const {
    // An empty list counts as written and comes back empty; only an absent one gets the four
    // defaults.
    if (targets) return *targets;
    return {ToolId::Cursor, ToolId::Claude, ToolId::Codex, ToolId::Grok};
}

std::expected<HookManifest, std::string> load_manifest(const fs::path& hook_folder) {
    auto text = file_io::read_text(hook_folder / "hook.json");
    if (!text) return std::unexpected(text.error().message());
    auto manifest = json::from_text<HookManifest>(*text);
    if (!manifest) return std::unexpected("invalid hook.json: " + manifest.error().text());
    // Must come before validate(), which rejects an empty id. The folder name then has to meet the
    // same rule: a folder my-hook passes, My Hook does not.
    if (manifest->id.empty()) manifest->id = paths::display(hook_folder.filename());
    if (auto ok = validate(*manifest); !ok) return std::unexpected(ok.error());
    return std::move(*manifest);
}

std::expected<void, std::string> validate(const HookManifest& m) {
    if (!is_kebab_case(m.id)) return std::unexpected("hook id '" + m.id + "' must be kebab-case");
    if (m.events.empty()) return std::unexpected(std::string("hook must declare at least one event"));
    if (text_trim::is_blank(m.command)) return std::unexpected(std::string("hook command is required"));
    // An absent limit passes; only an explicit 0 is refused.
    if (m.loop_limit && *m.loop_limit == 0) return std::unexpected(std::string("loopLimit must be a positive integer"));
    return {};
}

std::string manifest_hash(const HookManifest& manifest) {
    // Targets enter the form as stored, not through effective_targets(), so leaving them out and
    // listing the four defaults give different texts to hash.
    auto text = json::write(json::to_value(manifest), json::Style::Compact);
    if (!text) return "";
    return managed_copy::hash_bytes(*text);
}

ManifestMap load_manifests(const std::vector<CapabilityItem>& items) {
    ManifestMap out;
    for (const auto& item : items) {
        if (item.kind != CapabilityKind::Hook) continue;
        // The key is the item's own id, which need not equal the id inside the manifest.
        if (auto m = load_manifest(item.source_path)) out.insert_or_assign(item.id, std::move(*m));
    }
    return out;
}

void annotate_validation(std::vector<CapabilityItem>& items) {
    for (auto& item : items) {
        if (item.kind != CapabilityKind::Hook) continue;
        // Items whose manifest loads are left as they are, so an earlier invalid mark is not
        // cleared here; a failure replaces any errors already listed.
        if (auto m = load_manifest(item.source_path); !m) {
            item.valid = false;
            item.validation_errors = {std::move(m.error())};
        }
    }
}

}  // namespace velmont_core::hook_sync

namespace velmont_core::json {

Status Codec<HookEventSpec>::read(const Value& v, HookEventSpec& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct HookEventSpec").required("name", out.name).optional("matcher", out.matcher).finish();
}

Value Codec<HookEventSpec>::write(const HookEventSpec& e) {
    Value o = Value::object();
    o.push("name", to_value(e.name));
    o.push("matcher", to_value(e.matcher));
    return o;
}

// The id is the one string that may be missing without an error: it stays empty here and
// load_manifest() supplies it. The keys must match those in write() below for a manifest to
// survive a round trip.
Status Codec<HookManifest>::read(const Value& v, HookManifest& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct HookManifest")
        .defaulted("id", out.id)
        .optional("name", out.name)
        .optional("description", out.description)
        .required("events", out.events)
        .required("command", out.command)
        .optional("timeout", out.timeout)
        .optional("loopLimit", out.loop_limit)
        .optional("targets", out.targets)
        .finish();
}

// The compact writer keeps the push order, so moving, renaming or adding a key changes the text
// and with it the hash of existing manifests. Absent optionals are pushed as well, which keeps the
// set of keys constant.
Value Codec<HookManifest>::write(const HookManifest& m) {
    Value o = Value::object();
    o.push("id", m.id);
    o.push("name", to_value(m.name));
    o.push("description", to_value(m.description));
    o.push("events", to_value(m.events));
    o.push("command", m.command);
    o.push("timeout", to_value(m.timeout));
    o.push("loopLimit", to_value(m.loop_limit));
    o.push("targets", to_value(m.targets));
    return o;
}

}  // namespace velmont_core::json
