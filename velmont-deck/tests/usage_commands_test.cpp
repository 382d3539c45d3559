// The usage store's commands: in process for their errors, and through
// deck-ipc for the palette's uses and the dashboard of a fixture database.

#include <gtest/gtest.h>

#include <chrono>

#include "base/managed_copy.hpp"
#include "commands/commands.hpp"
#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"
#include "usage/usage_store.hpp"
#include "usage_fixture.hpp"

namespace {

using velmont_core::Settings;
using velmont_core::usage_store::UsageStore;
using vdeck_test::home;
using vdeck_test::text;
namespace core = velmont_core;
namespace json = velmont_core::json;

// Steps back in whole 86400-second days from the present second, so the time of day is kept: 0
// gives now and 60 gives 5,184,000 seconds ago. The day count is widened to 64 bits before the
// multiplication.
std::string days_ago(int days) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return core::managed_copy::format_iso8601(now.count() - int64_t{days} * 86400);
}

// Starts from the defaults, so tracing is the one setting that differs between tests. A failed
// assertion here returns from this helper only; the calling test is marked failed but runs on.
void save_settings(bool tracing) {
    Settings s = Settings::defaults();
    s.usage_tracing.enabled = tracing;
    ASSERT_TRUE(s.save());
}

std::string items_json(const std::vector<core::CapabilityItem>& items) {
    return json::write(json::to_value(items)).value();
}

// Calls commands by name in this process through the full command table. The dispatcher is a
// member initializer that dereferences app_, so the base fixture has to have it ready in its
// constructor; SetUp would be too late.
class UsageCommands : public vdeck_test::ShellFixture {
protected:
    velmont_deck::dispatch::Dispatcher dispatcher{*app_, velmont_deck::commands::all()};
};

TEST_F(UsageCommands, PaletteUsesNeedTracingAndACommandOfTheLibrary) {
    vdeck_test::write_file(home() / ".velmont/commands/deploy.md", "Deploy it.\n");
    save_settings(false);
    // With tracing off the use is answered as a success but dropped, and the store is not even
    // created on disk.
    EXPECT_EQ(text(call(dispatcher, "cmd_record_command_palette_usage",
                        R"({"capabilityId":"command:deploy.md","pasted":true})")),
              "ok null");
    EXPECT_FALSE(std::filesystem::exists(UsageStore().path()));

    save_settings(true);
    // The id has to match a command in the library. Only deploy.md was written, so gone.md is
    // refused with the record command's own error code.
    EXPECT_EQ(text(call(dispatcher, "cmd_record_command_palette_usage",
                        R"({"capabilityId":"command:gone.md","pasted":true})")),
              R"(err {"code":"usage_record_failed","details":null,"message":"unknown command capability: command:gone.md"})");
    // A missing key is refused with a plain string, unlike the coded object that a failing command
    // gives.
    EXPECT_EQ(text(call(dispatcher, "cmd_record_command_palette_usage", R"({"capabilityId":"command:deploy.md"})")),
              "err \"command cmd_record_command_palette_usage missing required key pasted\"");
    EXPECT_EQ(text(call(dispatcher, "cmd_record_command_palette_usage",
                        R"({"capabilityId":"command:deploy.md","pasted":false})")),
              "ok null");
    // Three calls were made with tracing on and one row exists: the unknown id and the incomplete
    // call wrote nothing, while pasted false still counts as a use.
    EXPECT_EQ(UsageStore().event_count(), 1u);
}

