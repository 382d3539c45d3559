/*
 * Plans, inspects and syncs what a tool shows of the library, and checks single planned operations
 * against the settings. plan and sync_rules take items as they come; the library variants first
 * put them through LibraryScope, which knows the library folders of each kind, and turn outsiders
 * into refusals. OperationGuard combines that scope with the adapters of each tool to judge one
 * operation at a time. Scope and guard keep some answers about folders from their first use, so a
 * change on disk may go unseen by an existing object. The codecs at the end write inspection
 * results as JSON.
 */
#include "api/api_projection.hpp"

#include <algorithm>

#include "api/api_hooks.hpp"
#include "base/parallel_for.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "hooks/hook_sync.hpp"
#include "hooks/internal_hooks.hpp"
#include "library/workspace_target_store.hpp"
#include "projection/managed_copy_record.hpp"
#include "projection/rule_sync.hpp"

namespace velmont_core::api {

namespace {

using K = OperationKind;

// An id missing from the map counts as off.
bool wanted(const planner::DesiredMap& desired, const std::string& id) {
    auto it = desired.find(id);
    return it != desired.end() && it->second;
}

// A path with a parent step is turned down before the comparison: /lib/skills/../../x begins like
// a path in /lib and yet names /x.
bool inside(const fs::path& root, const fs::path& p) {
    return !path_compare::has_parent_step(p) && path_compare::is_under(root, p);
}

// Rules of these tools are linked files, not a block.
bool links_rule_files(ToolId tool) { return tool == ToolId::Cursor || tool == ToolId::Copilot || tool == ToolId::Grok; }

// The kind is the part of a capability id before its first colon.
std::optional<CapabilityKind> kind_of_item_id(std::string_view id) {
    // Later colons belong to the rest of the id: "x:a:b" looks up the kind "x". An id without a
    // colon has no kind.
    auto colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return from_wire<CapabilityKind>(id.substr(0, colon));
}

bool is_link_kind(K k) { return k == K::CreateLink || k == K::RemoveLink || k == K::ReplaceLink; }
bool is_copy_kind(K k) { return k == K::CreateManagedCopy || k == K::RemoveManagedCopy || k == K::ReplaceManagedCopy; }
// The kinds that put something at the target. Removals are left out, so the guard does not ask
// where their source lies.
bool takes_source(K k) {
    return k == K::CreateLink || k == K::ReplaceLink || k == K::CreateManagedCopy || k == K::ReplaceManagedCopy;
}

// The entry that stands in a plan for an item from outside the library,
// when the tool would take the item at all.
std::optional<PlannedOperation> refusal_entry(const CapabilityItem& item, const ResolvedAdapter& adapter) {
    // Just the modes that a plan carries out by link or copy get an entry. An item taken some
    // other way, or one without a folder or target here, yields nothing and leaves no gap in the
    // plan.
    auto mode = ResolvedAdapter::projection_mode_for(adapter.tool, item.kind);
    if (mode != ProjectionMode::Link && mode != ProjectionMode::ManagedCopy && mode != ProjectionMode::CodexAgentToml)
        return std::nullopt;
    auto root = adapter.folder_for(item.kind);
    auto target = adapter.target_path_for(item);
    if (!root || !target) return std::nullopt;
    PlannedOperation op;
    op.tool = adapter.tool;
    op.item_id = item.id;
    op.target_root = *root;
    op.target_path = *target;
    op.kind = K::SkipConflict;
    op.reason = "Source is not inside a library source: " + paths::display(item.source_path);
    if (mode == ProjectionMode::CodexAgentToml) op.content_transform = ContentTransform::CodexAgentToml;
    return op;
}

SyncRulesResult sync_rule_items(const fs::path& instructions, const std::vector<const CapabilityItem*>& rules) {
    auto synced = rule_sync::sync_markdown_rule_refs(instructions, rules);
    if (!synced) {
        // The rules left out before the sync stopped, then what stopped it.
        std::vector<RuleSyncError> errors = std::move(synced.error().refused);
        // The cast moves only the RuleSyncError part of the error; its `refused` list was taken
        // out before.
        errors.push_back(std::move(static_cast<RuleSyncError&>(synced.error())));
        return SyncRulesResult{HookSyncOutcome::NoOp, std::move(errors)};
    }
    return SyncRulesResult{synced->outcome, std::move(synced->refused)};
}

ApplyError unsafe(const PlannedOperation& op, std::string message) {
    return ApplyError{op, std::move(message), "unsafe_operation"};
}

// Why a target reached through a link inside its root is refused: the
// target visibly lies in the tool's folder, so the message names the link
// that stands in the way and, when it reads, where it leads.
std::string behind_link_refusal(const PlannedOperation& op) {
    // The plain wording stays when the search finds no link, which can happen because the refusal
    // may rest on a remembered answer while this looks at the disk again. For a folder x linked to
    // /lib/x the text becomes "the link x (to /lib/x)".
    std::string link = "a link";
    if (auto at = path_compare::first_link_between(op.target_root, op.target_path)) {
        link = "the link " + paths::display(path_compare::relative_under(op.target_root, *at).value_or(at->native()));
        if (auto text = path_compare::link_text(*at)) link += " (to " + paths::display(*text) + ")";
    }
    return "Target path " + paths::display(op.target_path) + " lies behind " + link + " inside " +
           paths::display(op.target_root) + "; an Apply acts on no path reached through a link in a tool's folder";
}

}  // namespace

// Sources are not looked at here; plan_library_items is the variant that refuses those from
// outside the library.
std::vector<PlannedOperation> plan(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                                   const planner::DesiredMap& desired, bool force) {
    return planner::build_plan(items, adapter_registry::resolve(settings, tool), desired, force,
                               planner::LinkOwners::of(settings));
}

// Kinds without a folder for the tool are passed over. The result is discarded, so a record that
// cannot be tended stops neither the other folders nor the caller.
void tend_copy_records(const ResolvedAdapter& adapter) {
    for (CapabilityKind kind : all_kinds)
        if (const fs::path* folder = adapter.folder_for(kind)) (void)managed_copy::tend_record(*folder);
}

InspectResult inspect(std::vector<CapabilityItem> items, const Settings& settings) {
    std::vector<CapabilityItem> all = items_with_internal_hooks(std::move(items), settings);
    hook_sync::ManifestMap manifests = hook_manifests(all, settings);
    InspectResult result;
    // About one state per item and enabled tool.
    const auto enabled = std::count_if(all_tools.begin(), all_tools.end(),
                                       [&](ToolId tool) { return settings.tools.get(tool).enabled; });
    result.states.reserve(all.size() * static_cast<std::size_t>(enabled));
    // The items are looked at side by side, a run of them on each thread,
    // as a plan looks at its targets; each run keeps its inspector from
    // tool to tool, where a source is met again. Runs long enough that the
    // threads do not wait on the locks of what they share.
    constexpr std::size_t items_per_run = 128;
    const planner::LinkOwners owners = planner::LinkOwners::of(settings);
    const auto folders = std::make_shared<link_way::Folders>();
    std::vector<planner::Inspector> inspectors;
    // One inspector per run, so no two threads use the same one; they share just the owners and
    // the folders. 300 items give starts 0, 128 and 256, hence three inspectors, and the run
    // starting at 256 finds its own as 256 / 128 = 2. The step here and the run length given to
    // for_each_run must stay equal.
    for (std::size_t begin = 0; begin < all.size(); begin += items_per_run) inspectors.emplace_back(owners, folders);
    // Each thread writes only the slots of its own run, and the slots are read in order
    // afterwards, so the states keep item order however the threads finish.
    std::vector<std::optional<ToolCapabilityState>> states(all.size());
    for (ToolId tool : all_tools) {
        ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
        if (!adapter.enabled) {
            // A tool can be on in the settings and still have a disabled adapter when it is
            // unusable; then the adapter's reason is shown. For a tool that is off the general
            // text is used, whatever else the adapter reports.
            const bool on = settings.tools.get(tool).enabled;
            result.adapter_statuses.push_back(
                AdapterStatus{tool, false, on && adapter.unusable ? *adapter.unusable : "Tool is disabled in settings"});
            continue;
        }
        result.adapter_statuses.push_back(AdapterStatus{tool, true, std::nullopt});
        parallel::for_each_run(all.size(), items_per_run, [&](std::size_t begin, std::size_t end) {
            planner::Inspector& inspector = inspectors[begin / items_per_run];
            // Every slot is assigned anew for each tool, an empty result included, so nothing is
            // left of the previous tool, whose states were moved out.
            for (std::size_t i = begin; i < end; ++i) states[i] = inspector.inspect(all[i], adapter);
        });
        for (auto& s : states)
            if (s) result.states.push_back(std::move(*s));
        for (ToolCapabilityState& s : inspect_tool_hooks(all, manifests, adapter)) result.states.push_back(std::move(s));
    }
    return result;
}

SyncRulesResult sync_rules(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                           const planner::DesiredMap& desired) {
    ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
    if (!adapter.instructions || links_rule_files(tool)) return SyncRulesResult{};
    std::vector<const CapabilityItem*> rules;
    for (const CapabilityItem& item : items)
        if (item.kind == CapabilityKind::Rule && wanted(desired, item.id)) rules.push_back(&item);
    // An empty list is passed on as well, so that the instructions file is also synced when no
    // rule is wanted any more. The pointers refer to the caller's `items`, which outlive the call.
    return sync_rule_items(*adapter.instructions, rules);
}

// Each kind has its own list, indexed by the enum value, with one folder per source in the order
// of the sources.
LibraryScope::LibraryScope(const Settings& settings) : tracer_root_(internal_hooks::usage_tracer_root()) {
    // In normal form (the same components, so the same answers), so that
    // the path comparison can answer from the text.
    for (const SourceConfig& source : settings.resolve_sources())
        for (CapabilityKind kind : all_kinds)
            kind_folders_[static_cast<std::size_t>(kind)].push_back(
                fs::path(path_compare::normal_text(source.path / library_folder(kind))));
}

// Filled on the first call and kept. weakly_canonical follows links and accepts a missing tail, so
// a library folder that does not exist yet still has a resolved form; one that cannot be resolved
// is left out.
const std::vector<fs::path>& LibraryScope::resolved_folders() const {
    if (!resolved_folders_) {
        resolved_folders_.emplace();
        for (const auto& folders : kind_folders_)
            for (const fs::path& folder : folders) {
                std::error_code ec;
                if (fs::path resolved = fs::weakly_canonical(folder, ec); !ec) resolved_folders_->push_back(resolved);
            }
    }
    return *resolved_folders_;
}

bool LibraryScope::holds_place(const fs::path& target) const {
    if (resolved_folders().empty()) return false;
    // The target is compared by where it really leads, against folders resolved in the same way,
    // so a link on its path does not hide that it ends in the library. The loop reads the list
    // directly because the call above has filled it.
    const fs::path place = ways_.place(target);
    for (const fs::path& library : *resolved_folders_)
        if (inside(library, place)) return true;
    return false;
}

std::optional<std::pair<fs::path, link_way::Meeting>> LibraryScope::item_at_target(
    CapabilityKind kind, std::string_view relative, const std::optional<fs::path>& source,
    const fs::path& target) const {
    // The operation's own source is asked first, so it is the one named when several candidates
    // meet the target.
    if (source)
        if (auto met = ways_.meets(*source, target)) return std::pair(*source, std::move(*met));
    // The relative part is about to be joined to the library folders, where an unsafe one could
    // name a place outside them.
    if (!paths::is_safe_relative(relative)) return std::nullopt;
    std::string text;
    for (const fs::path& folder : kind_folders_[static_cast<std::size_t>(kind)]) {
        // Mostly the source's very text, already asked about.
        text.assign(folder.native()).append("/").append(relative);
        // The text comparison spares the costlier path comparison below, which finds the same
        // source in another spelling.
        if (source && text == source->native()) continue;
        fs::path item = text;
        if (source && path_compare::same_path(item, *source)) continue;
        if (auto met = ways_.meets(item, target)) return std::pair(std::move(item), std::move(*met));
    }
    return std::nullopt;
}

bool LibraryScope::in_kind_folder(CapabilityKind kind, const fs::path& p) const {
    for (const fs::path& folder : kind_folders_[static_cast<std::size_t>(kind)])
        if (inside(folder, p)) return true;
    return false;
}

// Wider than `holds`: with only a kind and a path there is no source id to tell a tracer item by,
// so either place is accepted.
bool LibraryScope::holds_source(CapabilityKind kind, const fs::path& source) const {
    return in_kind_folder(kind, source) || inside(tracer_root_, source);
}

bool LibraryScope::holds(const CapabilityItem& item) const {
    // A tracer item must lie in the tracer's root and any other item in the folder of its own
    // kind; neither may lie in the other's place.
    if (item.source_id == hook_sync::builtin_source_id) return inside(tracer_root_, item.source_path);
    return in_kind_folder(item.kind, item.source_path);
}

CoreResult<std::vector<PlannedOperation>> plan_library_items(const std::vector<CapabilityItem>& items,
                                                             const Settings& settings, ToolId tool,
                                                             const planner::DesiredMap& desired, bool force) {
    LibraryScope scope(settings);
    ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
    // An unreadable record fails the whole call before any operation is planned, instead of giving
    // a plan that leaves some items out.
    if (auto problem = planner::unreadable_record(items, adapter)) return std::unexpected(std::move(problem->error));
    std::vector<std::size_t> refused;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!scope.holds(items[i])) refused.push_back(i);
    const planner::LinkOwners owners = planner::LinkOwners::of(settings);
    // With nothing refused the planner works on the caller's list, and the copies below are not
    // made.
    if (refused.empty()) return planner::build_plan(items, adapter, desired, force, owners);
    std::vector<CapabilityItem> accepted;
    for (std::size_t i = 0, r = 0; i < items.size(); ++i) {
        if (r < refused.size() && refused[r] == i) ++r;
        else accepted.push_back(items[i]);
    }
    std::vector<PlannedOperation> planned = planner::build_plan(accepted, adapter, desired, force, owners);
    // The refusals take their items' places, so the plan keeps item order.
    std::vector<PlannedOperation> ops;
    ops.reserve(planned.size() + refused.size());
    std::size_t next = 0, r = 0;
    // Merges two lists that are both in item order. For items a, b, c and d with b refused and no
    // operation planned for c, `planned` is [a, d]: a is taken, b gets its refusal, c matches
    // nothing as d is next, and d is taken. This relies on the planner giving at most one
    // operation per item, in the order of the items.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CapabilityItem& item = items[i];
        if (r < refused.size() && refused[r] == i) {
            ++r;
            if (auto op = refusal_entry(item, adapter)) ops.push_back(std::move(*op));
        } else if (next < planned.size() && planned[next].item_id == item.id) {
            ops.push_back(std::move(planned[next++]));
        }
    }
    return ops;
}

