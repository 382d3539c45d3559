#pragma once
// Kiro's hooks folder: one "<id>.json" per hook, {"hooks": [entries],
// "version": "v1"}, each entry a trigger of Kiro's five events.

#include <vector>

#include "hooks/hook_file_sync.hpp"

namespace velmont_core::kiro_hook_sync {

namespace fs = std::filesystem;

using hook_file_sync::ManagedHookFileState;

// The entries of one hook; skip notes are appended to `notes`.
json::Array build_hooks_array(const fs::path& hook_folder, const HookManifest& manifest, const std::string& source_hash,
                              hook_sync::Notes& notes);

ManagedHookFileState read_managed_entries(const fs::path& path, std::string_view hook_id);

hook_sync::WriterResult sync_kiro_hooks(const ResolvedAdapter& adapter, const std::vector<hook_sync::DesiredPair>& pairs);

hook_sync::WriterResult sync_single_kiro_hook(const ResolvedAdapter& adapter, const CapabilityItem& item,
                                              const HookManifest& manifest, bool enabled);

std::vector<ToolCapabilityState> inspect_kiro_hooks(const std::vector<CapabilityItem>& items,
                                                    const hook_sync::ManifestMap& manifests,
                                                    const ResolvedAdapter& adapter);

}  // namespace velmont_core::kiro_hook_sync
