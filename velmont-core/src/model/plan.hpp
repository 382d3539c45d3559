#pragma once
// What the projection engine plans, does and reports for one tool: planned
// operations, apply results, drift states and the rules and hooks syncs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/link_way.hpp"
#include "json/read.hpp"
#include "model/ids.hpp"

namespace velmont_core {

struct PlannedOperation {
    ToolId tool = ToolId::Codex;
    std::string item_id;
    std::filesystem::path target_root;
    std::filesystem::path target_path;
    std::optional<std::filesystem::path> source_path;
    OperationKind kind = OperationKind::CreateLink;
    std::string reason;
    bool force = false;
    std::optional<ContentTransform> content_transform;
    bool operator==(const PlannedOperation&) const = default;
};

struct ApplyError {
    PlannedOperation operation;
    std::string message;
    std::string code;
    bool operator==(const ApplyError&) const = default;
};

struct ApplyResult {
    uint32_t created = 0;
    uint32_t removed = 0;
    uint32_t replaced = 0;
    uint32_t refreshed = 0;
    uint32_t skipped = 0;
    std::vector<ApplyError> errors;
    // What the user should know of what was done, such as where an edited
    // copy was kept before it was replaced or removed.
    std::vector<std::string> notes;
    bool operator==(const ApplyResult&) const = default;
};

struct ToolCapabilityState {
    ToolId tool = ToolId::Codex;
    std::string item_id;
    std::filesystem::path target_path;
    LinkState state = LinkState::Disabled;
    // The link's own text, unresolved; none when the target is not a readable link.
    std::optional<std::filesystem::path> current_link_target;
    // Where the item's source, followed through its links, meets the target
    // (the target as the tool names it, when the source leads there): the
    // library's own item stands there, and nothing is planned for it.
    std::optional<link_way::Meeting> source_at_target = std::nullopt;
    bool operator==(const ToolCapabilityState&) const = default;
};

// The rules sync and the hook syncs report their one refused target alike.
struct SyncError {
    std::filesystem::path path;
    std::string code;
    std::string message;
    bool operator==(const SyncError&) const = default;
};
using RuleSyncError = SyncError;
using HookSyncError = SyncError;

struct SyncRulesResult {
    HookSyncOutcome outcome = HookSyncOutcome::NoOp;
    std::vector<RuleSyncError> errors;
    bool operator==(const SyncRulesResult&) const = default;
};

struct SyncHooksResult {
    HookSyncOutcome outcome = HookSyncOutcome::NoOp;
    std::vector<std::string> notes;
    std::vector<HookSyncError> errors;
    bool operator==(const SyncHooksResult&) const = default;
};

}  // namespace velmont_core

namespace velmont_core::json {

// The UI sends a plan back unchanged to be applied, so operations also read.
template <>
struct Codec<PlannedOperation> {
    static Status read(const Value& v, PlannedOperation& out, const Ctx& ctx);
    static Value write(const PlannedOperation& x);
    // A plan of a thousand operations and an event for each of them go out
    // as text: written straight, without a tree per operation.
    static bool write_text(const PlannedOperation& x, std::string& out);
};

template <>
struct Codec<ApplyError> {
    static Value write(const ApplyError& x);
};

template <>
struct Codec<ApplyResult> {
    static Value write(const ApplyResult& x);
};

template <>
struct Codec<ToolCapabilityState> {
    static Value write(const ToolCapabilityState& x);
    static bool write_text(const ToolCapabilityState& x, std::string& out);
};

template <>
struct Codec<SyncError> {
    static Value write(const SyncError& x);
};

template <>
struct Codec<SyncRulesResult> {
    static Value write(const SyncRulesResult& x);
};

template <>
struct Codec<SyncHooksResult> {
    static Value write(const SyncHooksResult& x);
};

}  // namespace velmont_core::json