SyncRulesResult sync_library_rules(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                                   const planner::DesiredMap& desired) {
    ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
    if (!adapter.instructions || links_rule_files(tool)) return SyncRulesResult{};
    LibraryScope scope(settings);
    std::vector<const CapabilityItem*> rules;
    std::vector<RuleSyncError> refusals;
    for (const CapabilityItem& item : items) {
        // Only wanted rules are checked, so a rule from outside the library that is switched off
        // causes no refusal.
        if (item.kind != CapabilityKind::Rule || !wanted(desired, item.id)) continue;
        if (!scope.holds(item)) {
            refusals.push_back(RuleSyncError{*adapter.instructions, "unsafe_operation",
                                             "Rule source is not inside a library source: " +
                                                 paths::display(item.source_path)});
            continue;
        }
        rules.push_back(&item);
    }
    // The sync runs in spite of refusals: the accepted rules are written, and a refused one is
    // simply not among them.
    SyncRulesResult result = sync_rule_items(*adapter.instructions, rules);
    // The refusals come first, then what the sync reported.
    refusals.insert(refusals.end(), std::make_move_iterator(result.errors.begin()),
                    std::make_move_iterator(result.errors.end()));
    result.errors = std::move(refusals);
    return result;
}

SyncHooksResult sync_library_hooks(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                                   const planner::DesiredMap& desired) {
    LibraryScope scope(settings);
    std::vector<CapabilityItem> hooks;
    std::vector<HookSyncError> refusals;
    for (const CapabilityItem& item : items) {
        // A hook from outside the library is dropped whether wanted or not, but reported only when
        // wanted. Other kinds pass through, since sync_hooks skips them itself.
        if (item.kind == CapabilityKind::Hook && !scope.holds(item)) {
            if (wanted(desired, item.id))
                refusals.push_back(HookSyncError{item.source_path, "unsafe_operation",
                                                 "Hook source is not inside a library source: " +
                                                     paths::display(item.source_path)});
            continue;
        }
        hooks.push_back(item);
    }
    SyncHooksResult result = sync_hooks(hooks, settings, tool, desired);
    refusals.insert(refusals.end(), std::make_move_iterator(result.errors.begin()),
                    std::make_move_iterator(result.errors.end()));
    result.errors = std::move(refusals);
    return result;
}

