/*
 * Loads hook manifests from real folders on disk and checks what is accepted, how refusals are
 * worded, and what follows from a loaded manifest: its targets, its hash and the validity marks on
 * a list of items. A helper writes the manifest below the test home and returns the folder, which
 * is what the loader takes. Refusals come in three kinds: a bare file error, a reading error with
 * the prefix `invalid hook.json:` and a place, and a broken rule in exact words.
 */
#include "library/hook_manifest.hpp"

#include <gtest/gtest.h>

#include "test_home.hpp"

namespace {

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

// All but the first refusal case use the folder `h`, so a new manifest has to replace the one left
// by the case before.
fs::path hook_folder(const std::string& name, const std::string& manifest) {
    fs::path dir = home() / "lib" / "hooks" / name;
    write_file(dir / "hook.json", manifest);
    return dir;
}

// It has no id on purpose: the id then comes from the folder, which lets a test choose it by
// folder name.
const char* const minimal = R"({"events": [{"name": "Stop"}], "command": "true"})";

TEST(HookManifest, LoadsAndFillsTheIdFromTheFolder) {
    auto m = hook_sync::load_manifest(hook_folder("my-hook", minimal));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->id, "my-hook");
    EXPECT_FALSE(m->name);
    ASSERT_EQ(m->events.size(), 1u);
    EXPECT_EQ(m->events[0].name, HookCanonicalEvent::Stop);

    // An empty id counts as a missing one rather than as a malformed name.
    auto empty_id = hook_sync::load_manifest(
        hook_folder("from-folder", R"({"id": "", "events": [{"name": "Stop"}], "command": "x"})"));
    ASSERT_TRUE(empty_id) << empty_id.error();
    EXPECT_EQ(empty_id->id, "from-folder");

    // `$schema` and the event's `extra` are ignored, null leaves an optional field empty, and the
    // timeout is the largest value 32 unsigned bits can hold.
    auto full = hook_sync::load_manifest(hook_folder("f", R"({
        "$schema": "ignored", "id": "lint", "name": "Lint", "description": null,
        "events": [{"name": "PreToolUse", "matcher": "Write", "extra": 1}, {"name": "PreToolUse"}],
        "command": "${HOOK_DIR}/run.sh", "timeout": 4294967295, "loopLimit": null, "targets": ["kiro"]})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->name, "Lint");
    EXPECT_EQ(full->events.size(), 2u);  // duplicates kept
    EXPECT_EQ(full->events[0].matcher, "Write");
    EXPECT_EQ(full->command, "${HOOK_DIR}/run.sh");
    EXPECT_EQ(full->timeout, 4294967295u);
    EXPECT_FALSE(full->loop_limit);
    // A list in the manifest replaces the default tools and is not added to them.
    EXPECT_EQ(full->effective_targets(), std::vector<ToolId>{ToolId::Kiro});
}

struct Refusal {
    const char* folder;
    const char* manifest;
    const char* message;  // exact text, or a prefix when `prefix_only`
    bool prefix_only = false;
};

