/*
 * Checks the settings document at three levels: its JSON text, its file on disk, and the paths and
 * source ids worked out from it. The SettingsDocument tests feed in texts built by the helpers
 * below and compare the parsed Settings, or the message of a refused read, with what is expected.
 * The SettingsFile tests save and load under the test home folder, so their results depend on
 * which home is current and on what that folder already holds. The SettingsSources and
 * SettingsMigrations tests then work on Settings in memory, where flags and "~/" paths decide the
 * outcome.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using namespace velmont_core::settings;
namespace fs = std::filesystem;

namespace {

// The smallest document that reads: sharedRoot and the four required tools.
const std::string kTool = R"({"enabled":true,"skillsPath":"/s","agentsPath":"/a","rulesPath":"/r","hooksEnabled":false})";

// `extra` goes in after openclaw and before the closing brace, so it must be empty or start with
// ",", as in `,"grok":{...}`. The five optional tools are left out, so a read has to fill them in.
std::string tools_json(const std::string& extra = "") {
    return R"({"codex":)" + kTool + R"(,"claude":)" + kTool + R"(,"cursor":)" + kTool + R"(,"openclaw":)" + kTool +
           extra + "}";
}

// `extra` is spliced in after the two required keys and starts with ",".
std::string doc(const std::string& extra = "", const std::string& tools = tools_json()) {
    // Neither argument is checked, so the same helper also builds documents that must be refused,
    // such as one with a second sharedRoot or one whose tools object lacks openclaw.
    return R"({"sharedRoot":"/lib","tools":)" + tools + extra + "}";
}

// A text that reads gives "<ok>", which contains none of the expected error fragments, so a
// refusal that fails to happen shows up as a failed search.
std::string read_error(const std::string& text) {
    auto r = json::from_text<Settings>(text);
    return r ? std::string("<ok>") : r.error().text();
}

// Keys come out in the order the value holds them, so comparing the result with a list checks
// order as well as presence. The value must be an object.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.as_object()) out.push_back(m.key);
    return out;
}

// Asked for again at each use rather than kept in a constant, because a TempHome made in the
// middle of a test changes the answer.
fs::path home() { return vdeck_test::home(); }

// The struct starts zeroed, so a path that cannot be examined gives mode 0, which matches neither
// 0700 nor 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
    // with 0700 also fails if one of those is set.
    return st.st_mode & 07777;
}

}  // namespace

// There are two sets of defaults: the values of a fresh installation and the values taken for keys
// that a stored document leaves out. They differ in the colour scheme, System against Dark, and in
// the four migration flags, so one set cannot stand in for the other.
TEST(SettingsDocument, FreshDefaultsDifferFromMissingKeyValues) {
    Settings fresh = Settings::defaults();
    auto read = json::from_text<Settings>(doc());
    ASSERT_TRUE(read) << read.error().text();

    EXPECT_EQ(fresh.shared_root, home() / ".velmont");
    EXPECT_EQ(fresh.color_scheme, ColorScheme::System);
    EXPECT_EQ(read->color_scheme, ColorScheme::Dark);
    for (auto flag : {&Settings::watcher_force_migrated, &Settings::codex_agents_path_migrated,
                      &Settings::antigravity_skills_path_migrated, &Settings::kiro_rules_agents_md_migrated}) {
        EXPECT_TRUE(fresh.*flag);
        // A document without the flag counts as not yet migrated. That is what lets the migrations
        // run on it, while a fresh installation skips them.
        EXPECT_FALSE((*read).*flag);
    }

    // What both share.
    for (const Settings* s : {&fresh, &*read}) {
        EXPECT_TRUE(s->sources.empty());
        // The whole expression is false only when all three optional values are absent, so one
        // present value is enough to fail the line.
        EXPECT_FALSE(s->suites_path || s->cli_tools_path || s->main_window);
        EXPECT_TRUE(s->watcher_enabled);
        EXPECT_EQ(s->editor, EditorPref::defaults());
        EXPECT_EQ(s->palette_shortcut, "Cmd+Alt+A");
        EXPECT_EQ(s->palette_quick_search_shortcuts, settings_shortcuts::PaletteQuickSearchShortcuts::defaults());
        EXPECT_FALSE(s->paste_into_focused);
        EXPECT_EQ(s->skills, SkillsConfig{});
        EXPECT_TRUE(s->telemetry.enabled);
        EXPECT_EQ(s->usage_tracing, UsageTracingConfig::defaults());
    }
    // doc() names only the four required tools, so openstandard and grok must come from their
    // default rows, while codex keeps the "/s" it was given.
    EXPECT_EQ(read->tools.openstandard, ToolSettings::defaults_for(ToolId::Openstandard));
    EXPECT_EQ(read->tools.grok, ToolSettings::defaults_for(ToolId::Grok));
    EXPECT_EQ(read->tools.codex.skills_path, "/s");
}

TEST(SettingsDocument, PerToolDefaults) {
    ToolsSettings t = ToolsSettings::defaults();
    // The ids are gathered into lists instead of being checked one at a time, so a tool that is
    // enabled, or has its hooks off, without being expected fails the comparison too. The lists
    // follow the order of all_tools.
    std::vector<ToolId> enabled, hooks_off;
    for (ToolId tool : all_tools) {
        if (t.get(tool).enabled) enabled.push_back(tool);
        if (!t.get(tool).hooks_enabled) hooks_off.push_back(tool);
    }
    EXPECT_EQ(enabled, (std::vector{ToolId::Codex, ToolId::Claude, ToolId::Cursor, ToolId::Openstandard}));
    EXPECT_EQ(hooks_off, std::vector{ToolId::Openclaw});

    // A tools object without grok takes grok's own row.
    EXPECT_FALSE(t.grok.enabled);
    EXPECT_TRUE(t.grok.hooks_enabled);
    EXPECT_EQ(t.grok.hooks_dir, home() / ".grok/hooks");
    EXPECT_FALSE(t.grok.instructions_path);
    EXPECT_EQ(t.antigravity.skills_path, home() / ".gemini/config/skills");
    EXPECT_EQ(t.claude.hooks_file, home() / ".claude/settings.json");

    EXPECT_EQ(default_instructions_path(ToolId::Openclaw), home() / ".openclaw/workspace/SOUL.md");
    // Not every tool has such a path: Cursor has no default instructions file and Kiro no default
    // commands folder, and the result is then empty rather than an error.
    EXPECT_FALSE(default_instructions_path(ToolId::Cursor));
    EXPECT_EQ(default_commands_path(ToolId::Codex), home() / ".codex/prompts");
    EXPECT_FALSE(default_commands_path(ToolId::Kiro));
}

TEST(SettingsDocument, WritesEveryKeyInOrder) {
    // Fresh defaults leave several optional values unset, which makes them a good probe for keys
    // that might be skipped on writing. The key lists below compare order too, so moving a key in
    // the written form breaks this test.
    auto text = json::to_text(Settings::defaults());
    ASSERT_TRUE(text);
    auto v = json::parse(*text);
    ASSERT_TRUE(v);
    EXPECT_EQ(keys_of(*v),
              (std::vector<std::string>{"sources", "sharedRoot", "suitesPath", "cliToolsPath", "watcherEnabled",
                                        "watcherForceMigrated", "codexAgentsPathMigrated",
                                        "antigravitySkillsPathMigrated", "kiroRulesAgentsMdMigrated", "editor",
                                        "colorScheme", "paletteShortcut", "paletteQuickSearchShortcuts",
                                        "pasteIntoFocused", "skills", "telemetry", "usageTracing", "mainWindow",
                                        "tools"}));
    // An unset optional value is written as null and its key stays in place. Reading accepts that
    // null as absent, so the two directions agree.
    for (const char* k : {"suitesPath", "cliToolsPath", "mainWindow"}) EXPECT_TRUE(v->find(k)->is_null()) << k;
    const json::Value& tools = *v->find("tools");
    EXPECT_EQ(keys_of(tools), (std::vector<std::string>{"codex", "claude", "cursor", "openclaw", "openstandard",
                                                         "kiro", "copilot", "antigravity", "grok"}));
    // All tools share the same nine keys, whichever of them apply to the tool, so the optional
    // paths must be written even where a tool has none.
    for (const auto& m : tools.as_object())
        EXPECT_EQ(keys_of(m.value),
                  (std::vector<std::string>{"enabled", "skillsPath", "agentsPath", "rulesPath", "instructionsPath",
                                            "hooksEnabled", "hooksFile", "hooksDir", "commandsPath"}))
            << m.key;
    EXPECT_EQ(keys_of(*v->find("editor")), (std::vector<std::string>{"kind", "customApp"}));
    EXPECT_EQ(keys_of(*v->find("skills")), (std::vector<std::string>{"enabled", "favoritesPath"}));
    EXPECT_EQ(keys_of(*v->find("usageTracing")),
              (std::vector<std::string>{"enabled", "captureTools", "retentionDays", "collectorPort",
                                        "collectorToken"}));
    // Comparing the compact text pins the values as well as the keys. Five tools are captured by
    // default, a different set from the four that are enabled by default.
    EXPECT_EQ(json::write(*v->find("usageTracing")).value(),
              R"({"enabled":true,"captureTools":["codex","claude","cursor","kiro","grok"],"retentionDays":90,)"
              R"("collectorPort":17321,"collectorToken":""})");

    // x and y may be left out on reading but come back as null, so reading and then writing can
    // lengthen the text without changing its meaning.
    auto window = json::from_text<MainWindowState>(R"({"width":800,"height":600})");
    ASSERT_TRUE(window);
    EXPECT_EQ(json::to_text(*window).value(), R"({"width":800,"height":600,"x":null,"y":null})");
}

TEST(SettingsDocument, ReadsWhatTheTablesAllow) {
    // Each row pairs a text that must read with a check of the one detail the row is about. The
    // lambdas take `auto&`, which becomes a const reference because std::function passes a const
    // Settings.
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const Settings&)> check;
    } cases[] = {
        {"null suitesPath is absent", doc(R"(,"suitesPath":null)"), [](auto& s) { EXPECT_FALSE(s.suites_path); }},
        {"empty optional path is present", doc(R"(,"cliToolsPath":"")"),
         [](auto& s) { EXPECT_EQ(s.cli_tools_path, fs::path("")); }},
        {"paths stay unexpanded", doc(R"(,"suitesPath":"~/s.json")"),
         [](auto& s) { EXPECT_EQ(s.suites_path, fs::path("~/s.json")); }},
        {"source without id", doc(R"(,"sources":[{"label":"Docs","path":"~/d"}])"),
         [](auto& s) { EXPECT_EQ(s.sources.at(0).id, ""); }},
        {"custom editor without app", doc(R"(,"editor":{"kind":"custom"})"),
         [](auto& s) { EXPECT_EQ(s.editor, (EditorPref{"custom", std::nullopt})); }},
        {"unknown editor kind stays", doc(R"(,"editor":{"kind":"emacs"})"),
         [](auto& s) { EXPECT_EQ(s.editor.kind, "emacs"); }},
        {"empty sections take their defaults", doc(R"(,"usageTracing":{},"skills":{},"telemetry":{})"),
         [](auto& s) {
             // An empty section gives the same values as leaving the section out, because each
             // missing key inside it falls back by itself. The next row shows that an explicit
             // empty list is kept and not replaced by the default list.
             EXPECT_EQ(s.usage_tracing, UsageTracingConfig::defaults());
             EXPECT_EQ(s.skills, SkillsConfig{});
             EXPECT_TRUE(s.telemetry.enabled);
         }},
        {"explicit empty capture list stays empty", doc(R"(,"usageTracing":{"captureTools":[]})"),
         [](auto& s) { EXPECT_TRUE(s.usage_tracing.capture_tools.empty()); }},
        {"any tool id may be captured", doc(R"(,"usageTracing":{"captureTools":["openclaw"]})"),
         [](auto& s) { EXPECT_EQ(s.usage_tracing.capture_tools, std::vector{ToolId::Openclaw}); }},
        {"port 65535 and zero retention", doc(R"(,"usageTracing":{"collectorPort":65535,"retentionDays":0})"),
         [](auto& s) {
             // 65535 is the largest value that fits in 16 bits. The refusal table holds the other
             // side of the limit, 65536.
             EXPECT_EQ(s.usage_tracing.collector_port, 65535);
             // Zero is kept as a value of its own and does not fall back to the default of 90.
             EXPECT_EQ(s.usage_tracing.retention_days, 0u);
         }},
        {"negative window position", doc(R"(,"mainWindow":{"width":1,"height":2,"x":-40})"),
         [](auto& s) { EXPECT_EQ(s.main_window, (MainWindowState{1, 2, -40, std::nullopt})); }},
        {"tool record without commandsPath", doc(),
         [](auto& s) { EXPECT_FALSE(s.tools.codex.commands_path); }},
        {"quick shortcuts in array form", doc(R"(,"paletteQuickSearchShortcuts":["A","B","C"])"),
         [](auto& s) {
             // The array fills the three shortcuts by position. The object form is read by key,
             // and the refusal table shows that it may not leave one out.
             EXPECT_EQ(s.palette_quick_search_shortcuts, (settings_shortcuts::PaletteQuickSearchShortcuts{"A", "B", "C"}));
         }},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<Settings>(c.text);
        // A failed read ends the whole table here, because the check below needs a value to look
        // at.
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        c.check(*r);
    }
}

// Covers missing and repeated keys, wrong types, values out of range, unknown names and text after
// the document. Key names and variant names match by exact case, so `SharedRoot` does not count as
// sharedRoot and `Dark` is not `dark`.
TEST(SettingsDocument, RefusesWhatTheTablesDoNot) {
    std::string no_openclaw = R"({"codex":)" + kTool + R"(,"claude":)" + kTool + R"(,"cursor":)" + kTool + "}";
    // Everything a tool needs except hooksEnabled. It is used for kiro, a tool that may be left
    // out altogether, to show that once a tool is present its own required keys must be there.
    std::string no_hooks_enabled = R"({"enabled":true,"skillsPath":"/s","agentsPath":"/a","rulesPath":"/r"})";
    struct Case {
        std::string text;
        // Only a part of the message, found anywhere in it. The first row alone pins a position:
        // in `{}` the missing key is reported at the closing brace, column 2.
        std::string error;
    } cases[] = {
        // Of several missing required keys the first in key order is named.
        {"{}", "missing field `sharedRoot` at line 1 column 2"},
        {R"({"sharedRoot":"/lib"})", "missing field `tools`"},
        {R"({"SharedRoot":"/lib","tools":)" + tools_json() + "}", "missing field `sharedRoot`"},
        {doc("", no_openclaw), "missing field `openclaw`"},
        {doc("", tools_json(R"(,"kiro":)" + no_hooks_enabled)), "missing field `hooksEnabled`"},
        {doc(R"(,"sources":[{"path":"/x"}])"), "missing field `label`"},
        {doc(R"(,"sources":[{"label":"x","path":null}])"), "invalid type: null, expected path string"},
        {doc(R"(,"editor":{})"), "missing field `kind`"},
        {doc(R"(,"mainWindow":{"width":800})"), "missing field `height`"},
        {doc(R"(,"paletteQuickSearchShortcuts":{"allResources":"A","skills":"S"})"), "missing field `commands`"},
        {doc(R"(,"sharedRoot":"/again")"), "duplicate field `sharedRoot`"},
        {doc(R"(,"colorScheme":null)"), "invalid type: null, expected "},
        {doc(R"(,"colorScheme":"Dark")"), "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
        {doc(R"(,"watcherEnabled":"yes")"), "invalid type: string \"yes\", expected a boolean"},
        {doc(R"(,"usageTracing":{"collectorPort":65536})"), "invalid value: integer `65536`, expected u16"},
        {doc(R"(,"usageTracing":{"collectorPort":-1})"), "invalid value: integer `-1`, expected u16"},
        {doc(R"(,"usageTracing":{"captureTools":["vim"]})"), "unknown variant `vim`"},
        {doc(R"(,"mainWindow":{"width":800.5,"height":600})"), "invalid type: floating point `800.5`, expected u32"},
        {R"("settings")", "invalid type: string \"settings\", expected struct Settings"},
        {doc(R"(,"tools2":{})") + " x", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_NE(read_error(c.text).find(c.error), std::string::npos) << read_error(c.text);
}

// Unknown keys are placed at three depths: beside sharedRoot, inside telemetry and inside a tool.
// None of them may stop the read, and none may come back when the settings are written.
TEST(SettingsDocument, UnknownKeysAreDroppedOnRewrite) {
    std::string extra_tool = R"({"enabled":true,"skillsPath":"/s","agentsPath":"/a","rulesPath":"/r",)"
                             R"("hooksEnabled":true,"legacy":[1,{"x":null}]})";
    auto r = json::from_text<Settings>(doc(R"(,"futureKey":{"nested":true},"telemetry":{"enabled":false,"id":7})",
                                           tools_json(R"(,"grok":)" + extra_tool)));
    ASSERT_TRUE(r) << r.error().text();
    std::string out = json::to_text(*r).value();
    // `"id"` is searched with its quotes, so that the same two letters inside a longer word do not
    // count as the dropped key.
    for (const char* gone : {"futureKey", "nested", "legacy", "\"id\""})
        EXPECT_EQ(out.find(gone), std::string::npos) << gone;
    EXPECT_FALSE(r->telemetry.enabled);
    // Reading the rewritten text again must give equal settings, which shows that only the unknown
    // keys were lost and not a known neighbour such as telemetry's enabled.
    EXPECT_EQ(json::from_text<Settings>(out).value(), *r);
}

// A missing file is a success and not an error, and loading must not create the settings folder as
// a side effect. This needs a home in which nothing has been saved yet.
TEST(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
    auto s = Settings::load();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, Settings::defaults());
    EXPECT_FALSE(fs::exists(home() / ".velmont-deck"));
}

TEST(SettingsFile, SaveWritesPrivatePrettyDocumentThatLoadsBack) {
    Settings s = Settings::defaults();
    // The id is left empty and the path unexpanded on purpose: both must survive the save and load
    // as they are, since ids and full paths are worked out only when sources are resolved.
    s.sources.push_back({"", "Team", "~/team"});
    s.main_window = MainWindowState{1200, 800, 10, -5};
    ASSERT_TRUE(s.save());

    fs::path dir = home() / ".velmont-deck";
    fs::path file = Settings::config_path();
    EXPECT_EQ(file, dir / "config.json");
    std::string text = vdeck_test::read_file(file);
    // The file holds exactly what the pretty writer gives, without a line feed at the end, which
    // the check for a final `}` states once more.
    EXPECT_EQ(text, json::write(json::to_value(s), json::Style::Pretty).value());
    EXPECT_TRUE(text.starts_with("{\n  \"sources\": [\n    {\n      \"id\": \"\","));
    EXPECT_EQ(text.back(), '}');
    // One entry in the folder means that the save left no temporary file beside config.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // Folder and file are open to their owner only, and the document includes the collector token.
    // The comparison is exact, so wider or narrower permissions both fail.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(Settings::load().value(), s);
}

// Loads come one after another with every command: each still sees a file
// rewritten since the last, and "~/" paths follow the home folder.
TEST(SettingsFile, EachLoadFollowsTheFileAndTheHome) {
    Settings first = Settings::defaults();
    first.watcher_enabled = false;
    ASSERT_TRUE(first.save());
    EXPECT_EQ(Settings::load().value(), first);
    Settings second = first;
    // Only one flag changes between two saves that can follow each other very closely, so a load
    // that handed back an earlier result would be caught here.
    second.watcher_enabled = true;
    ASSERT_TRUE(second.save());
    EXPECT_EQ(Settings::load().value(), second);

    // The same text read under two homes: the tools' default files differ.
    const fs::path file = home() / "shared-config.json";
    // The text names only the four required tools. The default paths of the others are filled in
    // while reading, and these depend on the home folder.
    vdeck_test::write_file(file, doc());
    const Settings here = Settings::load_from(file).value();
    EXPECT_EQ(here, json::from_text<Settings>(doc()).value());
    // From here on home() answers with another folder, while `file` was built earlier and still
    // points into the first one. The expected value below is parsed again, so it uses the new home
    // as well.
    vdeck_test::TempHome elsewhere;
    const Settings there = Settings::load_from(file).value();
    EXPECT_EQ(there, json::from_text<Settings>(doc()).value());
    // Without this line the two equalities above would also hold if the change of home had no
    // effect at all.
    EXPECT_NE(there, here);
}

TEST(SettingsFile, LoadAndSaveFailures) {
    fs::path dir = home() / "conf";
    vdeck_test::write_file(dir / "empty.json", "");
    // The byte stands in an ordinary literal between two raw ones, because raw strings do not read
    // escapes. A lone 0xE9 followed by a quote is not valid UTF-8.
    vdeck_test::write_file(dir / "latin1.json", doc(R"(,"editor":{"kind":"caf)" "\xE9" R"("})"));
    vdeck_test::write_file(dir / "broken.json", "{\n  \"sharedRoot\": 1\n}");
    fs::create_directories(dir / "folder.json");

    // An empty file is not treated like a missing one: it is a parse failure and does not fall
    // back to the defaults.
    auto empty = Settings::load_from(dir / "empty.json");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), CoreError::Kind::SettingsParse);
    EXPECT_EQ(empty.error().message(), "failed to parse settings: EOF while parsing a value at line 1 column 0");

    auto broken = Settings::load_from(dir / "broken.json");
    ASSERT_FALSE(broken);
    // The position counts from one within the second line: two spaces, twelve characters for the
    // quoted key, a colon and a space put the number at column 17.
    EXPECT_EQ(broken.error().message(),
              "failed to parse settings: invalid type: integer `1`, expected path string at line 2 column 17");

    // Bytes that are not UTF-8 and folders are read failures, not parse failures.
    for (const char* name : {"latin1.json", "folder.json"}) {
        auto r = Settings::load_from(dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Io) << name;
    }

    // A path that is not UTF-8 cannot be written, and nothing is touched.
    Settings bad = Settings::defaults();
    // The byte 0xFF never occurs in UTF-8, so this path has no form as JSON text.
    bad.shared_root = "/lib/\xFF";
    auto unwritable = bad.save_to(dir / "new" / "config.json");
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind(), CoreError::Kind::Json);
    EXPECT_EQ(unwritable.error().message(), "path contains invalid UTF-8 characters");
    // The text has to be produced before the folder is created. In the other order a failed save
    // would leave an empty `new` folder behind.
    EXPECT_FALSE(fs::exists(dir / "new"));

    // A parent that is a file: Io, and the temporary sibling is never made.
    auto blocked = Settings::defaults().save_to(dir / "empty.json" / "config.json");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), CoreError::Kind::Io);
}

TEST(SettingsFile, SaveReplacesTheFileAndLeavesItsNeighbours) {
    fs::path file = home() / "elsewhere" / "prefs";
    // A file named as older versions named their temporary is not ours.
    vdeck_test::write_file(home() / "elsewhere" / "prefs.json.tmp", "stale");
    // The first save creates the file and the second has to replace it, so both ways of writing
    // are covered.
    ASSERT_TRUE(Settings::defaults().save_to(file));
    Settings changed = Settings::defaults();
    changed.paste_into_focused = true;
    ASSERT_TRUE(changed.save_to(file));
    EXPECT_EQ(Settings::load_from(file).value(), changed);
    EXPECT_EQ(vdeck_test::read_file(home() / "elsewhere" / "prefs.json.tmp"), "stale");
    // Two entries, the settings file and the stale neighbour, show that neither save left anything
    // of its own behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home() / "elsewhere"), fs::directory_iterator()), 2);
}

// ASCII letters and digits are kept in lower case, each run of other bytes becomes one hyphen, and
// hyphens at the ends are dropped. In "Café Notes" the accented letter and the space form one run,
// giving `caf-notes`. A label with nothing left becomes `source`.
TEST(SettingsSources, SlugTable) {
    struct Case {
        const char* label;
        const char* slug;
    } cases[] = {
        {"My Skills", "my-skills"}, {"--A__b--", "a-b"},     {"  --A__b--  ", "a-b"}, {"Caf\xC3\xA9 Notes", "caf-notes"},
        {"", "source"},            {"\xC3\xA9\xC3\xA8", "source"}, {"!!!", "source"},    {"v2 Lib", "v2-lib"},
        {"TEAM!", "team"},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify(c.label), c.slug) << c.label;
}

TEST(SettingsSources, ResolutionDerivesUniqueIdsAndExpandsPaths) {
    auto ids = [](std::vector<std::string> labels) {
        Settings s = Settings::defaults();
        // Each source carries the same stored id, which must not appear in the result: ids come
        // from the labels alone.
        for (auto& l : labels) s.sources.push_back({"stored", l, "/x"});
        std::vector<std::string> out;
        for (const auto& r : s.resolve_sources()) out.push_back(r.id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids({"Team", "team", "TEAM!"}), (V{"team", "team-2", "team-3"}));
    // A suffixed id is taken too, so the third source still gets an id of its own.
    EXPECT_EQ(ids({"a", "a-2", "a"}), (V{"a", "a-2", "a-3"}));
    // The second source takes `a-2`, which is also the slug of the third. The third then adds a
    // suffix to its own slug and becomes `a-2-2`, not `a-3`.
    EXPECT_EQ(ids({"a", "a", "a-2"}), (V{"a", "a-2", "a-2-2"}));
    EXPECT_EQ(ids({"", "\xC3\xA9"}), (V{"source", "source-2"}));
    EXPECT_EQ(ids({"Docs"}), (V{"docs"}));

    Settings s = Settings::defaults();
    s.shared_root = "~/lib";
    // With no sources listed, the shared root stands in as a single source with a fixed id and
    // label, and its "~/" is expanded.
    auto fallback = s.resolve_sources();
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0], (SourceConfig{"default", "Default", home() / "lib"}));

    s.sources = {{"", "Mine", "~/mine"}, {"", "Abs", "/opt/lib"}};
    auto resolved = s.resolve_sources();
    EXPECT_EQ(resolved[0].path, home() / "mine");
    EXPECT_EQ(resolved[1].path, "/opt/lib");
    // The label stays as the user wrote it; only the id takes the slug form.
    EXPECT_EQ(resolved[0].label, "Mine");
}

TEST(SettingsSources, PortableReferenceAndPresence) {
    struct Case {
        fs::path path;
        std::string rel_home;
        std::string folder;
    } cases[] = {
        {home() / "lib/team", "~/lib/team", "team"},
        {home() / "lib/team/", "~/lib/team", "team"},
        {"/opt/lib/.", "/opt/lib/.", "lib"},
        {"/", "/", ""},
        {"/opt/lib/..", "/opt/lib/..", ""},
    };
    // Under the home folder a path is written with "~" and loses its trailing slash, while a path
    // outside keeps its spelling, even a final "/.". The folder is the last real name: "." is
    // skipped, so `/opt/lib/.` gives `lib`, but "/" and a final ".." give an empty one.
    for (const auto& c : cases) {
        SourceRef r = SourceConfig{"", "x", c.path}.portable_ref();
        EXPECT_EQ(r.rel_home, c.rel_home) << c.path;
        EXPECT_EQ(r.folder, c.folder) << c.path;
    }

    std::vector<SourceConfig> sources{{"team", "Team", home() / "lib/team"}};
    // Either half of a reference is enough: here the path matches and the folder does not, and on
    // the next line it is the other way round. The comparison is by exact case, and a match with
    // the label `Team` does not count.
    EXPECT_TRUE(source_present(sources, SourceRef{"~/lib/team", "other"}));
    EXPECT_TRUE(source_present(sources, SourceRef{"~/elsewhere/team", "team"}));
    EXPECT_FALSE(source_present(sources, SourceRef{"~/lib/Team", "Team"}));
    EXPECT_FALSE(source_present({}, SourceRef{"~/lib/team", "team"}));
}

TEST(SettingsSources, ResolvedFilePaths) {
    Settings s = Settings::defaults();
    EXPECT_EQ(s.resolved_suites_path(), home() / ".velmont-suites.json");
    // Unlike the other two files, this one has no default place, so an unset value stays empty.
    EXPECT_FALSE(s.resolved_cli_tools_path());
    EXPECT_EQ(s.resolved_favorites_path(), home() / ".velmont-deck/skills-favorites.json");

    s.suites_path = "~/my/suites.json";
    s.cli_tools_path = "/etc/tools.json";
    s.skills.favorites_path = "~/stars.json";
    EXPECT_EQ(s.resolved_suites_path(), home() / "my/suites.json");
    EXPECT_EQ(s.resolved_cli_tools_path(), fs::path("/etc/tools.json"));
    EXPECT_EQ(s.resolved_favorites_path(), home() / "stars.json");
}

TEST(SettingsMigrations, EachRunsOnceAndMovesOnlyTheOldDefault) {
    struct Case {
        const char* name;
        bool (Settings::*migrate)();
        bool Settings::*flag;
        // Empty means that the old default was no path at all, as for kiro, whose migration fills
        // in a value instead of moving one.
        std::optional<fs::path> old_value;
        std::optional<fs::path> new_value;
    };
    // The old codex and antigravity paths are spelt with a doubled slash, a "./" or a trailing
    // "/.", so a plain comparison of text would miss them. The migrations must recognise the same
    // place however it is written.
    Case cases[] = {
        {"codex", &Settings::migrate_codex_agents_path, &Settings::codex_agents_path_migrated,
         home().string() + "//.agents/agents/", home() / ".codex/agents"},
        {"antigravity", &Settings::migrate_antigravity_skills_path, &Settings::antigravity_skills_path_migrated,
         home() / "./.gemini/skills/.", home() / ".gemini/config/skills"},
        {"kiro", &Settings::migrate_kiro_rules_agents_md, &Settings::kiro_rules_agents_md_migrated,
         std::nullopt, home() / ".kiro/steering/AGENTS.md"},
    };
    auto get = [](const std::string& name, Settings& s) -> std::optional<fs::path> {
        if (name == "codex") return s.tools.codex.agents_path;
        if (name == "antigravity") return s.tools.antigravity.skills_path;
        return s.tools.kiro.instructions_path;
    };
    // A value is required for codex and antigravity, whose fields are plain paths and are set
    // through `*v`. Only the kiro field can be emptied.
    auto set = [](const std::string& name, Settings& s, std::optional<fs::path> v) {
        if (name == "codex") s.tools.codex.agents_path = *v;
        else if (name == "antigravity") s.tools.antigravity.skills_path = *v;
        else s.tools.kiro.instructions_path = v;
    };
    for (const auto& c : cases) {
        // The settings come from a document without the migration flags, so all of them start
        // false. Settings::defaults() would have them set, and no migration would run.
        Settings s = json::from_text<Settings>(doc()).value();
        set(c.name, s, c.old_value);
        EXPECT_TRUE((s.*c.migrate)()) << c.name;
        EXPECT_TRUE(s.*c.flag) << c.name;
        EXPECT_EQ(get(c.name, s), c.new_value) << c.name;
        // The second call changes nothing, even if the old value comes back.
        set(c.name, s, c.old_value);
        // The flag decides this and not the value: a user who goes back to the old path after the
        // migration keeps it.
        EXPECT_FALSE((s.*c.migrate)()) << c.name;
        EXPECT_EQ(get(c.name, s), c.old_value) << c.name;

        // Any other value stays, yet the migration counts as run.
        Settings other = json::from_text<Settings>(doc()).value();
        set(c.name, other, fs::path("/custom/place"));
        // The result is true although the path did not move, because the flag itself has changed.
        EXPECT_TRUE((other.*c.migrate)()) << c.name;
        EXPECT_TRUE(other.*c.flag) << c.name;
        EXPECT_EQ(get(c.name, other), fs::path("/custom/place")) << c.name;
    }
    // A fresh installation has nothing to migrate.
    Settings fresh = Settings::defaults();
    // The chain stops at the first true, so it can be false only if all three migrations were
    // called and each reported nothing to do.
    EXPECT_FALSE(fresh.migrate_codex_agents_path() || fresh.migrate_antigravity_skills_path() ||
                 fresh.migrate_kiro_rules_agents_md());
}
