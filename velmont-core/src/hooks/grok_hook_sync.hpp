#pragma once
// Grok's hooks folder: one "<id>.json" per hook, {"hooks": {event: [groups]}}
// with the nested groups of the shared configurations and Grok's own event
// set (no "UserPromptExpansion", no "PermissionRequest").

#include <vector>

#include "hooks/hook_file_sync.hpp"

namespace velmont_core::grok_hook_sync {

namespace fs = std::filesystem;

using hook_file_sync::ManagedHookFileState;

// The "hooks" object of one hook; skip notes are appended to `notes`.
json::Value build_hooks_object(const fs::path& hook_folder, const HookManifest& manifest,
                               const std::string& source_hash, hook_sync::Notes& notes);

ManagedHookFileState read_managed_hooks(const fs::path& path, std::string_view hook_id);

hook_sync::WriterResult sync_grok_hooks(const ResolvedAdapter& adapter, const std::vector<hook_sync::DesiredPair>& pairs);

hook_sync::WriterResult sync_single_grok_hook(const ResolvedAdapter& adapter, const CapabilityItem& item,
                                              const HookManifest& manifest, bool enabled);

std::vector<ToolCapabilityState> inspect_grok_hooks(const std::vector<CapabilityItem>& items,
                                                    const hook_sync::ManifestMap& manifests,
                                                    const ResolvedAdapter& adapter);

}  // namespace velmont_core::grok_hook_sync
