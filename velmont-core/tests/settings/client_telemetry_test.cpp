/*
 * Checks the small JSON state that holds an installation id and the last active date. The store
 * reads and writes the whole state at one path under the state folder; a missing file reads as an
 * empty state, while bad JSON and a failed read are separate errors. ensure_installation_id works
 * on a state in memory and goes through the store just when it has to create an id.
 */
#include "settings/client_telemetry.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test_home.hpp"

using namespace velmont_core;
using client_telemetry::ClientTelemetryState;
using client_telemetry::ClientTelemetryStore;
namespace fs = std::filesystem;

namespace {

TEST(ClientTelemetry, StateFileLivesInTheTelemetryFolderOfTheStateDir) {
    EXPECT_EQ(client_telemetry::default_path(),
              vdeck_test::home() / ".velmont-deck" / "telemetry" / "client-state.json");
    // Checks the shape alone, as the date itself changes from day to day.
    EXPECT_TRUE(std::regex_match(client_telemetry::utc_date_yyyy_mm_dd(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
}

TEST(ClientTelemetry, ReadsLeniently) {
    struct Case {
        const char* file;  // null: no file
        ClientTelemetryState expected;
    };
    // A missing field takes its default, a null date equals a missing one, and an unknown field is
    // ignored.
    const std::vector<Case> cases{
        {nullptr, {}},
        {R"({"installationId": "client-1"})", {"client-1", std::nullopt}},
        {R"({"lastDailyActiveDate": "2024-03-01"})", {"", "2024-03-01"}},
        {R"({"installationId": "client-2", "lastDailyActiveDate": null, "extra": [1]})", {"client-2", std::nullopt}},
    };
    for (const Case& c : cases) {
        // Comes before default_path is asked for, so that the file and the store of a case share
        // that case's home.
        vdeck_test::TempHome home;
        if (c.file) vdeck_test::write_file(client_telemetry::default_path(), c.file);
        auto state = ClientTelemetryStore().read();
        ASSERT_TRUE(state) << (c.file ? c.file : "no file") << ": " << state.error().message();
        EXPECT_EQ(*state, c.expected) << (c.file ? c.file : "no file");
    }
}

TEST(ClientTelemetry, ReadFailures) {
    ClientTelemetryStore store;
    vdeck_test::write_file(store.path(), "not json");
    auto bad = store.read();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::StateParse);
    // Tests for the prefix, leaving the parser's own wording after it open.
    EXPECT_EQ(bad.error().message().rfind("failed to parse workspace state: ", 0), 0u) << bad.error().message();

    fs::remove(store.path());
    // A folder in the file's place makes the read itself fail, which must not pass for a missing
    // file. The file has to be removed first, or the folder could not be created.
    fs::create_directories(store.path());
    auto unreadable = store.read();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), CoreError::Kind::Io);
}

TEST(ClientTelemetry, WritesPrettyInDeclaredOrderWithoutAFinalNewline) {
    ClientTelemetryStore store;
    ASSERT_TRUE(store.write({"client-x", std::nullopt}));
    // The missing date is written as null and not left out.
    EXPECT_EQ(vdeck_test::read_file(store.path()),
              "{\n  \"installationId\": \"client-x\",\n  \"lastDailyActiveDate\": null\n}");
    EXPECT_TRUE(vdeck_test::temporaries_in(store.path().parent_path()).empty());
    // The state is readable and writable by its owner alone.
    EXPECT_EQ(fs::status(store.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ClientTelemetry, EnsureInstallationIdCreatesOnceAndKeepsTheDate) {
    ClientTelemetryStore store;
    // An empty id counts as missing; the date is there to show that creating the id does not lose
    // it.
    ClientTelemetryState state{"", "2024-01-02"};
    auto id = state.ensure_installation_id(store);
    ASSERT_TRUE(id);
    // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
    EXPECT_TRUE(std::regex_match(*id, std::regex("client-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id;
    // "client-" has 7 characters and the UUID 36.
    EXPECT_EQ(id->size(), 43u);
    auto stored = store.read();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (ClientTelemetryState{*id, "2024-01-02"}));

    // An id already there is returned as it is, and nothing is written.
    fs::remove(store.path());
    // With the file gone, the same id can come just from the state, which the first call must have
    // updated.
    auto again = state.ensure_installation_id(store);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    EXPECT_FALSE(fs::exists(store.path()));
}

TEST(ClientTelemetry, EnsureInstallationIdReportsAFailedWrite) {
    ClientTelemetryStore store;
    // A file where the telemetry folder should be.
    vdeck_test::write_file(store.path().parent_path(), "x");
    ClientTelemetryState state;
    // An id that could not be stored is reported as an error and not handed out.
    auto id = state.ensure_installation_id(store);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), CoreError::Kind::Io);
}

}  // namespace
