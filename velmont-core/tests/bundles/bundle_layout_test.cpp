/*
 * Lays bundles out in a staging folder for each harness and checks both the files written and the
 * manifest returned. The fixture scans the library, builds the suite, resolves its references and
 * calls write_layout with a probe that says which command-line tools are installed. Files go to
 * the staging folder, while the manifest and the hook commands name the final root, so the tests
 * look at both places. What cannot be carried must appear as a skip with its reason and leave the
 * rest of the bundle intact.
 */
#include "bundles/bundle_layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bundle_fixture.hpp"
#include "json/write.hpp"

using namespace velmont_core;
using bundle::Harness;
using vdeck_test::home;
using vdeck_test::read_file;
namespace fs = std::filesystem;

namespace {

// The manifest names paths under the final root, which does not exist in the tests, so the staging
// folder is kept beside it for looking at the files.
struct Laid {
    CoreResult<bundle::BundleManifest> manifest;
    fs::path staging;
};

class BundleLayout : public testing::Test {
protected:
    BundleLayout() : items(vdeck_test::bundle_library()), suite(vdeck_test::bundle_suite(items)) {}

    // The staging folder is named after the harness and is not emptied, so a second call for the
    // same harness in one test would write over the first.
    Laid lay_out(Harness h, const SuiteDefinition& s) {
        const fs::path staging = home() / "staging" / std::string(wire_name(h));
        fs::create_directories(staging);
        // The resolved references point into items, so items must not change until write_layout
        // has returned.
        const auto caps = agent_version::resolve_caps(s, items);
        // Records each id it is asked for, in order, and reports gh alone as installed, so the
        // manifest shows both answers.
        bundle_layout::IsInstalled probe = [this](std::string_view id) {
            probed.emplace_back(id);
            return id == "gh";
        };
        auto m = bundle_layout::write_layout({staging, "/bundles/dev/v1/" + std::string(wire_name(h)), s, "v1", caps,
                                              probe, h});
        return {std::move(m), staging};
    }

    // Keeps the order of the manifest, so comparing the lists checks that order too.
    static std::vector<std::string> skipped(const bundle::BundleManifest& m) {
        std::vector<std::string> out;
        for (const auto& s : m.skipped) out.push_back(s.capability + ": " + s.reason);
        return out;
    }