TEST_F(UsageCommands, FailuresOfTheDatabaseHaveTheirOwnCodes) {
    // Tracing has to be on here, or the record command would answer ok without reaching the broken
    // database.
    save_settings(true);
    vdeck_test::write_file(home() / ".velmont/commands/deploy.md", "Deploy it.\n");
    // The file exists where the store looks for it but holds 4096 letters in place of a database,
    // so each command fails at the store and not for a missing file.
    vdeck_test::write_file(UsageStore().path(), std::string(4096, 'x'));
    const std::string items = items_json({vdeck_test::skill("pdf")});
    const std::pair<std::string, std::string> cases[] = {
        {"cmd_record_command_palette_usage", "usage_record_failed"},
        {"cmd_query_usage_stats", "usage_query_failed"},
        {"cmd_query_usage_dashboard", "usage_dashboard_failed"},
    };
    for (const auto& [command, code] : cases) {
        // One set of arguments serves the three commands. Each finds the keys it needs among them,
        // and the ones it has no use for do not get the call refused.
        auto reply = call(dispatcher, command,
                          R"({"capabilityId":"command:deploy.md","pasted":true,"range":"allTime","items":)" + items +
                              "}");
        EXPECT_EQ(text(reply), "err {\"code\":\"" + code + "\",\"details\":null,\"message\":\"file is not a database\"}")
            << command;
    }
}

TEST_F(UsageCommands, ARangeOutsideTheFiveIsRefusedByTheFrame) {
    // Range names are matched with their case, so `Today` is not `today`. The message lists the
    // accepted names in order, and a change to the set shows up here.
    EXPECT_EQ(text(call(dispatcher, "cmd_query_usage_dashboard", R"({"items":[],"range":"Today"})")),
              "err \"invalid args `range` for command `cmd_query_usage_dashboard`: unknown variant `Today`, expected "
              "one of `today`, `last7Days`, `last30Days`, `last90Days`, `allTime`\"");
    // A number fails on its type, before any comparison with the range names.
    EXPECT_EQ(text(call(dispatcher, "cmd_query_usage_dashboard", R"({"items":[],"range":7})")),
              "err \"invalid args `range` for command `cmd_query_usage_dashboard`: invalid type: integer `7`, "
              "expected string or map\"");
    // Both calls were refused before the store was opened, so no database file appeared.
    EXPECT_FALSE(std::filesystem::exists(UsageStore().path()));
}

TEST(UsageThroughDeckIpc, PaletteUsesAreRecordedAndCounted) {
    // The deck runs as a separate process, so the settings and the command file must be on disk
    // before it starts.
    save_settings(true);
    vdeck_test::write_file(home() / ".velmont/commands/deploy.md", "Deploy it.\n");
    auto run = vdeck_test::run_deck_ipc(
        R"({"id":1,"cmd":"cmd_record_command_palette_usage","args":{"capabilityId":"command:deploy.md","pasted":true}})"
        "\n"
        R"({"id":2,"cmd":"cmd_record_command_palette_usage","args":{"capabilityId":"command:deploy.md","pasted":false}})"
        "\n"
        R"({"id":3,"cmd":"cmd_query_usage_stats","args":{"items":)" +
        items_json({vdeck_test::command("deploy")}) + "}}\n");
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], R"({"id":1,"ok":null})");
    EXPECT_EQ(run.lines[1], R"({"id":2,"ok":null})");
    auto stats = json::parse(run.lines[2]);
    ASSERT_TRUE(stats);
    const json::Value& s = stats->find("ok")->as_array().at(0);
    EXPECT_EQ(s.find("capabilityId")->as_string(), "command:deploy.md");
    // Both uses count, the pasted one and the one that was not.
    EXPECT_EQ(s.find("executionCount")->as_number().u, 2u);
    // A palette use has no outside tool behind it and is filed under the deck's own name.
    EXPECT_EQ(s.find("toolBuckets")->as_array().at(0).find("sourceTool")->as_string(), "velmont-deck");
}

