/*
 * Collects events on the caller's thread and posts them from one sender thread. track builds an
 * event and queues it; run wakes, waits briefly for more, swaps the whole queue out and passes it
 * to send. flush and the destructor steer that loop through flags guarded by the same mutex and
 * condition variable. Without a host no thread starts, track fails and flush returns at once.
 * Events still queued at destruction are not sent, so flush has to come first if they matter.
 */
#include "platform/gtk/analytics.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <clocale>
#include <cstdlib>

#include "base/managed_copy.hpp"
#include "base/uuid.hpp"
#include "http/http_client.hpp"
#include "json/write.hpp"

namespace velmont_deck::gtk {

namespace json = velmont_core::json;

namespace {

// Events wait this long for company before a batch goes out.
constexpr auto batch_delay = std::chrono::seconds(2);
constexpr std::size_t max_queued = 500;

std::string locale_tag() {
    const char* lang = std::getenv("LC_ALL");
    if (!lang || !*lang) lang = std::getenv("LANG");
    std::string tag = lang && *lang ? lang : "en-US";
    // "de_DE.UTF-8" is cut to "de_DE" and becomes "de-DE"; "C.UTF-8" is cut to "C" and ends as
    // "en-US".
    tag = tag.substr(0, tag.find_first_of(".@"));
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag == "C" || tag == "POSIX" ? "en-US" : tag;
}

std::string os_version() {
    utsname u{};
    // On Linux this is the kernel release, not the distribution's version.
    return uname(&u) == 0 ? std::string(u.release) : std::string();
}

}  // namespace

std::optional<std::string> analytics_host(const AnalyticsConfig& config) {
    // An empty key wins over a configured host, and a configured host over the key's region.
    if (config.app_key.empty()) return std::nullopt;
    if (!config.host.empty()) return config.host;
    if (config.app_key.starts_with("A-EU-")) return "https://eu.aptabase.com";
    if (config.app_key.starts_with("A-US-")) return "https://us.aptabase.com";
    return std::nullopt;
}

Analytics::Analytics(AnalyticsConfig config)
    : config_(std::move(config)), host_(analytics_host(config_)), session_id_(velmont_core::uuid::new_v4()) {
    if (host_) sender_ = std::thread([this] { run(); });
}

Analytics::~Analytics() {
    {
        // Set under the lock, or the sender could test stop_, miss the notify and then sleep on.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (sender_.joinable()) sender_.join();
}

platform::Status Analytics::track(std::string_view name, const std::optional<json::Value>& props) {
    if (!host_) return std::unexpected(std::string("analytics is not configured"));
    json::Value system = json::Value::object();
    system.push("isDebug", false);
    system.push("locale", locale_tag());
    system.push("osName", "Linux");
    system.push("osVersion", os_version());
    system.push("appVersion", config_.app_version);
    system.push("sdkVersion", "velmont-deck@" + config_.app_version);
    json::Value event = json::Value::object();
    event.push("timestamp", velmont_core::managed_copy::now_iso8601());
    event.push("sessionId", session_id_);
    event.push("eventName", name);
    event.push("systemProps", std::move(system));
    event.push("props", props ? *props : json::Value::object());
    {
        std::lock_guard lock(mu_);
        if (stop_) return std::unexpected(std::string("analytics client stopped"));
        // A full queue refuses the new event and keeps the older ones.
        if (queue_.size() >= max_queued) return std::unexpected(std::string("analytics queue is full"));
        queue_.push_back(std::move(event));
    }
    cv_.notify_all();
    return {};
}

void Analytics::flush() {
    if (!host_) return;
    std::unique_lock lock(mu_);
    flush_asked_ = true;
    cv_.notify_all();
    // An empty queue is not enough: run takes the batch out before posting it, and sending_ covers
    // that time.
    cv_.wait(lock, [&] { return stop_ || (queue_.empty() && !sending_); });
    flush_asked_ = false;
}

void Analytics::run() {
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        // Give other events a moment to join the batch, unless a flush waits.
        cv_.wait_for(lock, batch_delay, [&] { return stop_ || flush_asked_; });
        if (stop_) return;
        std::deque<json::Value> batch;
        batch.swap(queue_);
        sending_ = true;
        // Released for the network call, so track can go on queueing events for the next batch.
        lock.unlock();
        send(std::move(batch));
        lock.lock();
        sending_ = false;
        cv_.notify_all();
    }
}

void Analytics::send(std::deque<json::Value> batch) {
    json::Value body = json::Value::array();
    for (auto& e : batch) body.push_back(std::move(e));
    auto text = json::write(body);
    if (!text) return;
    // Analytics is best effort: a batch the service does not take is dropped.
    (void)http_client::post(*host_ + "/api/v0/events",
                            {{"App-Key", config_.app_key}, {"Content-Type", "application/json"}}, *text, 20);
}

}  // namespace velmont_deck::gtk