TEST(HookManifest, RefusesWithTheFirstFailingRule) {
    // Rows with a prefix fail while the JSON is read; the others are read in full and then break a
    // rule. So a `loopLimit` of 0 reaches the rule about positive integers, while -1 already fails
    // as a value. A timeout of 30.0 is refused for being a float, and 4294967296 is one above the
    // 32-bit range. The blank command mixes spaces, a tab and U+3000, so blankness covers more
    // than ASCII spaces.
    const Refusal cases[] = {
        {"My_Hook", minimal, "hook id 'My_Hook' must be kebab-case"},
        {"h", R"({"id": "-a", "events": [{"name": "Stop"}], "command": "x"})", "hook id '-a' must be kebab-case"},
        {"h", R"({"id": "a-", "events": [{"name": "Stop"}], "command": "x"})", "hook id 'a-' must be kebab-case"},
        {"h", R"({"id": "A", "events": [{"name": "Stop"}], "command": "x"})", "hook id 'A' must be kebab-case"},
        {"h", R"({"id": "a.b", "events": [{"name": "Stop"}], "command": "x"})", "hook id 'a.b' must be kebab-case"},
        {"h", R"({"id": "ä", "events": [{"name": "Stop"}], "command": "x"})", "hook id 'ä' must be kebab-case"},
        // A bad id hides the empty event list.
        {"h", R"({"id": "a_b", "events": [], "command": "x"})", "hook id 'a_b' must be kebab-case"},
        {"h", R"({"events": [], "command": "x"})", "hook must declare at least one event"},
        {"h", R"({"events": [{"name": "Stop"}], "command": "  \t\u3000 "})", "hook command is required"},
        {"h", R"({"events": [{"name": "Stop"}], "command": "x", "loopLimit": 0})", "loopLimit must be a positive integer"},
        {"h", R"({"command": "x"})", "invalid hook.json: missing field `events`", true},
        {"h", R"({"events": [{"name": "Stop"}]})", "invalid hook.json: missing field `command`", true},
        {"h", R"({"events": [{"name": "Stop"}], "command": "x", "loopLimit": -1})", "invalid hook.json: invalid value", true},
        {"h", R"({"events": [{"name": "Stop"}], "command": "x", "timeout": 2.5})", "invalid hook.json: invalid type", true},
        {"h", R"({"events": [{"name": "Stop"}], "command": "x", "timeout": 30.0})", "invalid hook.json: invalid type", true},
        {"h", R"({"events": [{"name": "Stop"}], "command": "x", "timeout": 4294967296})", "invalid hook.json: invalid value", true},
        {"h", R"({"events": [{"name": "pretooluse"}], "command": "x"})", "invalid hook.json: unknown variant `pretooluse`", true},
        {"h", R"({"events": [{"name": "BeforeSubmit"}], "command": "x"})", "invalid hook.json: unknown variant", true},
        {"h", R"({"events": [{"name": "Stop"}], "command": "x", "targets": ["vim"]})", "invalid hook.json: unknown variant `vim`", true},
        {"h", R"({"events": [{"name": "Stop"}], "command": "x", "command": "y"})", "invalid hook.json: duplicate field `command`", true},
        {"h", R"({"events": [{"name": "Stop"}], "command": "x"} {})", "invalid hook.json: trailing characters", true},
        {"h", "{\"events\": [{\"name\": \"Stop\"}], \"command\": \"x\"} x", "invalid hook.json: trailing characters", true},
    };
    for (const auto& c : cases) {
        auto m = hook_sync::load_manifest(hook_folder(c.folder, c.manifest));
        ASSERT_FALSE(m) << c.manifest;
        if (c.prefix_only) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            EXPECT_EQ(m.error().rfind(c.message, 0), 0u) << m.error();
            // The place is required but not its numbers, which leaves the exact columns to the
            // JSON tests.
            EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
        } else {
            EXPECT_EQ(m.error(), c.message) << c.manifest;
        }
    }
}

TEST(HookManifest, AcceptsTheKebabEdges) {
    // A doubled hyphen inside the id and a leading digit are allowed; only a hyphen at either end
    // is refused, as the cases above show.
    for (const char* id : {"a--b", "0", "a1-b2"}) {
        auto m = hook_sync::load_manifest(
            hook_folder("h", std::string(R"({"events": [{"name": "Stop"}], "command": "x", "id": ")") + id + "\"}"));
        // The streamed text is evaluated only when the check fails, so the error is not asked of a
        // successful result.
        EXPECT_TRUE(m) << id << ": " << m.error();
    }
}

TEST(HookManifest, ReadFailuresCarryTheFileErrorAlone) {
    // The folder exists and only `hook.json` is absent. The message comes without the `invalid
    // hook.json:` prefix, since nothing was read.
    fs::path dir = home() / "lib" / "hooks" / "gone";
    fs::create_directories(dir);
    auto m = hook_sync::load_manifest(dir);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "No such file or directory (os error 2)");

    // The byte 0xFF stands inside otherwise well-formed JSON, yet the answer is a file error
    // without a place rather than a syntax error.
    auto bad_utf8 = hook_sync::load_manifest(hook_folder("bin", "{\"command\": \"\xff\"}"));
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error(), "stream did not contain valid UTF-8");
}

