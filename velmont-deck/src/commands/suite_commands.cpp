// The suite commands: listing and editing suites, applying a suite to a
// tool, applying a tool's binding again, who owns what, and a suite's agent
// version.
//
// Every command that writes the suites file, the bindings file or a tool's
// folders runs its whole read-apply-write sequence under the projection
// lock, so that it never interleaves with a watcher round or another suite
// command; the events follow once the lock is released: "sources-changed"
// first, then "suite-store-changed".

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "bundles/agent_version.hpp"
#include "commands/commands.hpp"
#include "library/scanner.hpp"
#include "settings/settings.hpp"
#include "suites/suite_binding_recovery.hpp"
#include "suites/suite_binding_store.hpp"
#include "suites/suite_store.hpp"
#include "watcher/projection_lock.hpp"
#include "watcher/watcher.hpp"

namespace velmont_deck::commands {

namespace core = velmont_core;

struct UpdateSuiteInput {
    std::string id;
    core::suite_store::SuiteUpdateInput patch;
};

struct ApplySuiteInput {
    core::ToolId tool_id = core::ToolId::Codex;
    std::string suite_id;
    bool preserve_manual = false;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {

// The suite's id beside the keys of the change, at one level; only the
// object form is taken.
template <>
struct Codec<velmont_deck::commands::UpdateSuiteInput> {
    static Status read(const Value& v, velmont_deck::commands::UpdateSuiteInput& out, const Ctx& ctx) {
        if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, "struct UpdateSuiteInput"));
        if (auto st = RecordReader(v, ctx, "struct UpdateSuiteInput").required("id", out.id).finish(); !st) return st;
        return read_value(v, out.patch, ctx);
    }
};

template <>
struct Codec<velmont_deck::commands::ApplySuiteInput> {
    static Status read(const Value& v, velmont_deck::commands::ApplySuiteInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct ApplySuiteInput")
            .required("toolId", out.tool_id)
            .required("suiteId", out.suite_id)
            .defaulted("preserveManual", out.preserve_manual)
            .finish();
    }
};

}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

using core::ApplySuiteResult;
using core::CapabilityItem;
using core::SuiteBinding;
using core::SuiteBindingStore;
using core::SuiteDefinition;
using core::SuiteStore;

template <class T>
std::unexpected<IpcError> fail(const core::CoreResult<T>& r) {
    return std::unexpected(IpcError::from(r.error()));
}

IpcResult<core::Settings> load_settings() { return from_core(core::Settings::load()); }

SuiteStore store_of(const core::Settings& settings) { return SuiteStore(settings.resolved_suites_path()); }

void emit_suite_changed(AppContext& app, std::string kind, std::optional<std::string> suite_id) {
    (void)app.emit("suite-store-changed",
                   core::json::to_value(watcher::SuiteStoreChangedEvent{std::move(kind), std::move(suite_id)}));
}

bool is_clean(const ApplySuiteResult& r) {
    return r.apply_result.errors.empty() && r.rule_sync.errors.empty() && r.hook_sync.errors.empty();
}

// The stored suite with its sources filled from the scan, or none when no
// suite has the id.
IpcResult<std::optional<SuiteDefinition>> backfilled(const SuiteStore& store, const std::string& id,
                                                     const std::vector<CapabilityItem>& items) {
    auto suite = store.get(id);
    if (!suite) return fail(suite);
    if (*suite) SuiteStore::backfill_sources(**suite, items);
    return std::move(*suite);
}

// The suite with the id, backfilled and with the base suite merged in. A
// suite that has left the file gives none: a binding to it no longer holds
// anything of the tool.
IpcResult<std::optional<SuiteDefinition>> effective_for_suite_id(const SuiteStore& store, const std::string& id,
                                                                 const SuiteDefinition* base,
                                                                 const std::vector<CapabilityItem>& items) {
    auto suite = backfilled(store, id, items);
    if (!suite || !*suite) return suite;
    return std::optional<SuiteDefinition>(core::api::merge_base_caps(**suite, base));
}

struct Target {
    std::vector<CapabilityItem> items;
    std::optional<SuiteDefinition> base;
    SuiteDefinition effective;
};

// The items, the base suite and the effective suite of an apply or a
// preview: the suite backfilled with the base suite merged in as stored.
IpcResult<Target> target_of(const core::Settings& settings, const SuiteStore& store, const std::string& suite_id) {
    auto suite = store.get(suite_id);
    if (!suite) return fail(suite);
    if (!*suite) return std::unexpected(IpcError("suite_not_found", "Suite no longer exists"));
    Target t;
    t.items = core::api::scan(settings).items;
    SuiteStore::backfill_sources(**suite, t.items);
    auto base = store.base();
    if (!base) return fail(base);
    t.base = std::move(*base);
    t.effective = core::api::merge_base_caps(**suite, t.base ? &*t.base : nullptr);
    return t;
}