    // Declared before suite on purpose: members are built in this order, and the suite is made
    // from the items.
    std::vector<CapabilityItem> items;
    SuiteDefinition suite;
    std::vector<std::string> probed;
};

// Shared by Codex and Grok, which get skills and instructions but no plugin. Even the hook that
// targets codex is skipped, because the lack of hook support comes first.
const std::vector<std::string> prompt_skips{
    "agent:reviewer.md: prompt mount has no agent support",
    "command:deploy.md: prompt mount has no command support",
    "hook:codex-only: prompt mount has no hook support",
    "hook:fmt: prompt mount has no hook support",
    "mcp:db-again: name collision",
    "skill:absent: not found",
    "skill:pdf: link leads outside the capability: outside.txt",
    "skill:zz/pdf: name collision",
};

// The agent's text loses its trailing blanks but keeps the two leading ones. Rules follow in id
// order, each under its marker and without front matter, so the rule with no body leaves the
// marker alone.
const std::string instructions =
    "  Be brief.\n\n<!-- rule:only-front.md -->\n\n<!-- rule:style.md -->\nUse tabs.\n";

TEST_F(BundleLayout, EachHarnessGetsItsShape) {
    struct Case {
        Harness harness;
        std::vector<std::string> files;
        std::vector<std::string> skips;
        std::string plugin_json;  // empty: none
        std::string hooks_json;   // empty: none
    };
    const std::string plugin_json =
        "{\n  \"description\": \"For the tests\",\n  \"name\": \"vdeck-my-suite\",\n  \"version\": \"v1\"\n}\n";
    const std::vector<std::string> plugin_files{
        "instructions.md", "plugin/agents/reviewer.md", "plugin/commands/deploy.md", "plugin/hooks/fmt/fmt.sh",
        "plugin/hooks/fmt/hook.json", "plugin/hooks/hooks.json", "plugin/skills/pdf/SKILL.md",
        "plugin/skills/pdf/run-link.sh", "plugin/skills/pdf/scripts/run.sh"};
    // Adds the one path that differs between Cursor and Claude. The sort decides where it ends up:
    // a dot comes before letters, so the folder moves ahead of plugin/agents, as in the sorted
    // list from tree.
    auto with_plugin_folder = [&](const char* folder) {
        std::vector<std::string> files = plugin_files;
        files.insert(files.begin() + 6, std::string("plugin/") + folder + "/plugin.json");
        std::sort(files.begin(), files.end());
        return files;
    };
    // The hook's HOOK_DIR has become the final folder in single quotes, with the rest of the
    // command left outside them. A staging path here would point nowhere once the bundle is in
    // place.
    const std::string cmd = "'/bundles/dev/v1/{h}/plugin/hooks/fmt'/fmt.sh";
    auto with_h = [](std::string s, const char* h) {
        // Searches from the start after each replacement; this ends because no harness name
        // contains the mark itself.
        for (auto at = s.find("{h}"); at != std::string::npos; at = s.find("{h}")) s.replace(at, 3, h);
        return s;
    };
    // For Cursor the fmt hook is carried in part: its Notification event is skipped with a reason
    // while PreToolUse reaches hooks.json. Claude takes both events, so its list has no line for
    // fmt.
    const std::vector<Case> cases{
        {Harness::Cursor, with_plugin_folder(".cursor-plugin"),
         {"hook:codex-only: hook does not target cursor", "hook:fmt: Notification is not supported by Cursor; entry skipped.",
          "mcp:db-again: name collision", "skill:absent: not found",
          "skill:pdf: link leads outside the capability: outside.txt", "skill:zz/pdf: name collision"},
         plugin_json,
         with_h("{\n  \"hooks\": {\n    \"preToolUse\": [\n      {\n        \"command\": \"" + cmd + "\",\n"
                "        \"matcher\": \"Write\",\n        \"timeout\": 30\n      }\n    ]\n  },\n  \"version\": 1\n}\n", "cursor")},
        {Harness::Claude, with_plugin_folder(".claude-plugin"),
         {"hook:codex-only: hook does not target claude", "mcp:db-again: name collision", "skill:absent: not found",
          "skill:pdf: link leads outside the capability: outside.txt", "skill:zz/pdf: name collision"},
         plugin_json, ""},
        {Harness::Codex, {"instructions.md", "skills/pdf/SKILL.md", "skills/pdf/run-link.sh", "skills/pdf/scripts/run.sh"},
         prompt_skips, "", ""},
        {Harness::Grok, {"instructions.md", "skills/pdf/SKILL.md", "skills/pdf/run-link.sh", "skills/pdf/scripts/run.sh"},
         prompt_skips, "", ""},
    };
    for (const Case& c : cases) {
        const std::string h(wire_name(c.harness));
        Laid laid = lay_out(c.harness, suite);
        ASSERT_TRUE(laid.manifest) << h << ": " << laid.manifest.error().message();
        const bundle::BundleManifest& m = *laid.manifest;
        // The linked tools folder, the Finder files and the file outside are missing from each
        // list. Only the last is reported as a skip.
        EXPECT_EQ(vdeck_test::tree(laid.staging), c.files) << h;
        EXPECT_EQ(skipped(m), c.skips) << h;
        const fs::path root = "/bundles/dev/v1/" + h;
        EXPECT_EQ(m.root, root);
        const bool plugin = !c.plugin_json.empty();
        EXPECT_EQ(m.plugin_dir, plugin ? std::optional<fs::path>(root / "plugin") : std::nullopt) << h;
        ASSERT_EQ(m.skills.size(), 1u) << h;
        EXPECT_EQ(m.skills[0].name, "pdf");
        // One skill named pdf is left; the path says it is the final one, inside the plugin where
        // there is a plugin.
        EXPECT_EQ(m.skills[0].path, root / (plugin ? "plugin/skills/pdf" : "skills/pdf"));
        // The db server kept is the http one, so on a name collision the first in id order wins.
        // The env list of fs holds names alone and is written as envNames.
        EXPECT_EQ(*json::write(json::to_value(m.mcp_servers)),
                  R"([{"name":"db","transport":"http","url":"https://db.example/mcp"},)"
                  R"({"name":"fs","transport":"stdio","command":"npx","args":["-y","fs"],"envNames":["TOKEN"]}])");
        // The suite asks for gh twice, and the manifest lists it once, in the order of first
        // mention.
        EXPECT_EQ(*json::write(json::to_value(m.required_clis)), R"([{"id":"gh","installed":true},{"id":"jq","installed":false}])");
        EXPECT_EQ(m.instructions_file, root / "instructions.md");
        EXPECT_EQ(read_file(laid.staging / "instructions.md"), instructions) << h;
        if (plugin) {
            const char* folder = c.harness == Harness::Claude ? ".claude-plugin" : ".cursor-plugin";
            EXPECT_EQ(read_file(laid.staging / "plugin" / folder / "plugin.json"), c.plugin_json) << h;
            // The link inside the skill is carried as a plain file with the content of its target.
            EXPECT_EQ(read_file(laid.staging / "plugin/skills/pdf/run-link.sh"), "#!/bin/sh\necho run\n");
            EXPECT_FALSE(fs::is_symlink(laid.staging / "plugin/skills/pdf/run-link.sh"));
            struct stat st {};
            ASSERT_EQ(::stat((laid.staging / "plugin/hooks/fmt/fmt.sh").c_str(), &st), 0);
            // The script must stay executable, or the harness could not run the hook's command.
            EXPECT_EQ(st.st_mode & 0777, 0755u);
        }
        // An empty text means that no comparison is made here. Claude does get a hooks file, which
        // the next test checks.
        if (!c.hooks_json.empty()) {
            EXPECT_EQ(read_file(laid.staging / "plugin/hooks/hooks.json"), c.hooks_json) << h;
        }
    }
    // One question per tool in each of the four layouts: the repeated gh is dropped before the
    // probe is called, not after.
    EXPECT_EQ(probed, (std::vector<std::string>{"gh", "jq", "gh", "jq", "gh", "jq", "gh", "jq"}));
}

TEST_F(BundleLayout, ClaudeHooksHoldEveryEventOfTheHookAndNoVersion) {
    Laid laid = lay_out(Harness::Claude, suite);
    ASSERT_TRUE(laid.manifest);
    const std::string cmd = "'/bundles/dev/v1/claude/plugin/hooks/fmt'/fmt.sh";
    // Each event holds a list of groups with their own inner list of hooks, unlike the flat
    // entries for Cursor. The matcher stands on the group and appears only for PreToolUse, the
    // event that has one; the timeout of the hook is repeated for both.
    EXPECT_EQ(read_file(laid.staging / "plugin/hooks/hooks.json"),
              "{\n  \"hooks\": {\n    \"Notification\": [\n      {\n        \"hooks\": [\n          {\n"
              "            \"command\": \"" + cmd + "\",\n            \"timeout\": 30,\n            \"type\": \"command\"\n"
              "          }\n        ]\n      }\n    ],\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
              "            \"command\": \"" + cmd + "\",\n            \"timeout\": 30,\n            \"type\": \"command\"\n"
              "          }\n        ],\n        \"matcher\": \"Write\"\n      }\n    ]\n  }\n}\n");
}

TEST_F(BundleLayout, GeneratedFilesFollowTheSuite) {
    SuiteDefinition plain;
    plain.id = "p";
    // Nothing in this name can be used in a plugin name, so the fallback vdeck-source is expected.
    plain.name = "¿¿";
    plain.capabilities = {{"skill:pdf", std::nullopt}};
    // Instructions of white space alone count as none: no file is written and the manifest names
    // none.
    plain.agent = AgentSpec{std::nullopt, " \n\t ", {}};
    Laid laid = lay_out(Harness::Cursor, plain);
    ASSERT_TRUE(laid.manifest);
    EXPECT_EQ(read_file(laid.staging / "plugin/.cursor-plugin/plugin.json"),
              "{\n  \"name\": \"vdeck-source\",\n  \"version\": \"v1\"\n}\n");
    EXPECT_FALSE(fs::exists(laid.staging / "instructions.md"));
    EXPECT_FALSE(fs::exists(laid.staging / "plugin/hooks"));
    EXPECT_EQ(laid.manifest->instructions_file, std::nullopt);
    EXPECT_TRUE(laid.manifest->required_clis.empty());

    // An absent description leaves the key out of plugin.json, as seen above, but an empty one is
    // written as an empty text. Claude is used here so that the staging folder is a new one.
    plain.description = "";
    plain.agent.reset();
    Laid described = lay_out(Harness::Claude, plain);
    EXPECT_NE(read_file(described.staging / "plugin/.claude-plugin/plugin.json").find("\"description\": \"\""),
              std::string::npos);
}

// Every kind of link a skill folder can hold, each judged on its own: the
// skill is carried whatever they are.
TEST_F(BundleLayout, ASkillIsCarriedWhateverLinksItHolds) {
    const fs::path lib = home() / "linked";
    const fs::path skill = lib / "skills/tree";
    vdeck_test::write_file(skill / "SKILL.md", "---\nname: tree\ndescription: Links\n---\n");
    vdeck_test::write_file(skill / "notes/a.md", "note");
    struct Link {
        const char* name;
        fs::path text;
    };
    const Link links[] = {
        {"file-in", "notes/a.md"},        // copied as the file it leads to
        {"folder-in", "notes"},           // left out: the folder is there already
        {"self", "."},                    // a loop, left out
        {"up", ".."},                     // out of the skill
        {"gone", "missing.md"},           // nowhere
        {"out", home() / "outside.txt"},  // out of the skill
    };
    // The target exists, so the link is refused for where it leads and not because it is broken.
    vdeck_test::write_file(home() / "outside.txt", "not the skill's");
    for (const Link& l : links) fs::create_symlink(l.text, skill / l.name);
    // Replaces the fixture's items, so the layout below resolves against this library alone.
    items = scanner::scan_all({SourceConfig{"linked", "Linked", lib}}).items;
    SuiteDefinition only;
    only.id = "links";
    only.name = "Links";
    only.capabilities = {{"skill:tree", std::nullopt}};

    Laid laid = lay_out(Harness::Codex, only);
    ASSERT_TRUE(laid.manifest) << laid.manifest.error().message();
    // Of the six links only file-in leaves something behind. Following self would never end, and
    // following folder-in would copy the notes a second time.
    EXPECT_EQ(vdeck_test::tree(laid.staging),
              (std::vector<std::string>{"skills/tree/SKILL.md", "skills/tree/file-in", "skills/tree/notes/a.md"}));
    EXPECT_FALSE(fs::is_symlink(laid.staging / "skills/tree/file-in"));
    EXPECT_EQ(read_file(laid.staging / "skills/tree/file-in"), "note");
    ASSERT_EQ(laid.manifest->skills.size(), 1u);
    std::vector<std::string> skips = skipped(*laid.manifest);
    // Sorted because the order in which the links are met is not what is being checked.
    std::sort(skips.begin(), skips.end());
    // The two links left out, folder-in and self, give no skip, since nothing is lost with them. A
    // link to nothing gets the same reason as one that leads out.
    EXPECT_EQ(skips, (std::vector<std::string>{"skill:tree: link leads outside the capability: gone",
                                               "skill:tree: link leads outside the capability: out",
                                               "skill:tree: link leads outside the capability: up"}));
}

TEST_F(BundleLayout, ACapabilityThatCannotBeCarriedIsSkippedWithItsReason) {
    std::vector<CapabilityItem> broken = items;
    for (CapabilityItem& i : broken) {
        // Paths are changed after the scan, as if the files had gone between the scan and the
        // layout.
        if (i.id == "rule:style.md") i.source_path = home() / "gone.md";
        if (i.id == "agent:reviewer.md") {
            i.valid = false;
            // Several errors of one item end up in a single reason, joined by a semicolon.
            i.validation_errors = {"missing name", "missing description"};
        }
        if (i.id == "command:deploy.md") i.source_path = home() / "gone-command.md";
    }
    // lay_out resolves against this member, so the changed items have to be put there first.
    items = broken;
    Laid laid = lay_out(Harness::Cursor, suite);
    ASSERT_TRUE(laid.manifest);
    auto s = skipped(*laid.manifest);
    EXPECT_EQ(s[0], "agent:reviewer.md: missing name; missing description");
    EXPECT_EQ(s[1], "command:deploy.md: copy failed: No such file or directory");
    // A rule is read into the instructions, not copied as a file, so its failure is worded
    // differently from the command's. It is searched for because its place depends on the other
    // skips.
    EXPECT_NE(std::find(s.begin(), s.end(), "rule:style.md: unreadable: No such file or directory"), s.end());
    // The only command failed to copy, and no empty folder may remain for it.
    EXPECT_FALSE(fs::exists(laid.staging / "plugin/commands"));

    // Only a generated file that cannot be written fails the layout.
    fs::create_directories(home() / "staging/cursor2/plugin/.cursor-plugin/plugin.json");
    const auto caps = agent_version::resolve_caps(suite, items);
    // This call goes round lay_out because it needs a staging folder of its own, with the obstacle
    // already in it.
    bundle_layout::IsInstalled none = [](std::string_view) { return false; };
    EXPECT_FALSE(bundle_layout::write_layout({home() / "staging/cursor2", "/b", suite, "v1", caps, none, Harness::Cursor}));
}

}  // namespace
