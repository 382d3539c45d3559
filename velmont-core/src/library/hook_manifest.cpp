#include "library/hook_manifest.hpp"

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"

namespace velmont_core::hook_sync {

namespace {

// The Unicode White_Space property.
bool is_unicode_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Whether the (valid UTF-8) text holds nothing but white space.
bool is_blank(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        uint32_t cp;
        std::size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
        else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (std::size_t k = 1; k < len && i + k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        if (!is_unicode_space(cp)) return false;
        i += len;
    }
    return true;
}

bool is_kebab_case(std::string_view id) {
    if (id.empty() || id.front() == '-' || id.back() == '-') return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

std::vector<ToolId> HookManifest::effective_targets() const {
    if (targets) return *targets;
    return {ToolId::Cursor, ToolId::Claude, ToolId::Codex, ToolId::Grok};
}

std::expected<HookManifest, std::string> load_manifest(const fs::path& hook_folder) {
    auto text = file_io::read_text(hook_folder / "hook.json");
    if (!text) return std::unexpected(text.error().message());
    auto manifest = json::from_text<HookManifest>(*text);
    if (!manifest) return std::unexpected("invalid hook.json: " + manifest.error().text());
    if (manifest->id.empty()) manifest->id = paths::display(hook_folder.filename());
    if (auto ok = validate(*manifest); !ok) return std::unexpected(ok.error());
    return std::move(*manifest);
}

std::expected<void, std::string> validate(const HookManifest& m) {
    if (!is_kebab_case(m.id)) return std::unexpected("hook id '" + m.id + "' must be kebab-case");
    if (m.events.empty()) return std::unexpected(std::string("hook must declare at least one event"));
    if (is_blank(m.command)) return std::unexpected(std::string("hook command is required"));
    if (m.loop_limit && *m.loop_limit == 0) return std::unexpected(std::string("loopLimit must be a positive integer"));
    return {};
}

std::string manifest_hash(const HookManifest& manifest) {
    auto text = json::write(json::to_value(manifest), json::Style::Compact);
    if (!text) return "";
    return managed_copy::hash_bytes(*text);
}

ManifestMap load_manifests(const std::vector<CapabilityItem>& items) {
    ManifestMap out;
    for (const auto& item : items) {
        if (item.kind != CapabilityKind::Hook) continue;
        if (auto m = load_manifest(item.source_path)) out.insert_or_assign(item.id, std::move(*m));
    }
    return out;
}

void annotate_validation(std::vector<CapabilityItem>& items) {
    for (auto& item : items) {
        if (item.kind != CapabilityKind::Hook) continue;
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