// Each tool has the adapter of the settings and, with an active project, a second one for that
// project; `check` accepts an operation that fits either.
OperationGuard::OperationGuard(const Settings& settings, std::optional<fs::path> active_project)
    : library_(LibraryScope(settings)), link_owners_(planner::LinkOwners::of(settings)) {
    for (ToolId tool : all_tools) {
        auto& scopes = scopes_[static_cast<std::size_t>(tool)];
        scopes.push_back(adapter_registry::resolve(settings, tool));
        if (active_project) scopes.push_back(adapter_registry::create_workspace_adapter(tool, *active_project));
    }
}

// Neither the library scope nor the link owners are set here, so `check` must return on the
// settings error before it touches them.
OperationGuard::OperationGuard(CoreError settings_error) : settings_error_(std::move(settings_error)) {}

// Settings and active project are read once, at this moment. Unreadable settings still give a
// guard, one that refuses every operation.
OperationGuard OperationGuard::current() {
    auto settings = Settings::load();
    if (!settings) return OperationGuard(std::move(settings.error()));
    return OperationGuard(*settings, active_workspace_dir());
}

// The checks run in a fixed order and the first that fails gives the refusal; an empty result
// means the operation may go ahead. Some rely on earlier ones: the id must have a kind before it
// can be split, and the target must lie inside its root before the folders between them are looked
// at.
std::optional<ApplyError> OperationGuard::check(const PlannedOperation& op) const {
    // Messages are built only for a refusal: most operations pass.
    auto target = [&] { return paths::display(op.target_path); };
    if (settings_error_)
        return unsafe(op, "Cannot check " + target() + " against the settings: " + settings_error_->message());

    auto kind = kind_of_item_id(op.item_id);
    if (!kind) return unsafe(op, "Item id " + op.item_id + " names no capability kind; refusing " + target());

    auto mode = ResolvedAdapter::projection_mode_for(op.tool, *kind);
    bool fits = false;
    // An operation that is neither link nor copy, such as SkipConflict, leaves `fits` false and is
    // refused. A plain managed copy must carry no transform; a converted Codex agent must carry
    // its own, except on removal, where nothing is converted.
    if (is_link_kind(op.kind)) fits = mode == ProjectionMode::Link;
    if (is_copy_kind(op.kind))
        fits = (mode == ProjectionMode::ManagedCopy && !op.content_transform) ||
               (mode == ProjectionMode::CodexAgentToml &&
                (op.content_transform == ContentTransform::CodexAgentToml || op.kind == K::RemoveManagedCopy));
    if (!fits)
        return unsafe(op, std::string(wire_name(op.kind)) + " is not how " + std::string(display_name(op.tool)) +
                              " takes " + std::string(wire_name(*kind)) + " items; refusing " + target());

    // The target must be the very place the tool's adapter gives the
    // item, not merely some path inside the tool's folder.
    const std::string_view relative = std::string_view(op.item_id).substr(op.item_id.find(':') + 1);
    bool root_ok = false;
    bool target_ok = false;
    // Root and target have to fit the same adapter: a target is compared only after that adapter's
    // folder has matched the root. The settings' root together with a project's target therefore
    // does not pass. The two flags are kept apart so that the messages below can tell a wrong root
    // from a wrong target.
    for (const ResolvedAdapter& a : scopes_[static_cast<std::size_t>(op.tool)]) {
        const fs::path* folder = a.folder_for(*kind);
        if (!folder || !path_compare::same_path(*folder, op.target_root)) continue;
        root_ok = true;
        // Mostly the very text; otherwise compared as paths.
        auto expected = a.target_text_for(*kind, relative);
        if (expected && (*expected == op.target_path.native() || path_compare::same_path(*expected, op.target_path)))
            target_ok = true;
    }
    if (!root_ok)
        return unsafe(op, "Target root " + paths::display(op.target_root) + " is not the " +
                              std::string(wire_name(*kind)) + " folder of " + std::string(display_name(op.tool)));
    if (!inside(op.target_root, op.target_path))
        return unsafe(op, "Target path " + target() + " does not lie inside " + paths::display(op.target_root));
    if (reaches_through_link(op.target_root, op.target_path)) return unsafe(op, behind_link_refusal(op));
    // The link check above covers the way from the root down to the target. A root that itself
    // leads into the library is caught here.
    if (library_->holds_place(op.target_path))
        return unsafe(op, "Target path " + target() + " lies in the library, as " + paths::display(op.target_root) +
                              " leads into it; an Apply writes and removes nothing of the library's through a "
                              "tool's folder");
    // Known since the loop but reported after the link and library checks, so a target that fails
    // those as well gets the more specific message.
    if (!target_ok)
        return unsafe(op, "Target path " + target() + " is not where " + std::string(display_name(op.tool)) +
                              " takes " + op.item_id);

    if (takes_source(op.kind) && op.source_path && !library_->holds_source(*kind, *op.source_path))
        return unsafe(op, "Source path " + paths::display(*op.source_path) + " does not lie inside a library source");
    // Whatever the kind: a switch-off there removes the library's own files
    // as surely as a write replaces them.
    if (auto met = library_->item_at_target(*kind, relative, op.source_path, op.target_path))
        return unsafe(op, planner::source_at_target_reason(met->first, met->second, op.target_path, op.tool,
                                                           is_link_kind(op.kind)));
    // A link of the user's gives way only to a take-over the user confirmed;
    // what it leads to is never touched.
    if ((op.kind == K::RemoveLink || op.kind == K::ReplaceLink) && !op.force && !may_take_link(op))
        return unsafe(op, "The link at " + target() + " does not lead into a library source; it is left as it is");
    return std::nullopt;
}

