/*
 * Works out what stands at each item's target in a tool's folders and turns the gap between that
 * and the desired state into a list of operations. Inspector gives each item a LinkState, judging
 * by the target itself, the item's source and the root's record, and keeps the records and
 * instruction files it has read for the items that follow. build_plan maps each state and wish to
 * at most one operation, then has resolve_target_collisions settle targets that several items
 * want. The result is only a plan; carrying it out is left to the caller.
 */
#include "planner.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "codex_agent.hpp"
#include "file_io.hpp"
#include "json/write.hpp"
#include "managed_copy.hpp"
#include "path_compare.hpp"
#include "rule_sync.hpp"

namespace velmont_core::planner {

namespace {

using path_compare::link_text;
using path_compare::same_path;
using path_compare::type_at;

// Whether the path resolves (links followed) to anything.
bool resolves(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Leaving out `current` clears the link target, so a state never carries one over from the value
// passed in.
ToolCapabilityState with(ToolCapabilityState s, LinkState state, std::optional<fs::path> current = std::nullopt) {
    s.state = state;
    s.current_link_target = std::move(current);
    return s;
}

// These kinds put something at the target, so two of them on one path would overwrite each other;
// removals and skips do not compete for it.
bool is_writing(OperationKind k) {
    return k == OperationKind::CreateLink || k == OperationKind::ReplaceLink || k == OperationKind::CreateManagedCopy ||
           k == OperationKind::ReplaceManagedCopy;
}

// The name a Codex agent gets when its front matter names none.
std::string agent_fallback_name(const CapabilityItem& item) {
    // "agents/review.md" gives "review". The applier converts with the stem of the target path as
    // its fallback name, so the two must agree, or an agent without a name of its own would read
    // as Stale right after it was written.
    fs::path stem = item.relative_path.stem();
    if (stem.empty()) return item.name;
    return json::lossy_utf8(stem.string());
}

}  // namespace

// Keyed by the text as given: every item of a kind comes with the same root
// text, and a second spelling of a root only costs a second read.
const managed_copy::ManagedRecord& Inspector::record(const fs::path& root) {
    // A record is read once and then kept for the Inspector's life, so an Inspector must not be
    // reused after the copies in that root have changed.
    const std::string& key = root.native();
    auto it = records_.find(key);
    if (it == records_.end()) it = records_.emplace(key, managed_copy::read_manifest(root)).first;
    return it->second;
}

const Inspector::Instructions& Inspector::instructions(const fs::path& file) {
    const std::string& key = file.native();
    auto it = instructions_.find(key);
    if (it != instructions_.end()) return it->second;
    Instructions view;
    // A file that cannot be read leaves the view empty, neither malformed nor with a block, so its
    // rules read as Disabled rather than Broken. That view is kept like any other.
    if (auto text = file_io::read_text(file)) {
        rule_sync::BlockRead block = rule_sync::read_block(*text);
        view.malformed = block.kind == rule_sync::BlockRead::Kind::Malformed;
        view.has_block = block.kind == rule_sync::BlockRead::Kind::Found;
        if (view.has_block)
            for (std::string& rel : rule_sync::listed_rules(block.inner)) view.listed.insert(std::move(rel));
    }
    return instructions_.emplace(key, std::move(view)).first->second;
}

// No value means the tool has no place for this item, and callers pass over it. Disabled is
// different: there is a place, but the item is not in it.
std::optional<ToolCapabilityState> Inspector::inspect(const CapabilityItem& item, const ResolvedAdapter& adapter) {
    if (item.kind == CapabilityKind::Hook) return std::nullopt;
    auto mode = ResolvedAdapter::projection_mode_for(adapter.tool, item.kind);
    if (!mode) return std::nullopt;

    ToolCapabilityState s;
    s.tool = adapter.tool;
    s.item_id = item.id;

    if (*mode == ProjectionMode::InstructionBlock) {
        if (!adapter.instructions) return std::nullopt;
        s.target_path = *adapter.instructions;
        const Instructions& view = instructions(*adapter.instructions);
        if (view.malformed) return with(s, LinkState::Broken);
        // Rules share one file, so a rule is enabled by being listed in the block, not by a target
        // of its own. The lookup only works while heading_text gives the same form that
        // listed_rules reads back.
        if (view.has_block && view.listed.contains(rule_sync::heading_text(item.relative_path)))
            return with(s, LinkState::Enabled, *adapter.instructions);
        return with(s, LinkState::Disabled);
    }
    if (*mode != ProjectionMode::Link && *mode != ProjectionMode::ManagedCopy && *mode != ProjectionMode::CodexAgentToml)
        return std::nullopt;

    auto target = adapter.target_path_for(item);
    if (!target) return std::nullopt;
    s.target_path = *target;
    if (*mode == ProjectionMode::Link) return inspect_link(item, std::move(s));
    auto root = adapter.folder_for(item.kind);
    if (!root) return std::nullopt;
    if (*mode == ProjectionMode::ManagedCopy) return inspect_copy(item, *root, std::move(s));
    return inspect_toml(item, *root, std::move(s));
}

std::optional<ToolCapabilityState> Inspector::inspect_link(const CapabilityItem& item, ToolCapabilityState s) {
    fs::file_type type = type_at(s.target_path);
    if (type == fs::file_type::not_found) return with(s, LinkState::Disabled);
    if (type != fs::file_type::symlink) return with(s, LinkState::ForeignFile);
    auto text = link_text(s.target_path);
    if (!text) return with(s, LinkState::Broken);
    // A dangling link is broken whoever made it.
    if (!resolves(s.target_path)) return with(s, LinkState::Broken, *text);
    // The order of the tests matters: a link with the right text whose source is gone was already
    // reported as Broken above, so Enabled means both that the text matches and that the link
    // resolves.
    if (same_path(*text, item.source_path)) return with(s, LinkState::Enabled, *text);
    return with(s, LinkState::ForeignLink, *text);
}

std::optional<ToolCapabilityState> Inspector::inspect_copy(const CapabilityItem& item, const fs::path& root,
                                                           ToolCapabilityState s) {
    fs::file_type type = type_at(s.target_path);
    if (type == fs::file_type::not_found) return with(s, LinkState::Disabled);
    if (type == fs::file_type::symlink) {
        auto text = link_text(s.target_path);
        if (!text) return with(s, LinkState::ForeignLink);
        // A link to the right source still is not a copy, so it counts as Stale, and a wanted item
        // then gets a refresh that puts a real copy in its place.
        return with(s, same_path(*text, item.source_path) ? LinkState::Stale : LinkState::ForeignLink, *text);
    }
    // A copy has the shape of its source: folder for folder, file for file.
    if ((type == fs::file_type::directory) != is_folder(item.source_path)) return with(s, LinkState::ForeignFile);
    const auto& entries = record(root).entries;
    auto entry = entries.find(managed_copy::entry_key(root, s.target_path));
    // Both the target and the source must match the record. A file the record does not know, or
    // one copied from another source, is foreign even when its content is the same.
    if (entry == entries.end() || !same_path(entry->second.source_path, item.source_path))
        return with(s, LinkState::ForeignFile);
    auto target_hash = managed_copy::content_hash(s.target_path);
    auto source_hash = managed_copy::content_hash(item.source_path);
    fs::path here = s.target_path;
    if (!target_hash || !source_hash) return with(s, LinkState::Broken, here);
    // All three hashes must agree. If the source goes from A to B, target and record still say A
    // and the copy is Stale; if the target was edited to B as well, the record's A still makes it
    // Stale.
    if (*target_hash == *source_hash && *source_hash == entry->second.source_hash)
        return with(s, LinkState::Enabled, here);
    return with(s, LinkState::Stale, here);
}

std::optional<ToolCapabilityState> Inspector::inspect_toml(const CapabilityItem& item, const fs::path& root,
                                                           ToolCapabilityState s) {
    fs::file_type type = type_at(s.target_path);
    if (type == fs::file_type::not_found) return with(s, LinkState::Disabled);
    if (type == fs::file_type::directory) return with(s, LinkState::ForeignFile);
    if (type == fs::file_type::symlink) {
        auto text = link_text(s.target_path);
        if (!text) return with(s, LinkState::ForeignLink);
        return with(s, same_path(*text, item.source_path) ? LinkState::Stale : LinkState::ForeignLink, *text);
    }
    const auto& entries = record(root).entries;
    auto entry = entries.find(managed_copy::entry_key(root, s.target_path));
    if (entry == entries.end() || !same_path(entry->second.source_path, item.source_path))
        return with(s, LinkState::ForeignFile);
    fs::path here = s.target_path;
    // The whole converted text is compared, so an edit to the source, an edit to the target or a
    // change in how to_toml converts each make the agent Stale.
    auto source = file_io::read_text(item.source_path);
    auto target = file_io::read_bytes(s.target_path);
    if (!source || !target) return with(s, LinkState::Broken, here);
    // Judged by converting again, not by the recorded hash.
    if (*target == codex_agent::to_toml(*source, agent_fallback_name(item))) return with(s, LinkState::Enabled, here);
    return with(s, LinkState::Stale, here);
}

// Starts with an empty Inspector, so each call reads the record or instruction file again;
// inspect_tool shares one across its items instead.
std::optional<ToolCapabilityState> inspect_item(const CapabilityItem& item, const ResolvedAdapter& adapter) {
    return Inspector{}.inspect(item, adapter);
}

std::vector<ToolCapabilityState> inspect_tool(const std::vector<CapabilityItem>& items, const ResolvedAdapter& adapter) {
    Inspector inspector;
    std::vector<ToolCapabilityState> out;
    for (const CapabilityItem& item : items)
        if (auto s = inspector.inspect(item, adapter)) out.push_back(std::move(*s));
    return out;
}

std::vector<PlannedOperation> build_plan(const std::vector<CapabilityItem>& items, const ResolvedAdapter& adapter,
                                         const DesiredMap& desired, bool force) {
    using K = OperationKind;
    Inspector inspector;
    std::vector<PlannedOperation> ops;
    std::vector<TargetHold> held;
    for (const CapabilityItem& item : items) {
        auto mode = ResolvedAdapter::projection_mode_for(adapter.tool, item.kind);
        // Rules kept in an instruction block get no operation here, though inspect_tool does
        // report their state.
        if (mode != ProjectionMode::Link && mode != ProjectionMode::ManagedCopy && mode != ProjectionMode::CodexAgentToml)
            continue;
        auto state = inspector.inspect(item, adapter);
        if (!state) continue;
        auto root = adapter.folder_for(item.kind);
        if (!root) continue;
        auto wanted = desired.find(item.id);
        // An item missing from `desired` counts as not wanted: with only "a" set to true, an
        // enabled "b" gets a removal. Callers must therefore list everything that is to stay.
        bool want = wanted != desired.end() && wanted->second;

        const bool link = mode == ProjectionMode::Link;
        // A converted Codex agent uses the managed copy kinds too; only content_transform tells it
        // from a plain copy.
        const K create = link ? K::CreateLink : K::CreateManagedCopy;
        const K remove = link ? K::RemoveLink : K::RemoveManagedCopy;
        const K replace = link ? K::ReplaceLink : K::ReplaceManagedCopy;

        PlannedOperation op;
        op.tool = adapter.tool;
        op.item_id = item.id;
        op.target_root = *root;
        op.target_path = state->target_path;
        if (mode == ProjectionMode::CodexAgentToml) op.content_transform = ContentTransform::CodexAgentToml;
        auto emit = [&](K kind, std::string reason, bool with_source, bool forced = false) {
            op.kind = kind;
            op.reason = std::move(reason);
            if (with_source) op.source_path = item.source_path;
            op.force = forced;
            ops.push_back(op);
        };

        switch (state->state) {
            case LinkState::Enabled:
                if (!want) emit(remove, "Disable", false);
                else held.push_back(TargetHold{state->target_path, item.id});
                break;
            case LinkState::Disabled:
                if (want) emit(create, "Enable", true);
                break;
            case LinkState::Broken:
                if (want) emit(replace, "Repair broken projection", true);
                else emit(remove, "Remove broken projection", false);
                break;
            case LinkState::Stale:
                // Only inspect_copy and inspect_toml report Stale, so the managed copy kinds are
                // right here whatever the mode.
                if (want) emit(K::ReplaceManagedCopy, "Refresh stale copy from source", true);
                else emit(K::RemoveManagedCopy, "Remove stale copy", false);
                break;
            case LinkState::ForeignFile:
                // An unwanted item leaves the foreign file alone without a word in the plan. The
                // forced replacement below is the only operation that goes out with force set.
                if (!want) break;
                if (force) emit(replace, "Take over target, replacing a real file", true, true);
                else emit(K::SkipConflict, "A real file blocks projection", false);
                break;
            case LinkState::ForeignLink:
                if (want) emit(replace, "Take over projection owned by another source", true);
                else emit(K::SkipConflict, "Projection owned by another source; not removing", false);
                break;
        }
    }
    // Runs after the loop because an item late in the list may hold a target that an earlier one
    // wants to write.
    resolve_target_collisions(ops, held);
    return ops;
}

// Leaves at most one writing operation per target, and none where an enabled item already holds
// it. Losers are turned into SkipConflict in place, so the number and order of operations stay the
// same.
void resolve_target_collisions(std::vector<PlannedOperation>& operations, const std::vector<TargetHold>& held) {
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < operations.size(); ++i)
        if (is_writing(operations[i].kind)) groups[path_compare::normal_text(operations[i].target_path)].push_back(i);

