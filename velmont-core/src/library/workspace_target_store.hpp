#pragma once
// The remembered project folders and the active one, kept in
// ~/.velmont-deck/state.json: at most twelve, the most recently added first.
//
// Every operation re-reads the whole file and every change rewrites it
// whole. Nothing here locks; the shell serialises its changes.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "model/workspace.hpp"

namespace velmont_core::workspace_target_store {

namespace fs = std::filesystem;

// An add keeps the added target and this many others.
inline constexpr std::size_t max_targets = 12;

class WorkspaceTargetStore {
public:
    // The store at default_path().
    WorkspaceTargetStore();
    explicit WorkspaceTargetStore(fs::path file) : file_(std::move(file)) {}

    // ~/.velmont-deck/state.json
    static fs::path default_path();
    const fs::path& path() const { return file_; }

    // A missing file is the empty state; other read failures are Io, a
    // document that does not read is StateParse.
    CoreResult<WorkspaceTargetsState> read() const;
    // Pretty, without a final line feed, as a private state file.
    CoreResult<void> write(const WorkspaceTargetsState& state) const;

    // Remembers the folder (canonical path) or refreshes the target that
    // already names it, puts it first and makes it active. NotADirectory
    // for the path as passed when it is no folder.
    CoreResult<WorkspaceTarget> add(const fs::path& folder) const;
    // PathNotFound for an id that names no target; the order stays.
    CoreResult<void> set_active(std::string_view id) const;
    CoreResult<std::optional<WorkspaceTarget>> get_active() const;
    // Forgets every target with the id; the first remaining one becomes
    // active when the active one goes. An unknown id is no error.
    CoreResult<void> remove(std::string_view id) const;

private:
    fs::path file_;
};

}  // namespace velmont_core::workspace_target_store

namespace velmont_core {
using workspace_target_store::WorkspaceTargetStore;
}  // namespace velmont_core
