/*
 * Runs setup_app on a headless platform and checks what a start leaves behind: the settings file,
 * windows, hot keys, telemetry, the usage collector, tracer hooks and the vdeck link. Most tests
 * store a settings file first and then build a Start, whose constructor runs the whole set-up at
 * once, so anything the set-up should see must be on disk before that. The results are read back
 * from the file's raw bytes, from Settings::load or from what the headless platform recorded. The
 * last test goes through a separate deck-ipc process instead.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "palette/hotkey_text.hpp"
#include "palette/shortcuts.hpp"
#include "runtime/telemetry.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"
#include "usage/tracer_hooks.hpp"
#include "usage_collector/collector_state.hpp"
#include "watcher/watcher.hpp"

using namespace velmont_deck;
using velmont_core::Settings;
namespace json = velmont_core::json;
namespace fs = std::filesystem;

namespace {

// One desktop start on the headless platform: the set-up on its main
// thread, then what it handed to the blocking pool (of one thread).
struct Start {
    // Borrowed: the context owns the platform, so this pointer is good only as long as app lives.
    platform::HeadlessPlatform* platform;
    std::unique_ptr<AppContext> app;

    // With settle false the set-up is not run, so that a test can occupy the blocking thread first
    // and post setup_app itself.
    explicit Start(bool settle = true) {
        auto p = std::make_unique<platform::HeadlessPlatform>();
        // Taken before the move below, after which p is empty.
        platform = p.get();
        app = std::make_unique<AppContext>(std::move(p), PoolSizes{2, 1});
        // Marked before the set-up runs, since app_started is sent during it.
        app->telemetry().set_analytics_configured(true);
        if (settle) run_setup();
    }

    void run_setup() {
        // The lambda is only queued here; drain_main runs it before run_setup goes on.
        platform->post_main([this] { setup_app(*app); });
        platform->drain_main();
        settle_blocking_work();
    }

    // Returns once the blocking work handed over before the call is done.
    void settle_blocking_work() {
        // A marker task: with a single blocking thread the queue is worked off in order, so once
        // the marker runs, whatever was queued earlier has finished. With a second thread the
        // marker could overtake work still running. The wait also keeps the promise alive for the
        // lambda that refers to it.
        std::promise<void> reached;
        app->spawn_blocking([&reached] { reached.set_value(); });
        reached.get_future().wait();
    }

    // Matches on the event name alone; the properties are ignored.
    bool sent(const std::string& event) const {
        for (const auto& [name, props] : platform->analytics())
            if (name == event) return true;
        return false;
    }
};

// Raw bytes rather than parsed settings, so that a rewrite with the same meaning but another
// layout still shows.
std::string stored() { return vdeck_test::read_file(Settings::config_path()); }

// The pretty document of `s` with some of its top-level keys taken out.
void store_without(const Settings& s, std::initializer_list<const char*> keys) {
    // Takes the JSON names, not the member names. Leaving out a migration flag makes the file look
    // like one stored before that migration ran.
    json::Value doc = json::to_value(s);
    for (const char* k : keys) doc.erase(k);
    vdeck_test::write_file(Settings::config_path(), *json::write(doc, json::Style::Pretty));
}

// With tracing on, the set-up starts the collector: in every start here on
// a port the system picks, never on the default one, where the developer's
// own Velmont Deck collects.
Settings defaults_on_a_free_port() {
    Settings s = Settings::defaults();
    // Port 0 asks the system for a free port. The collector then reports 0 as its running port,
    // the configured value, and the real one as its bound port.
    s.usage_tracing.collector_port = 0;
    return s;
}

TEST(SetUp, AFirstStartWritesATokenOnceAndASecondWritesNothing) {
    // The settings as a first start finds them, but for the port.
    ASSERT_TRUE(defaults_on_a_free_port().save());
    {
        // Destroyed at the end of the block, so that the two starts follow each other and never
        // overlap.
        Start first;
        auto s = Settings::load();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->usage_tracing.collector_token.rfind("trace-", 0), 0u);
        // 42 is the 6 characters of "trace-" and 36 generated ones.
        EXPECT_EQ(s->usage_tracing.collector_token.size(), 42u);
        // The token cannot be known beforehand, so it is copied from the stored file. Equality of
        // the rest then shows that the set-up changed no other setting, migration flags included.
        Settings expected = defaults_on_a_free_port();
        expected.usage_tracing.collector_token = s->usage_tracing.collector_token;
        EXPECT_EQ(*s, expected);

        EXPECT_EQ(first.platform->hotkeys().size(), 4u);
        EXPECT_TRUE(first.platform->window("palette")->panel);
        EXPECT_TRUE(first.app->telemetry().enabled());
        EXPECT_TRUE(first.sent("app_started"));
        EXPECT_FALSE(first.platform->window("main")->visible);
    }
    std::string bytes = stored();
    // Equal bytes alone would not reveal a save that wrote the same content again; the
    // modification time does.
    auto written = fs::last_write_time(Settings::config_path());
    Start second;
    EXPECT_EQ(stored(), bytes);
    EXPECT_EQ(fs::last_write_time(Settings::config_path()), written);
}

TEST(SetUp, AFileThatDoesNotLoadIsNeverWritten) {
    // Three ways to fail: JSON cut short, text that is no JSON, and valid JSON whose top level is
    // not an object.
    for (const char* text : {"{\"sharedRoot\": ", "not json at all", "[]"}) {
        vdeck_test::TempHome home;
        vdeck_test::write_file(Settings::config_path(), text);
        Start start;
        EXPECT_EQ(stored(), text);
        // The whole folder is listed, so a backup or a leftover temporary file beside config.json
        // would fail the test too.
        std::set<std::string> entries;
        for (const auto& e : fs::directory_iterator(Settings::config_path().parent_path()))
            entries.insert(e.path().filename());
        EXPECT_EQ(entries, (std::set<std::string>{"config.json", "bin"})) << "config.json and the vdeck link's folder";
        // The defaults serve this run.
        EXPECT_EQ(start.platform->hotkeys().size(), 4u);
        EXPECT_TRUE(start.sent("app_started"));
        EXPECT_TRUE(start.app->watcher().running()) << text;
    }
    vdeck_test::TempHome home;
    // A directory in the file's place makes the read itself fail rather than the parse, and does
    // so for root as well, which permission bits would not.
    fs::create_directories(Settings::config_path());
    Start unreadable;
    EXPECT_TRUE(fs::is_directory(Settings::config_path()));
    EXPECT_EQ(unreadable.platform->hotkeys().size(), 4u);
    EXPECT_TRUE(unreadable.app->watcher().running());
}

TEST(SetUp, TheWatcherFixUpRunsOnceAndLeavesTheUsersLaterChoice) {
    Settings s = defaults_on_a_free_port();
    s.watcher_enabled = false;
    // Without the flag the set-up overrides the stored false and records that it did so.
    store_without(s, {"watcherForceMigrated"});
    { Start start; }
    auto fixed = Settings::load();
    ASSERT_TRUE(fixed);
    EXPECT_TRUE(fixed->watcher_enabled);
    EXPECT_TRUE(fixed->watcher_force_migrated);

    // The flag is now in the file, so the next start must take this false as the user's choice.
    fixed->watcher_enabled = false;
    ASSERT_TRUE(fixed->save());
    { Start again; }
    EXPECT_FALSE(Settings::load()->watcher_enabled);
}

TEST(SetUp, MigrationsRunAndAreSavedOnce) {
    Settings s = defaults_on_a_free_port();
    // The old Codex location, which the migration moves to .codex/agents; the missing Kiro path is
    // filled in with its steering file.
    s.tools.codex.agents_path = vdeck_test::home() / ".agents" / "agents";
    s.tools.kiro.instructions_path.reset();
    store_without(s, {"codexAgentsPathMigrated", "kiroRulesAgentsMdMigrated"});
    { Start start; }
    auto migrated = Settings::load();
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->tools.codex.agents_path, vdeck_test::home() / ".codex" / "agents");
    EXPECT_EQ(migrated->tools.kiro.instructions_path, vdeck_test::home() / ".kiro" / "steering" / "AGENTS.md");
    EXPECT_TRUE(migrated->codex_agents_path_migrated);
    EXPECT_TRUE(migrated->kiro_rules_agents_md_migrated);
}

TEST(SetUp, NothingIsSavedWhenNothingNeedsFixing) {
    struct Case {
        const char* what;
        bool tracing;
        std::string token;
    };
    const std::vector<Case> cases{{"tracing off, no token", false, ""}, {"a blank token is a token", true, " "}};
    for (const Case& c : cases) {
        vdeck_test::TempHome home;
        // The defaults already carry their migration flags, so the token is the one thing left
        // that could cause a save.
        Settings s = defaults_on_a_free_port();
        s.usage_tracing.enabled = c.tracing;
        s.usage_tracing.collector_token = c.token;
        // Compact, so that any save would show in the bytes.
        std::string text = *json::write(json::to_value(s));
        vdeck_test::write_file(Settings::config_path(), text);
        Start start;
        EXPECT_EQ(stored(), text) << c.what;
    }
}

TEST(SetUp, TracingOnStartsTheCollectorWithItsHooksAndReplaysTheSpool) {
    Settings s = defaults_on_a_free_port();
    for (velmont_core::ToolId t : velmont_core::all_tools) s.tools.get(t).enabled = false;
    s.tools.claude.enabled = true;
    s.usage_tracing.collector_token = "trace-set";
    ASSERT_TRUE(s.save());
    // A spooled event is a pair of files with one stem: the .meta names the token and the tool on
    // a line each, the .body holds the payload. The token here is the one in the settings.
    const fs::path spool = velmont_core::tracer_hooks::spool_dir();
    vdeck_test::write_file(spool / "claude-1-1.meta", "trace-set\nclaude\n");
    vdeck_test::write_file(spool / "claude-1-1.body", "{}");
    Start start;
    // The configured port, 0, while bound_port holds the one the system gave.
    EXPECT_EQ(start.app->usage_collector().running_port(), 0);
    EXPECT_TRUE(start.app->usage_collector().bound_port());
    EXPECT_TRUE(velmont_core::tracer_hooks::tracer_hook_installed(s, velmont_core::ToolId::Claude));
    // Replayed on the collector's pool, once a look at the library has run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(spool / "claude-1-1.body") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(spool / "claude-1-1.body"));
}

TEST(SetUp, TheCollectorAndTheHooksAreBroughtUpOffTheMainThread) {
    Settings s = defaults_on_a_free_port();
    s.usage_tracing.collector_token = "trace-set";
    ASSERT_TRUE(s.save());
    Start start(false);
    // The only blocking thread is busy: the set-up must not wait for it.
    std::promise<void> release;
    // The future is shared because that makes the lambda copyable. Were the set-up to wait for
    // blocking work, drain_main below would never return.
    start.app->spawn_blocking([done = release.get_future().share()] { done.wait(); });
    start.platform->post_main([&] { setup_app(*start.app); });
    start.platform->drain_main();
    // The set-up has returned, yet neither the port nor the hook is there: both are still queued
    // behind the busy thread.
    EXPECT_EQ(start.app->usage_collector().running_port(), std::nullopt);
    EXPECT_FALSE(velmont_core::tracer_hooks::tracer_hook_installed(s, velmont_core::ToolId::Claude));
    release.set_value();
    // The marker is queued behind the set-up's own work, so both are done when this returns.
    start.settle_blocking_work();
    EXPECT_EQ(start.app->usage_collector().running_port(), 0);
    EXPECT_TRUE(velmont_core::tracer_hooks::tracer_hook_installed(s, velmont_core::ToolId::Claude));
}

TEST(SetUp, TheSettingsDriveAppearanceAnalyticsAndGeometry) {
    Settings s = defaults_on_a_free_port();
    s.telemetry.enabled = false;
    s.color_scheme = velmont_core::settings::ColorScheme::Dark;
    // Width, height, x and y, as the checks below read them.
    s.main_window = velmont_core::settings::MainWindowState{1500, 950, 40, 50};
    ASSERT_TRUE(s.save());
    Start start;
    EXPECT_FALSE(start.app->telemetry().enabled());
    // Analytics counts as configured in a Start, so it is the user's setting that keeps even
    // app_started from being sent.
    EXPECT_TRUE(start.platform->analytics().empty());
    EXPECT_EQ(start.platform->theme(), platform::ThemeOverride::Dark);
    auto main = *start.platform->window("main");
    EXPECT_EQ(main.window_background, (platform::Rgba{14, 15, 19, 255}));
    EXPECT_EQ(main.config.width, 1500);
    EXPECT_EQ(main.config.height, 950);
    EXPECT_EQ(main.x, 40);
    EXPECT_EQ(main.y, 50);
}

TEST(SetUp, HotKeysThatCannotBeRegisteredFallBackToTheDefaults) {
    Settings s = defaults_on_a_free_port();
    // Two keys besides the modifier make no valid hot key.
    s.palette_shortcut = "Cmd+A+B";
    // With a token already stored the set-up has no reason of its own to save, so a change of the
    // file could come only from the fallback.
    s.usage_tracing.collector_token = "trace-kept";
    ASSERT_TRUE(s.save());
    std::string text = stored();
    Start start;
    auto registered = start.app->palette_shortcuts().registered();
    ASSERT_EQ(registered.pairs.size(), 4u);
    // The fallback is used for this run; the check after it shows that the stored shortcut stays
    // as the user wrote it.
    EXPECT_EQ(registered.pairs[0].hotkey.id, palette::parse_hotkey("Cmd+Alt+A")->id);
    EXPECT_EQ(stored(), text);
}

TEST(SetUp, ASessionWithoutGlobalHotKeysStartsWithOneNotice) {
    ASSERT_TRUE(defaults_on_a_free_port().save());
    auto p = std::make_unique<platform::HeadlessPlatform>();
    platform::HeadlessPlatform* headless = p.get();
    // Must come before the set-up, which registers the hot keys. There are four of them, but the
    // user gets one notice, not four.
    headless->set_hotkeys_available(false);
    AppContext app(std::move(p), PoolSizes{2, 1});
    headless->post_main([&app] { setup_app(app); });
    headless->drain_main();
    EXPECT_TRUE(headless->hotkeys().empty());
    EXPECT_EQ(headless->notifications().size(), 1u);
    EXPECT_TRUE(headless->window("palette")->panel);
}

TEST(SetUp, TheVdeckLinkLeadsToTheRunningExecutable) {
    ASSERT_TRUE(defaults_on_a_free_port().save());
    const fs::path link = vdeck_test::home() / ".velmont-deck/bin/vdeck";
    {
        Start first;
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), fs::read_symlink("/proc/self/exe"));
    }
    // Removed first, because a write that follows the link would land on the test's own
    // executable.
    fs::remove(link);
    vdeck_test::write_file(link, "the user's");
    Start blocked;
    EXPECT_EQ(vdeck_test::read_file(link), "the user's");
}

TEST(SetUp, DeckIpcRunsItBeforeTheFirstRequest) {
    ASSERT_TRUE(defaults_on_a_free_port().save());
    auto run = vdeck_test::run_deck_ipc(R"({"cmd":"cmd_load_settings","id":1})"
                                        "\n",
                                        {}, {"--setup"});
    EXPECT_EQ(run.status, 0);
    // One line of output means that the set-up added none of its own to the answer.
    ASSERT_EQ(run.lines.size(), 1u) << (run.lines.empty() ? "" : run.lines[0]);
    auto answer = json::parse(run.lines[0]);
    ASSERT_TRUE(answer);
    const json::Value* token = answer->find("ok")->find("usageTracing")->find("collectorToken");
    ASSERT_TRUE(token && token->is_string());
    EXPECT_EQ(token->as_string().rfind("trace-", 0), 0u);
    // The answer and the file agree on the token, so it was generated and saved before the request
    // was served.
    EXPECT_EQ(Settings::load()->usage_tracing.collector_token, token->as_string());

    // Without the flag nothing runs first.
    vdeck_test::TempHome home;
    // In a fresh home and with no requests, so a settings file could come only from a set-up.
    auto plain = vdeck_test::run_deck_ipc("");
    EXPECT_EQ(plain.status, 0);
    EXPECT_FALSE(fs::exists(Settings::config_path()));
}

}  // namespace