    std::map<std::string, std::string> holders;
    for (const TargetHold& h : held) {
        std::string key = path_compare::normal_text(h.target_path);
        auto [it, fresh] = holders.emplace(key, h.item_id);
        // When several items hold one target, the smallest id is named, whatever order they came
        // in.
        if (!fresh && h.item_id < it->second) it->second = h.item_id;
    }

    for (auto& [target, indexes] : groups) {
        auto holder = holders.find(target);
        std::optional<std::size_t> keep;
        std::string winner;
        if (holder != holders.end()) {
            // `keep` stays empty here, so every writer loses to the holder: if "c" holds the
            // target, "a" and "b" are both skipped although their ids sort first.
            winner = holder->second;
        } else {
            if (indexes.size() < 2) continue;
            // Sorting by id makes the winner independent of the order of the items: if "b" and "a"
            // both want "/t/x", "a" keeps its operation and "b" is skipped as taken by 'a'. Equal
            // ids keep their plan order.
            std::stable_sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) {
                return operations[a].item_id < operations[b].item_id;
            });
            keep = indexes.front();
            winner = operations[*keep].item_id;
        }
        for (std::size_t i : indexes) {
            if (keep && i == *keep) continue;
            PlannedOperation& op = operations[i];
            op.kind = OperationKind::SkipConflict;
            op.source_path.reset();
            op.reason = "Target path already taken by '" + winner + "'";
        }
    }
}

}  // namespace velmont_core::planner