// What an apply of `t` with `preserveManual` keeps enabled besides the
// suite. The suite the tool is bound to now decides what counts as added
// by hand; without a binding, or with one whose suite is gone, the suite
// being applied does.
IpcResult<std::vector<std::string>> manual_extras(const core::Settings& settings, const SuiteStore& store,
                                                  const Target& t, const std::optional<SuiteBinding>& binding,
                                                  core::ToolId tool) {
    std::optional<SuiteDefinition> previous;
    if (binding) {
        auto bound = effective_for_suite_id(store, binding->suite_id, t.base ? &*t.base : nullptr, t.items);
        if (!bound) return std::unexpected(bound.error());
        previous = std::move(*bound);
    }
    return core::api::suite_apply_manual_extras(previous ? &*previous : nullptr, t.effective, t.items, settings, tool);
}

// Applies each binding's suite again to its tool and records the bindings
// that applied cleanly. The caller holds the projection lock. Every failure
// is silent: a binding whose suite is gone or unreadable is skipped, one
// that did not apply cleanly keeps its record.
void resync_bindings_unlocked(const SuiteStore& store, const core::Settings& settings, const core::ScanResult& scan,
                              const std::vector<SuiteBinding>& bindings) {
    std::optional<SuiteDefinition> base;
    if (auto stored = store.base(); stored && *stored) {
        base = std::move(*stored);
        SuiteStore::backfill_sources(*base, scan.items);
    }
    const SuiteBindingStore records;
    for (const SuiteBinding& binding : bindings) {
        auto suite = backfilled(store, binding.suite_id, scan.items);
        if (!suite || !*suite) continue;
        ApplySuiteResult result = core::suite_binding_recovery::resync_suite_binding(
            scan.items, settings, binding, **suite, base ? &*base : nullptr);
        if (is_clean(result)) (void)records.record(binding.tool_id, binding.suite_id, result.manual_item_ids);
    }
}

// The bindings a change of `suite` reaches: all of them when it is the base
// suite, since every tool's effective suite holds the base suite; else the
// suite's own.
std::vector<SuiteBinding> reached_by(const SuiteDefinition& suite, std::vector<SuiteBinding> bindings) {
    if (!suite.is_base) std::erase_if(bindings, [&](const SuiteBinding& b) { return b.suite_id != suite.id; });
    return bindings;
}

// What a change of the suites file did under the lock. Once the file holds
// the change, the change is announced even when a later step failed; that
// failure is then the call's answer.
struct SuiteChange {
    // Nothing was written.
    std::optional<IpcError> refused;
    // The bindings were applied again.
    bool resynced = false;
    // A step after the suites file was written.
    std::optional<IpcError> later;

    static SuiteChange refusal(IpcError e) {
        SuiteChange c;
        c.refused = std::move(e);
        return c;
    }
};

// Applies the bindings again with freshly loaded settings and one scan.
void resync_bindings(const std::vector<SuiteBinding>& bindings, SuiteChange& change) {
    auto settings = load_settings();
    if (!settings) {
        change.later = settings.error();
        return;
    }
    resync_bindings_unlocked(store_of(*settings), *settings, core::api::scan(*settings), bindings);
    change.resynced = true;
}

IpcResult<std::vector<SuiteDefinition>> cmd_list_suites(const dispatch::Call&) {
    auto settings = load_settings();
    if (!settings) return std::unexpected(settings.error());
    return from_core(store_of(*settings).list());
}

IpcResult<std::optional<SuiteDefinition>> cmd_get_suite(const dispatch::Call&, std::string id) {
    auto settings = load_settings();
    if (!settings) return std::unexpected(settings.error());
    return from_core(store_of(*settings).get(id));
}

// Under the lock like the other writers of the suites file, so that a
// creation and a change at the same time both land.
IpcResult<SuiteDefinition> cmd_create_suite(const dispatch::Call& call, core::suite_store::SuiteCreateInput input) {
    auto created = watcher::with_projection_transaction([&]() -> IpcResult<SuiteDefinition> {
        auto settings = load_settings();
        if (!settings) return std::unexpected(settings.error());
        return from_core(store_of(*settings).create(input));
    });
    if (created) emit_suite_changed(call.app(), "created", created->id);
    return created;
}