bool OperationGuard::may_take_link(const PlannedOperation& op) const {
    // With no link at the target there is no link of the user's to protect, and the answer is
    // true. That says nothing about a real file standing there.
    path_compare::LinkLook look = path_compare::look_for_link(op.target_path);
    if (look.kind != path_compare::LinkLook::Kind::Link) return true;
    // A link whose text cannot be read cannot be shown to be the program's.
    if (!look.text) return false;
    // A link to the operation's own source is accepted directly; any other must lead inside a
    // folder the link owners know.
    if (op.source_path && path_compare::same_path(*look.text, *op.source_path)) return true;
    return link_owners_->leads_inside(op.target_path, *look.text);
}

// Answers from two memories before it asks the disk: `last_` holds the raw text of the previous
// call, and the map holds folders in normal form. Both last as long as the guard, so a link put in
// place after the first answer for its folder is not noticed.
bool OperationGuard::reaches_through_link(const fs::path& root, const fs::path& target) const {
    // A plan puts its targets one after another into the same folder: the
    // same root text and the same absolute folder text as the last call
    // make the same key below, unless the last component is "." or "..",
    // which the normal form folds into the folder.
    const std::string_view root_text = root.native(), target_text = target.native();
    // For /h/t/x/a the folder is /h/t/x and the leaf is a. A relative target, or one ending in a
    // slash, has no plain leaf and goes through the full key.
    const std::size_t cut = target_text.rfind('/');
    const std::string_view leaf = cut == std::string_view::npos ? target_text : target_text.substr(cut + 1);
    const bool plain_leaf = cut != std::string_view::npos && target_text.front() == '/' && !leaf.empty() &&
                            leaf != "." && leaf != "..";
    if (plain_leaf && last_.answered && last_.root == root_text && last_.folder == target_text.substr(0, cut))
        return last_.through_link;
    auto remember = [&](bool through_link) {
        if (plain_leaf) {
            last_.root.assign(root_text);
            last_.folder.assign(target_text.substr(0, cut));
            last_.through_link = through_link;
            last_.answered = true;
        }
        return through_link;
    };
    // Keyed by the folders in normal form: the target's own last component
    // is not looked at, so every target of one folder shares the answer.
    // The key is built in one buffer that every operation reuses.
    std::string& key = key_buffer_;
    // Root /h/t and target /h/t/x/a first give "/h/t", a newline and "/h/t/x/a"; cutting the last
    // component leaves "/h/t/x" as the second part. The newline keeps the root apart from the
    // folder.
    key.clear();
    path_compare::append_normal_text(key, root);
    key.push_back('\n');
    const std::size_t folder_start = key.size();
    path_compare::append_normal_text(key, target);
    const std::size_t slash = key.rfind('/');
    // The search for a slash runs over the whole key, so the bound makes sure that a target
    // without one does not cut into the root's part.
    if (slash != std::string::npos && slash >= folder_start) key.resize(slash);
    auto it = folders_checked_.find(key);
    // Only a folder not met before is looked up on disk. The map keeps its own copy of the key, so
    // the buffer can be reused.
    if (it == folders_checked_.end()) it = folders_checked_.emplace(key, !path_compare::no_link_between(root, target)).first;
    return remember(it->second);
}

