/*
 * Checks that a recorded engagement yields at most one daily_active event per UTC day, and that
 * the installation id outlives each attempt. The tests call record_client_engagement, then compare
 * the events the fixture's platform lists with the state that store_ reads back from disk. Tests
 * that need a particular starting state write the telemetry file first, and the fixture turns both
 * telemetry switches on beforehand.
 */
#include "runtime/telemetry.hpp"

#include <gtest/gtest.h>

#include "settings/client_telemetry.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"

using namespace velmont_deck;
using velmont_core::client_telemetry::ClientTelemetryState;
using velmont_core::client_telemetry::ClientTelemetryStore;
namespace fs = std::filesystem;

namespace {

class Telemetry : public vdeck_test::ShellFixture {
protected:
    void SetUp() override {
        app_->telemetry().set_analytics_configured(true);
        app_->telemetry().set_enabled(true);
    }
    // Drops the properties and keeps the platform's order, so a test of the payload has to read
    // analytics() itself.
    std::vector<std::string> sent() {
        std::vector<std::string> names;
        for (const auto& [name, props] : platform_->analytics()) names.push_back(name);
        return names;
    }
    ClientTelemetryStore store_;
};

TEST_F(Telemetry, DailyActiveOncePerUtcDay) {
    telemetry::record_client_engagement(app_->platform(), app_->telemetry());
    auto state = store_.read();
    ASSERT_TRUE(state);
    // rfind limited to position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(state->installation_id.rfind("client-", 0), 0u);
    EXPECT_EQ(state->last_daily_active_date, velmont_core::client_telemetry::utc_date_yyyy_mm_dd());
    auto events = platform_->analytics();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "daily_active");
    ASSERT_TRUE(events[0].second);
    EXPECT_EQ(*events[0].second->find("clientId"), velmont_core::json::Value(state->installation_id));

    // Taken before the second call: equal bytes alone would not reveal a rewrite with the same
    // content, but a changed write time does.
    auto before = fs::last_write_time(store_.path());
    std::string bytes = vdeck_test::read_file(store_.path());
    telemetry::record_client_engagement(app_->platform(), app_->telemetry());
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(vdeck_test::read_file(store_.path()), bytes);
    EXPECT_EQ(fs::last_write_time(store_.path()), before);

    // Another day: the same id, a new event.
    ASSERT_TRUE(store_.write({state->installation_id, "2000-01-01"}));
    telemetry::record_client_engagement(app_->platform(), app_->telemetry());
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(store_.read()->installation_id, state->installation_id);
}

TEST_F(Telemetry, AFileWithOnlyADateGetsAnIdOnAnotherDay) {
    vdeck_test::write_file(store_.path(), R"({"lastDailyActiveDate": "2000-01-01"})");
    telemetry::record_client_engagement(app_->platform(), app_->telemetry());
    auto state = store_.read();
    ASSERT_TRUE(state);
    // The prefix "client-" takes 7 of the 43 characters, leaving 36 for the unique part.
    EXPECT_EQ(state->installation_id.size(), 43u);
    EXPECT_EQ(sent(), std::vector<std::string>{"daily_active"});
}

TEST_F(Telemetry, NothingIsReadOrSentWhileOffOrWithoutAKey) {
    // The unary plus turns each lambda into a plain function pointer, since a braced list needs
    // one common element type.
    for (auto configure : {+[](telemetry::TelemetryState& s) { s.set_enabled(false); },
                           +[](telemetry::TelemetryState& s) { s.set_analytics_configured(false); }}) {
        // The previous round left one switch off; without this reset the second round would not
        // test the missing key alone.
        app_->telemetry().set_enabled(true);
        app_->telemetry().set_analytics_configured(true);
        configure(app_->telemetry());
        telemetry::record_client_engagement(app_->platform(), app_->telemetry());
        EXPECT_FALSE(telemetry::track(app_->platform(), app_->telemetry(), "app_started"));
        // Not even the folder may appear, so the check must come before any access that creates
        // it.
        EXPECT_FALSE(fs::exists(store_.path().parent_path()));
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(Telemetry, ARefusedEventLeavesTheDateForTheNextTry) {
    platform_->refuse_analytics(true);
    telemetry::record_client_engagement(app_->platform(), app_->telemetry());
    auto state = store_.read();
    ASSERT_TRUE(state);
    // The id was created before the attempt and stays.
    EXPECT_FALSE(state->installation_id.empty());
    // The date is stored only once an event is accepted; otherwise a refusal would use up the day.
    EXPECT_FALSE(state->last_daily_active_date);

    platform_->refuse_analytics(false);
    telemetry::record_client_engagement(app_->platform(), app_->telemetry());
    EXPECT_EQ(store_.read()->installation_id, state->installation_id);
    EXPECT_TRUE(store_.read()->last_daily_active_date);
}

TEST_F(Telemetry, AMalformedFileStopsEveryEngagementSilently) {
    vdeck_test::write_file(store_.path(), "{not json");
    telemetry::record_client_engagement(app_->platform(), app_->telemetry());
    // A second call shows that the first did not replace the file with a usable one.
    telemetry::record_client_engagement(app_->platform(), app_->telemetry());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(vdeck_test::read_file(store_.path()), "{not json");
}

}  // namespace