IpcResult<SuiteDefinition> cmd_update_suite(const dispatch::Call& call, UpdateSuiteInput input) {
    std::optional<SuiteDefinition> updated;
    SuiteChange change = watcher::with_projection_transaction([&] {
        SuiteChange c;
        auto settings = load_settings();
        if (!settings) return SuiteChange::refusal(settings.error());
        auto stored = store_of(*settings).update(input.id, input.patch);
        if (!stored) return SuiteChange::refusal(IpcError::from(stored.error()));
        updated = std::move(*stored);
        auto bindings = SuiteBindingStore().read();
        if (!bindings) c.later = IpcError::from(bindings.error());
        else if (auto chosen = reached_by(*updated, std::move(*bindings)); !chosen.empty()) resync_bindings(chosen, c);
        return c;
    });
    if (change.refused) return std::unexpected(std::move(*change.refused));
    if (change.resynced) (void)call.app().emit("sources-changed");
    emit_suite_changed(call.app(), "updated", updated->id);
    if (change.later) return std::unexpected(std::move(*change.later));
    return std::move(*updated);
}

// The deleted suite's bindings are forgotten; what it had enabled stays
// enabled in the tools.
IpcResult<void> cmd_delete_suite(const dispatch::Call& call, std::string id) {
    auto removed = watcher::with_projection_transaction([&]() -> IpcResult<void> {
        auto settings = load_settings();
        if (!settings) return std::unexpected(settings.error());
        if (auto r = store_of(*settings).remove(id); !r) return fail(r);
        (void)SuiteBindingStore().drop_suite(id);
        return {};
    });
    if (removed) emit_suite_changed(call.app(), "deleted", id);
    return removed;
}

// The base suite is part of every tool's effective suite, so every binding
// is applied again.
IpcResult<void> cmd_set_base_suite(const dispatch::Call& call, std::optional<std::string> id) {
    SuiteChange change = watcher::with_projection_transaction([&] {
        SuiteChange c;
        auto settings = load_settings();
        if (!settings) return SuiteChange::refusal(settings.error());
        auto set = store_of(*settings).set_base(id ? std::optional<std::string_view>(*id) : std::nullopt);
        if (!set) return SuiteChange::refusal(IpcError::from(set.error()));
        auto bindings = SuiteBindingStore().read();
        if (!bindings) c.later = IpcError::from(bindings.error());
        else if (!bindings->empty()) resync_bindings(*bindings, c);
        return c;
    });
    if (change.refused) return std::unexpected(std::move(*change.refused));
    // Sent also when no tool is bound; not when the tools were never reached.
    if (!change.later) (void)call.app().emit("sources-changed");
    emit_suite_changed(call.app(), "base-changed", id);
    if (change.later) return std::unexpected(std::move(*change.later));
    return {};
}

// The items an apply would treat as added by hand: kept with
// `preserveManual`, switched off without it, which the list does not ask.
IpcResult<std::vector<std::string>> cmd_suite_apply_preview(const dispatch::Call&, ApplySuiteInput input) {
    auto settings = load_settings();
    if (!settings) return std::unexpected(settings.error());
    const SuiteStore store = store_of(*settings);
    auto target = target_of(*settings, store, input.suite_id);
    if (!target) return std::unexpected(target.error());
    auto binding = SuiteBindingStore().get(input.tool_id);
    if (!binding) return fail(binding);
    return manual_extras(*settings, store, *target, *binding, input.tool_id);
}

// The settings are loaded before the lock: a change that lands while the
// apply waits is not seen by it.
IpcResult<ApplySuiteResult> cmd_apply_suite(const dispatch::Call& call, ApplySuiteInput input) {
    auto settings = load_settings();
    if (!settings) return std::unexpected(settings.error());
    bool applied = false;
    auto result = watcher::with_projection_transaction([&]() -> IpcResult<ApplySuiteResult> {
        const SuiteStore store = store_of(*settings);
        auto target = target_of(*settings, store, input.suite_id);
        if (!target) return std::unexpected(target.error());
        const SuiteBindingStore bindings;
        auto binding = bindings.get(input.tool_id);
        if (!binding) return fail(binding);
        std::vector<std::string> manual;
        if (input.preserve_manual) {
            auto extras = manual_extras(*settings, store, *target, *binding, input.tool_id);
            if (!extras) return std::unexpected(extras.error());
            manual = std::move(*extras);
        }
        ApplySuiteResult applied_result =
            core::api::apply_suite(target->items, *settings, input.tool_id, target->effective, manual);
        applied = true;
        if (auto r = bindings.record(input.tool_id, input.suite_id, applied_result.manual_item_ids); !r) return fail(r);
        return applied_result;
    });
    // The tool's folders changed even when recording the binding failed.
    if (applied) (void)call.app().emit("sources-changed");
    return result;
}

