/*
 * Gates analytics events on two switches and builds the daily event on top of that. The daily path
 * reads the stored state, compares dates, obtains an id and sends through `track`.
 */
#include "runtime/telemetry.hpp"

#include "base/app_config.hpp"
#include "settings/client_telemetry.hpp"

namespace velmont_deck::telemetry {

namespace app_config = velmont_core::app_config;

namespace json = velmont_core::json;
namespace client_telemetry = velmont_core::client_telemetry;

TelemetryState::TelemetryState() : configured_(app_config::analytics_configured()) {}

bool track(platform::Platform& platform, const TelemetryState& state, std::string_view name,
           const std::optional<json::Value>& props) {
    if (!state.enabled() || !state.analytics_configured()) return false;
    return platform.track_event(name, props).has_value();
}

void record_client_engagement(platform::Platform& platform, const TelemetryState& state) {
    // Checked before the store is opened, so with analytics off no state is read and no id
    // requested.
    if (!state.enabled() || !state.analytics_configured()) return;
    client_telemetry::ClientTelemetryStore store;
    auto current = store.read();
    if (!current) return;
    std::string today = client_telemetry::utc_date_yyyy_mm_dd();
    if (current->last_daily_active_date == today) return;
    auto id = current->ensure_installation_id(store);
    if (!id) return;
    json::Value props = json::Value::object();
    props.push("clientId", *id);
    // The date is stored only after acceptance, so a refused event is tried again at the next
    // engagement.
    if (!track(platform, state, "daily_active", props)) return;
    current->last_daily_active_date = today;
    (void)store.write(*current);
}

}  // namespace velmont_deck::telemetry