// A store that cannot be read gives the same answer as one with no active project, so the guard
// then accepts the settings' places only.
std::optional<fs::path> active_workspace_dir() {
    auto active = WorkspaceTargetStore().get_active();
    if (!active || !*active) return std::nullopt;
    return (*active)->dir;
}

}  // namespace velmont_core::api

namespace velmont_core::json {

Value Codec<api::AdapterStatus>::write(const api::AdapterStatus& s) {
    Value o = Value::object();
    o.push("tool", to_value(s.tool));
    o.push("available", s.available);
    o.push("unavailableReason", to_value(s.unavailable_reason));
    return o;
}

Value Codec<api::InspectResult>::write(const api::InspectResult& r) {
    Value o = Value::object();
    o.push("states", to_value(r.states));
    o.push("adapterStatuses", to_value(r.adapter_statuses));
    return o;
}

// Appends straight to `out` without building a Value first. The keys and their order repeat those
// of `write` and have to change together with them. On false the text appended so far stays in
// `out`, so the caller cannot use it as JSON.
bool Codec<api::InspectResult>::write_text(const api::InspectResult& r, std::string& out) {
    // About what a state takes, so that thousands of them are not copied as the text grows.
    out.reserve(out.size() + 160 * r.states.size() + 512);
    out += "{\"states\":";
    if (!append_text(out, r.states)) return false;
    out += ",\"adapterStatuses\":";
    if (!append_text(out, r.adapter_statuses)) return false;
    out.push_back('}');
    return true;
}

}  // namespace velmont_core::json
