#pragma once
// The client telemetry state file ~/.velmont-deck/telemetry/client-state.json:
// the random installation id sent with "daily_active" and the UTC day of the
// last such event the analytics client accepted.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "json/read.hpp"

namespace velmont_core::client_telemetry {

namespace fs = std::filesystem;

// ~/.velmont-deck/telemetry/client-state.json
fs::path default_path();

// Today's date in UTC, "YYYY-MM-DD".
std::string utc_date_yyyy_mm_dd();

class ClientTelemetryStore;

struct ClientTelemetryState {
    // "client-" and a UUID; empty until the first "daily_active" attempt.
    std::string installation_id;
    std::optional<std::string> last_daily_active_date;

    // The id, created and written with the rest of the state when it is
    // still empty.
    CoreResult<std::string> ensure_installation_id(const ClientTelemetryStore& store);

    bool operator==(const ClientTelemetryState&) const = default;
};

class ClientTelemetryStore {
public:
    ClientTelemetryStore() : path_(default_path()) {}
    explicit ClientTelemetryStore(fs::path path) : path_(std::move(path)) {}

    const fs::path& path() const { return path_; }

    // A missing file is the empty state; other read failures are Io and a
    // document that does not read is StateParse.
    CoreResult<ClientTelemetryState> read() const;
    // Pretty, without a final line feed, as a private state file.
    CoreResult<void> write(const ClientTelemetryState& state) const;

private:
    fs::path path_;
};

}  // namespace velmont_core::client_telemetry

namespace velmont_core::json {
template <>
struct Codec<client_telemetry::ClientTelemetryState> {
    static Status read(const Value& v, client_telemetry::ClientTelemetryState& out, const Ctx& ctx);
    static Value write(const client_telemetry::ClientTelemetryState& s);
};
}  // namespace velmont_core::json
