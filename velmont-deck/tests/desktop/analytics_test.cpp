/*
 * Runs the analytics client against a loopback HTTP server and reads back what arrived. Events
 * accepted by track are held until flush, which posts them together as one JSON array with the key
 * in a header. The other test covers the choice of host from key and configuration, and the
 * refusal of events when there is none.
 */
#include "platform/gtk/analytics.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "loopback_server.hpp"

using velmont_deck::gtk::Analytics;
using velmont_deck::gtk::AnalyticsConfig;
namespace json = velmont_core::json;

TEST(Analytics, SendsQueuedEventsWithTheKeyWhenFlushed) {
    LoopbackServer server;
    server.answer("/api/v0/events", {200, ""});
    // This kind of key takes its host from the configuration, which is how the client is pointed
    // at the loopback server.
    Analytics client({"A-SH-0123456789", server.url(""), "0.18.0"});
    json::Value props = json::Value::object();
    props.push("clientId", "client-1");
    ASSERT_TRUE(client.track("daily_active", props));
    ASSERT_TRUE(client.track("app_exited", std::nullopt));
    // The requests are read straight after this call, so flush may return only once the server has
    // received them.
    client.flush();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_NE(requests[0].headers.find("App-Key: A-SH-0123456789"), std::string::npos) << requests[0].headers;
    auto body = json::parse(requests[0].body);
    ASSERT_TRUE(body && body->is_array()) << requests[0].body;
    // Both events share the single request, in the order they were tracked.
    ASSERT_EQ(body->as_array().size(), 2u);
    const json::Value& first = body->as_array()[0];
    EXPECT_EQ(first.find("eventName")->as_string(), "daily_active");
    EXPECT_EQ(first.find("props")->find("clientId")->as_string(), "client-1");
    EXPECT_EQ(first.find("systemProps")->find("appVersion")->as_string(), "0.18.0");
    EXPECT_EQ(body->as_array()[1].find("eventName")->as_string(), "app_exited");
}

TEST(Analytics, WithoutAKeyOrAHostNothingIsAccepted) {
    struct Case {
        AnalyticsConfig config;
        std::optional<std::string> host;
    };
    // The middle part of the key selects the host: A-EU gives the eu address with no configured
    // host, while A-SH without one gives no host.
    const Case cases[] = {
        {{"", "", "0.18.0"}, std::nullopt},
        {{"A-SH-0123456789", "", "0.18.0"}, std::nullopt},  // self-hosted needs its host
        {{"A-EU-0123456789", "", "0.18.0"}, "https://eu.aptabase.com"},
        {{"A-US-0123456789", "", "0.18.0"}, "https://us.aptabase.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmont_deck::gtk::analytics_host(c.config), c.host) << c.config.app_key;

    Analytics off({"", "", "0.18.0"});
    auto refused = off.track("app_started", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "analytics is not configured");
    off.flush();  // returns at once
}
