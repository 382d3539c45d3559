#pragma once
// Remembered project folders and the active one: the document of the
// workspace-state file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"

namespace velmont_core {

struct WorkspaceTarget {
    std::string id;
    std::string label;
    std::filesystem::path dir;
    std::string last_used_at;
    bool operator==(const WorkspaceTarget&) const = default;
};

struct WorkspaceTargetsState {
    std::vector<WorkspaceTarget> workspace_targets;
    // Not checked against the list when read; the store keeps the two in step.
    std::optional<std::string> workspace_active_id;
    bool operator==(const WorkspaceTargetsState&) const = default;
};

}  // namespace velmont_core

namespace velmont_core::json {

template <>
struct Codec<WorkspaceTarget> {
    static Status read(const Value& v, WorkspaceTarget& out, const Ctx& ctx);
    static Value write(const WorkspaceTarget& x);
};

template <>
struct Codec<WorkspaceTargetsState> {
    static Status read(const Value& v, WorkspaceTargetsState& out, const Ctx& ctx);
    static Value write(const WorkspaceTargetsState& x);
};

}  // namespace velmont_core::json
