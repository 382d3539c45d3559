#pragma once
// Anonymous usage analytics: the switch that follows the user's
// `telemetry.enabled`, the events, and the once-per-UTC-day "daily_active"
// with the installation id of the client telemetry state file.

#include <atomic>
#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "platform/platform.hpp"

namespace velmont_deck::telemetry {

class TelemetryState {
public:
    TelemetryState();

    // Off until the set-up step reads the settings; every settings save
    // sets it again.
    bool enabled() const { return enabled_.load(); }
    void set_enabled(bool on) { enabled_.store(on); }

    // Whether the build carries an analytics key; without one nothing is
    // ever sent. Tests switch it on to see the events.
    bool analytics_configured() const { return configured_.load(); }
    void set_analytics_configured(bool on) { configured_.store(on); }

private:
    std::atomic<bool> enabled_{false};
    std::atomic<bool> configured_;
};

// Hands the event to the analytics client when analytics is on and
// configured; true only when the client accepted it.
bool track(platform::Platform& platform, const TelemetryState& state, std::string_view name,
           const std::optional<velmont_core::json::Value>& props = {});

// Sends "daily_active" with the installation id unless one was accepted
// already on this UTC day. Silent on every failure; takes no lock, so two
// engagements at one moment may both send.
void record_client_engagement(platform::Platform& platform, const TelemetryState& state);

}  // namespace velmont_deck::telemetry