// Applies the tool's bound suite again, keeping the binding's manual items;
// the binding is recorded again only after a clean result.
IpcResult<ApplySuiteResult> resync_suite_binding_for_tool(const core::Settings& settings, const SuiteStore& store,
                                                          const SuiteBindingStore& bindings, core::ToolId tool) {
    auto binding = bindings.get(tool);
    if (!binding) return fail(binding);
    if (!*binding)
        return std::unexpected(IpcError("suite_binding_not_found", "This tool no longer has a live suite binding"));
    auto suite = store.get((*binding)->suite_id);
    if (!suite) return fail(suite);
    if (!*suite)
        return std::unexpected(
            IpcError("suite_not_found", "The suite selected by this tool binding no longer exists"));
    std::vector<CapabilityItem> items = core::api::scan(settings).items;
    SuiteStore::backfill_sources(**suite, items);
    auto base = store.base();
    if (!base) return fail(base);
    ApplySuiteResult result = core::suite_binding_recovery::resync_suite_binding(
        items, settings, **binding, **suite, *base ? &**base : nullptr);
    if (is_clean(result))
        if (auto r = bindings.record(tool, (*binding)->suite_id, result.manual_item_ids); !r) return fail(r);
    return result;
}

IpcResult<ApplySuiteResult> cmd_resync_suite_binding(const dispatch::Call& call, core::ToolId tool_id) {
    auto settings = load_settings();
    if (!settings) return std::unexpected(settings.error());
    auto result = watcher::with_projection_transaction([&] {
        return resync_suite_binding_for_tool(*settings, store_of(*settings), SuiteBindingStore(), tool_id);
    });
    (void)call.app().emit("sources-changed");
    return result;
}

IpcResult<std::vector<core::SuiteOwnership>> cmd_suite_ownership(const dispatch::Call&) {
    auto settings = load_settings();
    if (!settings) return std::unexpected(settings.error());
    const SuiteStore store = store_of(*settings);
    auto suites = store.list();
    if (!suites) return fail(suites);
    auto base = store.base();
    if (!base) return fail(base);
    auto bindings = SuiteBindingStore().read();
    if (!bindings) return fail(bindings);
    // Only a binding to a suite that exists owns anything: without one the library, which
    // the Manager's load scans at the same moment, is not scanned again.
    const bool bound = std::ranges::any_of(*bindings, [&](const SuiteBinding& b) {
        return std::ranges::any_of(*suites, [&](const SuiteDefinition& s) { return s.id == b.suite_id; });
    });
    if (!bound) return std::vector<core::SuiteOwnership>{};
    std::vector<CapabilityItem> items = core::api::scan(*settings).items;
    return core::api::suite_ownership(items, *bindings, *suites, *base ? &**base : nullptr);
}

// The version that `vdeck` reports and names bundles by: over the library
// sources alone, the built-in items left out.
IpcResult<std::string> cmd_agent_version(const dispatch::Call&, std::string suite_id) {
    auto settings = load_settings();
    if (!settings) return std::unexpected(settings.error());
    auto suite = store_of(*settings).get(suite_id);
    if (!suite) return fail(suite);
    if (!*suite) return std::unexpected(IpcError("suite_not_found", "Suite no longer exists"));
    return core::agent_version::agent_version(**suite, core::scanner::scan_all(settings->resolve_sources()).items);
}

}  // namespace

void register_suite_commands(dispatch::CommandTable& table) {
    table.add("cmd_list_suites", cmd_list_suites);
    table.add("cmd_get_suite", cmd_get_suite, "id");
    table.add("cmd_create_suite", cmd_create_suite, "input");
    table.add("cmd_update_suite", cmd_update_suite, "input");
    table.add("cmd_delete_suite", cmd_delete_suite, "id");
    table.add("cmd_set_base_suite", cmd_set_base_suite, "id");
    table.add("cmd_suite_apply_preview", cmd_suite_apply_preview, "input");
    table.add("cmd_apply_suite", cmd_apply_suite, "input");
    table.add("cmd_resync_suite_binding", cmd_resync_suite_binding, "toolId");
    table.add("cmd_suite_ownership", cmd_suite_ownership);
    table.add("cmd_agent_version", cmd_agent_version, "suiteId");
}

}  // namespace velmont_deck::commands
