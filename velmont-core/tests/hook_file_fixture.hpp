#pragma once
// The tools that keep one file per hook (Grok, Kiro, Copilot) as a table
// for the hook-file tests: each tool's sync, inspection and read, and
// documents in its layout.

#include <functional>
#include <string>
#include <vector>

#include "hook_fixture.hpp"
#include "hooks/copilot_hook_sync.hpp"
#include "hooks/grok_hook_sync.hpp"
#include "hooks/kiro_hook_sync.hpp"

namespace vdeck_test {

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

struct HookFileTool {
    using Pairs = std::vector<velmont_core::hook_sync::DesiredPair>;
    velmont_core::ToolId tool;
    std::function<velmont_core::hook_sync::WriterResult(const velmont_core::ResolvedAdapter&, const Pairs&)> sync;
    std::function<std::vector<velmont_core::ToolCapabilityState>(const std::vector<velmont_core::CapabilityItem>&,
                                                                 const velmont_core::hook_sync::ManifestMap&,
                                                                 const velmont_core::ResolvedAdapter&)>
        inspect;
    std::function<velmont_core::hook_file_sync::ManagedHookFileState(const fs::path&, std::string_view)> read;
    std::string broken_message;
    // Documents in this tool's layout: a user's own file, one whose "hooks"
    // holds nothing, one with the other tools' layout, and the file of a
    // hook switched off that the user keeps as a link.
    std::string foreign, empty_managed, wrong_layout, emptied;
    // An event the tool lacks.
    const char* unsupported;

    fs::path dir() const { return *default_adapter(tool).hooks_dir; }
    std::string name() const { return std::string(velmont_core::wire_name(tool)); }
    // The one hook's state in the tool.
    velmont_core::LinkState state_of(const LibraryHook& hook, const velmont_core::ResolvedAdapter& adapter) const {
        auto states = inspect({hook.item}, {{hook.item.id, hook.manifest}}, adapter);
        return states.size() == 1 ? states[0].state : velmont_core::LinkState::ForeignLink;
    }
};

// A folder's sync goes on past a file it refuses or cannot write, and lists
// it; the tests of how one file is judged read the first such as the sync's
// error, as they read a refusal that stops it.
template <velmont_core::hook_sync::WriterResult (*Sync)(const velmont_core::ResolvedAdapter&,
                                                        const HookFileTool::Pairs&)>
velmont_core::hook_sync::WriterResult first_error(const velmont_core::ResolvedAdapter& adapter,
                                                  const HookFileTool::Pairs& pairs) {
    auto r = Sync(adapter, pairs);
    if (r && !r->errors.empty()) return std::unexpected(r->errors.front());
    return r;
}

inline const std::vector<HookFileTool>& hook_file_tools() {
    using namespace velmont_core;
    static const std::vector<HookFileTool> all{
        {ToolId::Grok, first_error<grok_hook_sync::sync_grok_hooks>, grok_hook_sync::inspect_grok_hooks,
         grok_hook_sync::read_managed_hooks, "Hook config file is not valid Grok hook JSON; refusing to overwrite",
         R"({"hooks": {"Stop": [{"hooks": [{"command": "mine", "type": "command"}]}]}})", R"({"hooks": {"Stop": []}})",
         R"({"hooks": []})", R"({"hooks": {}})", "PermissionRequest"},
        {ToolId::Kiro, first_error<kiro_hook_sync::sync_kiro_hooks>, kiro_hook_sync::inspect_kiro_hooks,
         kiro_hook_sync::read_managed_entries, "Hook config file is not valid Kiro hook JSON; refusing to overwrite",
         R"({"hooks": [{"name": "mine", "trigger": "Stop"}], "version": "v1"})", R"({"hooks": [], "version": "v1"})",
         R"({"hooks": {}})", R"({"hooks": [], "version": "v1"})", "Notification"},
        {ToolId::Copilot, first_error<copilot_hook_sync::sync_copilot_hooks>, copilot_hook_sync::inspect_copilot_hooks,
         copilot_hook_sync::read_managed_hooks,
         "Hook config file is not valid Copilot hook JSON; refusing to overwrite",
         R"({"hooks": {"stop": [{"bash": "mine"}]}, "version": 1})", R"({"hooks": {}, "version": 1})",
         R"({"hooks": [], "version": 1})", R"({"hooks": {}, "version": 1})", "PostCompact"},
    };
    return all;
}

// A hook on PreToolUse for all three tools.
inline LibraryHook simple(const std::string& id) {
    return library_hook(id, R"({"id": ")" + id + R"(", "command": "run )" + id + R"(", "events": [{"name": "PreToolUse"}],
        "targets": ["grok", "kiro", "copilot"]})");
}

// The hook's file in `dir`, kept as a link to ~/dotfiles/<tool>/<id>.json.
inline void keep_in_dotfiles(const HookFileTool& t, const fs::path& dir, const std::string& id) {
    const fs::path file = dir / (id + ".json"), kept = home() / "dotfiles" / t.name() / (id + ".json");
    fs::create_directories(kept.parent_path());
    fs::rename(file, kept);
    fs::create_symlink(kept, file);
}

inline HookFileTool::Pairs pairs_of(const std::vector<LibraryHook>& hooks) {
    HookFileTool::Pairs out;
    for (const auto& h : hooks) out.push_back({h.item, h.manifest});
    return out;
}

}  // namespace vdeck_test