TEST(UsageThroughDeckIpc, TheDashboardOfAFixtureDatabaseForEveryRange) {
    UsageStore store;
    // One terminal use per step back in time, and a prompt that is only
    // recorded.
    const std::pair<int, const char*> uses[] = {{0, "claude"}, {4, "codex"}, {20, "codex"}, {60, "kiro"}, {200, "grok"}};
    for (const auto& [days, tool] : uses)
        vdeck_test::put_row(store, {{"capability_id", "skill:pdf"}, {"source_tool", tool}, {"timestamp", days_ago(days)}});
    // This row has a skill name but no capability id. It adds one to totalEvents and to
    // unresolvedEvents in every range, but nothing to terminalEvents; today therefore has 2 events
    // and 1 terminal one.
    vdeck_test::put_row(store, {{"skill_name", "pdf"}, {"event_type", "UserPromptSubmit"}, {"timestamp", days_ago(0)}});

    // The critic agent has no rows, so two capabilities are installed and one is unused whichever
    // range is asked for.
    const std::string items = items_json({vdeck_test::skill("pdf"), vdeck_test::agent("critic")});
    const std::pair<const char*, const char*> ranges[] = {
        {"today", R"({"totalEvents":2,"terminalEvents":1,"resolvedEvents":1,"unresolvedEvents":1,)"
                  R"("tracedCapabilities":1,"installedCountable":2,"unusedCountable":1})"},
        {"last7Days", R"({"totalEvents":3,"terminalEvents":2,"resolvedEvents":2,"unresolvedEvents":1,)"
                      R"("tracedCapabilities":1,"installedCountable":2,"unusedCountable":1})"},
        {"last30Days", R"({"totalEvents":4,"terminalEvents":3,"resolvedEvents":3,"unresolvedEvents":1,)"
                       R"("tracedCapabilities":1,"installedCountable":2,"unusedCountable":1})"},
        {"last90Days", R"({"totalEvents":5,"terminalEvents":4,"resolvedEvents":4,"unresolvedEvents":1,)"
                       R"("tracedCapabilities":1,"installedCountable":2,"unusedCountable":1})"},
        {"allTime", R"({"totalEvents":6,"terminalEvents":5,"resolvedEvents":5,"unresolvedEvents":1,)"
                    R"("tracedCapabilities":1,"installedCountable":2,"unusedCountable":1})"},
    };
    std::string input;
    // These requests carry no id, so answers are matched to ranges by their position in the
    // output.
    for (const auto& [range, overview] : ranges)
        input += R"({"cmd":"cmd_query_usage_dashboard","args":{"range":")" + std::string(range) + R"(","items":)" +
                 items + "}}\n";
    auto run = vdeck_test::run_deck_ipc(input);
    ASSERT_EQ(run.lines.size(), std::size(ranges));
    // Uses of the pdf skill by range. The prompt is left out, which keeps each number one below
    // totalEvents.
    const uint32_t top_counts[] = {1, 2, 3, 4, 5};
    // Distinct tools, not uses: last30Days adds a second codex use and stays at 2, then kiro makes
    // 3 and grok 4.
    const std::size_t tools[] = {1, 2, 2, 3, 4};
    for (std::size_t i = 0; i < std::size(ranges); ++i) {
        SCOPED_TRACE(ranges[i].first);
        auto answer = json::parse(run.lines[i]);
        ASSERT_TRUE(answer && answer->find("ok")) << run.lines[i];
        const json::Value& d = *answer->find("ok");
        // Compared as written text, so the order of the keys matters as well as the numbers.
        EXPECT_EQ(json::write(*d.find("overview")).value(), ranges[i].second);
        const json::Value& top = d.find("topCapabilities")->as_array().at(0);
        EXPECT_EQ(top.find("executionCount")->as_number().u, top_counts[i]);
        EXPECT_EQ(d.find("bySourceTool")->as_array().size(), tools[i]);
        EXPECT_EQ(json::write(*d.find("unusedCapabilities")).value(),
                  R"([{"capabilityId":"agent:critic.md","name":"critic","kind":"agent","sourceLabel":"Default",)"
                  R"("relativePath":"critic.md"}])");
        // Today's list does not follow the requested range: it holds the one skill used today even
        // when allTime is asked for.
        EXPECT_EQ(d.find("todayTopCapabilities")->as_array().size(), 1u);
    }
}

}  // namespace
