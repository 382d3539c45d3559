/*
 * Ties each enumeration to the exact strings it has in JSON. A specialisation of wire_names hands
 * out the table of an enumeration; wire_name indexes that table with the enumerator's value,
 * from_wire searches it the other way, and the codecs at the end rely on both the table and
 * wire_name. Everything rests on position: a table must list its strings in the order of the
 * enumerators, which keep their implicit values counting from 0. A new enumeration needs its
 * table, its specialisation and its codec line, in that order.
 */
#pragma once
// The closed sets the whole program names, with their wire strings in index
// order. Each travels as a bare JSON string.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/read.hpp"

namespace velmont_core {

// Inside namespace velmont_core::json: the codec of an enumeration whose
// wire strings are given by wire_names<E>().
#define VDECK_ENUM_CODEC(E)                                                              \
    template <>                                                                          \
    struct Codec<E> {                                                                    \
        static Status read(const Value& v, E& out, const Ctx& ctx) {                     \
            return EnumCodec<E>::read_with(v, out, ::velmont_core::wire_names<E>(), ctx); \
        }                                                                                \
        static Value write(E e) { return Value(::velmont_core::wire_name(e)); }          \
    };

// Declared without a body, so an enumeration works with the helpers below only once it has its own
// specialisation.
template <class E>
constexpr std::span<const std::string_view> wire_names();

template <class E>
std::string_view wire_name(E e) {
    // The index is not checked, so e must be a named enumerator. LinkState::ForeignFile, for
    // example, has the value 4 and gives "foreign_file".
    return wire_names<E>()[static_cast<std::size_t>(e)];
}

// Parses an exact wire string; none for anything else.
template <class E>
std::optional<E> from_wire(std::string_view s) {
    auto names = wire_names<E>();
    // The position of the match is the enumerator's value: "cursor" is found at 2 and becomes
    // ToolId::Cursor, while "Cursor" matches nothing because case counts.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

// The order is shared by tool_id_names and the label table in display_name. A tool inserted in the
// middle must go to the same place in both, or the tools after it get a neighbour's name.
enum class ToolId { Codex, Claude, Cursor, Openclaw, Openstandard, Kiro, Copilot, Antigravity, Grok };
inline constexpr std::array<std::string_view, 9> tool_id_names{"codex",        "claude",  "cursor",      "openclaw",
                                                                "openstandard", "kiro",    "copilot",     "antigravity",
                                                                "grok"};
// The size is written out, so a forgotten entry still compiles: the empty slot would be zero, and
// Codex would turn up twice in a loop over the tools.
inline constexpr std::array<ToolId, 9> all_tools{ToolId::Codex,    ToolId::Claude,       ToolId::Cursor,
                                                 ToolId::Openclaw, ToolId::Openstandard, ToolId::Kiro,
                                                 ToolId::Copilot,  ToolId::Antigravity,  ToolId::Grok};
template <>
constexpr std::span<const std::string_view> wire_names<ToolId>() {
    return tool_id_names;
}
// The wire string with its first letter upper-cased: "Codex", "Openclaw".
std::string message_name(ToolId t);
// The product's own spelling, for labels: "OpenClaw", "OpenStandard".
std::string_view display_name(ToolId t);

// The order also decides which folder library_folder picks, so its table changes together with
// this one.
enum class CapabilityKind { Skill, Agent, Rule, Hook, Command, Mcp };
inline constexpr std::array<std::string_view, 6> capability_kind_names{"skill", "agent", "rule",
                                                                        "hook",  "command", "mcp"};
inline constexpr std::array<CapabilityKind, 6> all_kinds{CapabilityKind::Skill, CapabilityKind::Agent,
                                                         CapabilityKind::Rule,  CapabilityKind::Hook,
                                                         CapabilityKind::Command, CapabilityKind::Mcp};
template <>
constexpr std::span<const std::string_view> wire_names<CapabilityKind>() {
    return capability_kind_names;
}
// The kind's folder in a library source: "skills", "agents", ...
std::string_view library_folder(CapabilityKind k);

enum class CapabilityScope { Global, Workspace };
inline constexpr std::array<std::string_view, 2> capability_scope_names{"global", "workspace"};
template <>
constexpr std::span<const std::string_view> wire_names<CapabilityScope>() {
    return capability_scope_names;
}

enum class LinkState { Enabled, Disabled, Broken, Stale, ForeignFile, ForeignLink };
inline constexpr std::array<std::string_view, 6> link_state_names{"enabled", "disabled",     "broken",
                                                                   "stale",   "foreign_file", "foreign_link"};
template <>
constexpr std::span<const std::string_view> wire_names<LinkState>() {
    return link_state_names;
}

// Operations travel by name but are looked up by position, so reordering these without the table
// below would change what a plan says.
enum class OperationKind {
    CreateLink,
    RemoveLink,
    ReplaceLink,
    CreateManagedCopy,
    RemoveManagedCopy,
    ReplaceManagedCopy,
    SyncJsonSection,
    ClearJsonSection,
    SkipConflict,
};
inline constexpr std::array<std::string_view, 9> operation_kind_names{
    "create_link",          "remove_link",       "replace_link",       "create_managed_copy", "remove_managed_copy",
    "replace_managed_copy", "sync_json_section", "clear_json_section", "skip_conflict"};
template <>
constexpr std::span<const std::string_view> wire_names<OperationKind>() {
    return operation_kind_names;
}

// A planned operation holds this as an optional, so "no transform" is an empty optional and needs
// no enumerator here.
enum class ContentTransform { CodexAgentToml };
inline constexpr std::array<std::string_view, 1> content_transform_names{"codex_agent_toml"};
template <>
constexpr std::span<const std::string_view> wire_names<ContentTransform>() {
    return content_transform_names;
}

enum class HookSyncOutcome { Wrote, Removed, NoOp };
inline constexpr std::array<std::string_view, 3> hook_sync_outcome_names{"wrote", "removed", "no_op"};
template <>
constexpr std::span<const std::string_view> wire_names<HookSyncOutcome>() {
    return hook_sync_outcome_names;
}

// These wire strings are in camel case, unlike the underscored ones above, and from_wire matches
// them only in that form.
enum class UsageDateRange { Today, Last7Days, Last30Days, Last90Days, AllTime };
inline constexpr std::array<std::string_view, 5> usage_date_range_names{"today", "last7Days", "last30Days",
                                                                         "last90Days", "allTime"};
template <>
constexpr std::span<const std::string_view> wire_names<UsageDateRange>() {
    return usage_date_range_names;
}
// The window in seconds; none for "allTime".
std::optional<long long> window_seconds(UsageDateRange r);

}  // namespace velmont_core

namespace velmont_core::json {
// The macro is expanded inside velmont_core::json because a specialisation of Codec must be
// declared in a namespace enclosing the template. It comes after the wire_names specialisations,
// which its functions use.
VDECK_ENUM_CODEC(ToolId)
VDECK_ENUM_CODEC(CapabilityKind)
VDECK_ENUM_CODEC(CapabilityScope)
VDECK_ENUM_CODEC(LinkState)
VDECK_ENUM_CODEC(OperationKind)
VDECK_ENUM_CODEC(ContentTransform)
VDECK_ENUM_CODEC(HookSyncOutcome)
VDECK_ENUM_CODEC(UsageDateRange)
}  // namespace velmont_core::json
