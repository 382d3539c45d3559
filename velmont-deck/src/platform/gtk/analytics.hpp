#pragma once
// The analytics client for the Aptabase service: events are queued and a
// sender thread posts them in batches to <host>/api/v0/events with the
// application key. The host follows the key's region ("A-EU-…", "A-US-…");
// a self-hosted key ("A-SH-…") needs the host configured.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "json/value.hpp"
#include "platform/platform.hpp"

namespace velmont_deck::gtk {

struct AnalyticsConfig {
    std::string app_key;  // empty: no event is ever sent
    std::string host;     // overrides the key's region host
    std::string app_version;
};

// The service address for a key, or none when there is none to use.
std::optional<std::string> analytics_host(const AnalyticsConfig& config);

class Analytics {
public:
    explicit Analytics(AnalyticsConfig config);
    ~Analytics();

    // Queues an event; refused when analytics is not configured.
    platform::Status track(std::string_view name, const std::optional<velmont_core::json::Value>& props);
    // Sends whatever is queued and returns once it has been sent (or failed).
    void flush();

private:
    void run();
    void send(std::deque<velmont_core::json::Value> batch);

    AnalyticsConfig config_;
    std::optional<std::string> host_;
    std::string session_id_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<velmont_core::json::Value> queue_;
    bool sending_ = false;
    bool flush_asked_ = false;
    bool stop_ = false;
    std::thread sender_;
};

}  // namespace velmont_deck::gtk
