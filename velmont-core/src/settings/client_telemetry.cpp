/*
 * Keeps the telemetry client's state in one small JSON file. The store maps that file to a state
 * record through the codec at the end, and a state without an id gives itself one and saves
 * through the store passed to it. Read the state from the same store first, because a write
 * replaces the whole document.
 */
#include "settings/client_telemetry.hpp"

#include <cerrno>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "base/uuid.hpp"

namespace velmont_core::client_telemetry {

fs::path default_path() { return paths::home_dir() / ".velmont-deck" / "telemetry" / "client-state.json"; }

std::string utc_date_yyyy_mm_dd() { return managed_copy::now_iso8601().substr(0, 10); }

// An existing id is returned without touching the disk. A new one is written before it is
// returned, so a failed write gives the error instead of an id.
CoreResult<std::string> ClientTelemetryState::ensure_installation_id(const ClientTelemetryStore& store) {
    if (!installation_id.empty()) return installation_id;
    installation_id = "client-" + uuid::new_v4();
    if (auto written = store.write(*this); !written) return std::unexpected(written.error());
    return installation_id;
}

CoreResult<ClientTelemetryState> ClientTelemetryStore::read() const {
    auto text = file_io::read_text(path_);
    if (!text) {
        // Only a missing file counts as a fresh state. Treating, say, a permission error the same
        // way would lead to a new id for an existing installation.
        if (text.error().os_error() == ENOENT) return ClientTelemetryState{};
        return std::unexpected(text.error());
    }
    auto state = json::from_text<ClientTelemetryState>(*text);
    if (!state) return std::unexpected(CoreError::state_parse(state.error().text()));
    return std::move(*state);
}

CoreResult<void> ClientTelemetryStore::write(const ClientTelemetryState& state) const {
    auto text = json::write(json::to_value(state), json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    auto written = file_io::write_state_file(path_, *text);
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace velmont_core::client_telemetry

namespace velmont_core::json {

Status Codec<client_telemetry::ClientTelemetryState>::read(const Value& v, client_telemetry::ClientTelemetryState& out,
                                                           const Ctx& ctx) {
    // Without "installationId" the id stays empty, which ensure_installation_id takes as "not yet
    // created".
    return RecordReader(v, ctx, "struct ClientTelemetryState")
        .defaulted("installationId", out.installation_id)
        .optional("lastDailyActiveDate", out.last_daily_active_date)
        .finish();
}

Value Codec<client_telemetry::ClientTelemetryState>::write(const client_telemetry::ClientTelemetryState& s) {
    Value o = Value::object();
    o.push("installationId", s.installation_id);
    o.push("lastDailyActiveDate", to_value(s.last_daily_active_date));
    return o;
}

}  // namespace velmont_core::json
