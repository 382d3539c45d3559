// The usage store's commands: the palette's own uses, and the statistics
// behind the Manager's counts and the statistics view. Each opens the store
// at its default path.

#include <algorithm>
#include <string>
#include <vector>

#include "api/api_scan.hpp"
#include "commands/commands.hpp"
#include "settings/settings.hpp"
#include "usage/usage_store.hpp"

namespace velmont_deck::commands {

namespace {

namespace core = velmont_core;
using core::CapabilityItem;
using core::usage_store::UsageStore;

// Only a command of the current library is recorded, and nothing at all
// while usage tracing is off.
IpcResult<void> cmd_record_command_palette_usage(const dispatch::Call&, std::string capability_id, bool pasted) {
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    if (!settings->usage_tracing.enabled) return {};
    const std::vector<CapabilityItem> items = core::api::scan(*settings).items;
    bool known = std::any_of(items.begin(), items.end(), [&](const CapabilityItem& i) {
        return i.kind == core::CapabilityKind::Command && i.id == capability_id;
    });
    if (!known) return std::unexpected(IpcError("usage_record_failed", "unknown command capability: " + capability_id));
    if (auto st = UsageStore().record_palette_command_use(items, capability_id, pasted); !st)
        return std::unexpected(IpcError("usage_record_failed", st.error().message()));
    return {};
}

IpcResult<std::vector<core::UsageStats>> cmd_query_usage_stats(const dispatch::Call&,
                                                               std::vector<CapabilityItem> items) {
    auto stats = UsageStore().query_stats_for_items(items);
    if (!stats) return std::unexpected(IpcError("usage_query_failed", stats.error().message()));
    return std::move(*stats);
}

IpcResult<core::UsageDashboard> cmd_query_usage_dashboard(const dispatch::Call&, std::vector<CapabilityItem> items,
                                                          core::UsageDateRange range) {
    auto dashboard = UsageStore().query_dashboard(items, range);
    if (!dashboard) return std::unexpected(IpcError("usage_dashboard_failed", dashboard.error().message()));
    return std::move(*dashboard);
}

}  // namespace

void register_usage_commands(dispatch::CommandTable& table) {
    table.add("cmd_record_command_palette_usage", cmd_record_command_palette_usage, "capabilityId", "pasted");
    table.add("cmd_query_usage_stats", cmd_query_usage_stats, "items");
    table.add("cmd_query_usage_dashboard", cmd_query_usage_dashboard, "items", "range");
}

}  // namespace velmont_deck::commands
