#pragma once
// The manifest "hook.json" of a hook capability: what it reacts to, what it
// runs and for which tools, read strictly and validated; its canonical hash;
// and the scan-item helpers built on it. The functions belong to the hook
// projection's namespace, which every caller names them by.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "model/capability.hpp"
#include "model/ids.hpp"

namespace velmont_core::hook_sync {

namespace fs = std::filesystem;

// The closed set of agent events a manifest may name, in canonical order.
enum class HookCanonicalEvent {
    PreToolUse,
    PostToolUse,
    PostToolUseFailure,
    UserPromptSubmit,
    UserPromptExpansion,
    Stop,
    SessionStart,
    SessionEnd,
    PreCompact,
    PostCompact,
    Notification,
    PermissionRequest,
};

struct HookEventSpec {
    HookCanonicalEvent name = HookCanonicalEvent::PreToolUse;
    std::optional<std::string> matcher;
    bool operator==(const HookEventSpec&) const = default;
};

// Field order is the order of the canonical hash.
struct HookManifest {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::vector<HookEventSpec> events;
    std::string command;
    std::optional<uint32_t> timeout;
    std::optional<uint32_t> loop_limit;
    std::optional<std::vector<ToolId>> targets;

    // The targets as written, or cursor, claude, codex, grok when absent.
    std::vector<ToolId> effective_targets() const;
    bool operator==(const HookManifest&) const = default;
};

// Item id to manifest.
using ManifestMap = std::map<std::string, HookManifest>;

// Reads "<folder>/hook.json", gives it the folder's name when it has no id,
// and validates it. The error is the one text shown on the item.
std::expected<HookManifest, std::string> load_manifest(const fs::path& hook_folder);

// First failing rule only: kebab-case id, at least one event, a non-blank
// command, a positive loop limit.
std::expected<void, std::string> validate(const HookManifest& manifest);

// SHA-256 of the compact canonical form (all eight keys, nulls written);
// "" only if the form cannot be written.
std::string manifest_hash(const HookManifest& manifest);

// Manifests of the hook items that load, by item id; a later item with the
// same id wins, failing ones are left out silently.
ManifestMap load_manifests(const std::vector<CapabilityItem>& items);

// Marks every hook item whose manifest fails as invalid with that one text.
void annotate_validation(std::vector<CapabilityItem>& items);

}  // namespace velmont_core::hook_sync

namespace velmont_core {

using hook_sync::HookCanonicalEvent;
using hook_sync::HookEventSpec;
using hook_sync::HookManifest;

inline constexpr std::array<std::string_view, 12> hook_canonical_event_names{
    "PreToolUse", "PostToolUse",  "PostToolUseFailure", "UserPromptSubmit", "UserPromptExpansion", "Stop",
    "SessionStart", "SessionEnd", "PreCompact",         "PostCompact",      "Notification",        "PermissionRequest"};
template <>
constexpr std::span<const std::string_view> wire_names<HookCanonicalEvent>() {
    return hook_canonical_event_names;
}

}  // namespace velmont_core

namespace velmont_core::json {

VDECK_ENUM_CODEC(HookCanonicalEvent)

template <>
struct Codec<HookEventSpec> {
    static Status read(const Value& v, HookEventSpec& out, const Ctx& ctx);
    static Value write(const HookEventSpec& e);
};

// Reads "hook.json" (unknown keys skipped, "id" defaulting to ""); writes
// the canonical form that the hash is taken over.
template <>
struct Codec<HookManifest> {
    static Status read(const Value& v, HookManifest& out, const Ctx& ctx);
    static Value write(const HookManifest& m);
};

}  // namespace velmont_core::json
