#pragma once
// Copilot's hooks folder: one "<id>.json" per hook, {"hooks": {event:
// [entries]}, "version": 1}, in the event names Copilot reads ("agentStop",
// "userPromptSubmitted", where Cursor says "stop", "beforeSubmitPrompt"). Copilot
// carries no built-in hook, so only the full sync exists.

#include <vector>

#include "hooks/hook_file_sync.hpp"

namespace velmont_core::copilot_hook_sync {

namespace fs = std::filesystem;

using hook_file_sync::ManagedHookFileState;

// The "hooks" object of one hook; skip notes are appended to `notes`.
json::Value build_hooks_object(const fs::path& hook_folder, const HookManifest& manifest,
                               const std::string& source_hash, hook_sync::Notes& notes);

ManagedHookFileState read_managed_hooks(const fs::path& path, std::string_view hook_id);

hook_sync::WriterResult sync_copilot_hooks(const ResolvedAdapter& adapter,
                                           const std::vector<hook_sync::DesiredPair>& pairs);

std::vector<ToolCapabilityState> inspect_copilot_hooks(const std::vector<CapabilityItem>& items,
                                                       const hook_sync::ManifestMap& manifests,
                                                       const ResolvedAdapter& adapter);

}  // namespace velmont_core::copilot_hook_sync