TEST(HookManifest, EffectiveTargets) {
    HookManifest m;
    // With no targets set, four tools are returned in a fixed order. An empty list is a choice of
    // its own and yields none, and a repeated tool is not merged.
    EXPECT_EQ(m.effective_targets(), (std::vector<ToolId>{ToolId::Cursor, ToolId::Claude, ToolId::Codex, ToolId::Grok}));
    m.targets = std::vector<ToolId>{};
    EXPECT_TRUE(m.effective_targets().empty());
    m.targets = std::vector<ToolId>{ToolId::Grok, ToolId::Grok};
    EXPECT_EQ(m.effective_targets(), (std::vector<ToolId>{ToolId::Grok, ToolId::Grok}));
}

TEST(HookManifest, HashIsTakenOverTheCanonicalCompactForm) {
    // The spacing and the command placed before the events do not reach the hash, which is taken
    // from the loaded manifest with the id `x` filled in from the folder. The digests are fixed,
    // so a change to key order, to the written nulls or to escaping would show here.
    auto x = hook_sync::load_manifest(hook_folder("x", R"({ "command" : "true",
        "events" : [ { "name" : "Stop" } ] })"));
    ASSERT_TRUE(x) << x.error();
    // sha256 of {"id":"x","name":null,...,"targets":null}
    EXPECT_EQ(hook_sync::manifest_hash(*x), "43220f13a061bca7307b6262a1023a93412ae68350fb4cfb2dd4f39c15655252");

    // Escapes: quote, control characters, tab; "/" and U+007F written as they are.
    auto q = hook_sync::load_manifest(hook_folder("q", R"({"targets": ["kiro", "codex"], "loopLimit": 3,
        "timeout": 5, "command": "run", "events": [{"matcher": "", "name": "PreToolUse"}],
        "description": "a\/b\u0001\tc\u007fé", "name": "N \"1\"", "id": "q"})"));
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(hook_sync::manifest_hash(*q), "d2a194e2d3b4414bc31ea4e83e347056fcf2137182e6d1360e703101f50b7969");

    HookManifest no_matcher = *q;
    // An empty matcher and no matcher are different content, so they must not share a hash.
    no_matcher.events[0].matcher.reset();
    EXPECT_NE(hook_sync::manifest_hash(no_matcher), hook_sync::manifest_hash(*q));
}

CapabilityItem hook_item(const std::string& id, const fs::path& folder) {
    CapabilityItem item;
    item.id = id;
    item.kind = CapabilityKind::Hook;
    item.name = folder.filename().string();
    item.source_path = folder;
    // Starts out valid, so a false value later can only come from the annotation.
    item.valid = true;
    return item;
}

TEST(HookManifest, LoadManifestsAndAnnotateValidation) {
    fs::path first = hook_folder("one", R"({"id": "same", "name": "First", "events": [{"name": "Stop"}], "command": "x"})");
    fs::path second = hook_folder("two", R"({"id": "same", "name": "Second", "events": [{"name": "Stop"}], "command": "x"})");
    fs::path broken = hook_folder("broken", "{");
    CapabilityItem not_a_hook = hook_item("skill:one", first);
    not_a_hook.kind = CapabilityKind::Skill;

    // Two hooks share an id, a skill points at a good hook folder, and one manifest is cut short.
    // Only one entry comes out: the later of the two hooks wins, and the skill and the broken hook
    // are left out without failing the call.
    std::vector<CapabilityItem> items{hook_item("hook:same", first), not_a_hook, hook_item("hook:same", second),
                                      hook_item("hook:broken", broken)};
    auto manifests = hook_sync::load_manifests(items);
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifests.at("hook:same").name, "Second");

    fs::remove(first / "hook.json");  // gone since the walk
    // The folders are read again here, so the first item turns invalid although it loaded a moment
    // ago. The skill points at the same folder and keeps its mark.
    hook_sync::annotate_validation(items);
    EXPECT_FALSE(items[0].valid);
    EXPECT_EQ(items[0].validation_errors, std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_TRUE(items[1].valid);  // other kinds untouched
    EXPECT_TRUE(items[2].valid);
    EXPECT_TRUE(items[2].validation_errors.empty());
    EXPECT_FALSE(items[3].valid);
    ASSERT_EQ(items[3].validation_errors.size(), 1u);
    // Only the beginning is compared, because the place in the file follows it.
    EXPECT_EQ(items[3].validation_errors[0].rfind("invalid hook.json: EOF while parsing an object", 0), 0u)
        << items[3].validation_errors[0];
}

}  // namespace
