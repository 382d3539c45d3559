// The suite commands through deck-ipc on a fixture home: a small library,
// Codex and Cursor as the tools suites are applied to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "suites/suite_binding_store.hpp"
#include "suites/suite_store.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
namespace fs = std::filesystem;

// One call's output: the events it caused, by name (with the suite-change
// kind), then its answer.
struct Reply {
    // In the order they were sent, for example "sources-changed" followed by "suite-store-changed
    // base-changed null".
    std::vector<std::string> events;
    json::Value ok;             // null unless it succeeded
    std::string error;          // "code: message", empty on success
};

// Each call runs in a process of its own, so state passes from one to the next only through files
// under the home. That lets a test remove a link or overwrite a store between two calls and see
// how the next one copes.
class SuiteCommands : public testing::Test {
protected:
    // The checks here are EXPECT, as the ASSERT macros return from the function and cannot be used
    // in a constructor.
    SuiteCommands() {
        Settings s = Settings::defaults();
        s.usage_tracing.enabled = false;
        EXPECT_TRUE(s.save());
        const fs::path lib = home() / ".velmont";
        for (const char* skill : {"pdf", "docs", "extra"}) write_file(lib / "skills" / skill / "SKILL.md", skill);
        // The line after the front matter is what a test later looks for in the tool's AGENTS.md.
        write_file(lib / "rules/style.md", "---\nglobs: x\n---\n\nUse tabs.\n");
        // The hook targets Codex alone. Its script is never created, since the tests look only for
        // the command's text in hooks.json and do not run it.
        write_file(lib / "hooks/fmt/hook.json",
                   R"({"id": "fmt", "command": "${HOOK_DIR}/fmt.sh", "events": [{"name": "Stop"}], "targets": ["codex"]})");
    }

    // Runs one call in a deck-ipc of its own.
    Reply call(const std::string& cmd, const std::string& args = "{}") {
        // Both strings are pasted in unescaped, so args must be valid JSON by itself, for example
        // {"id":"x"}.
        auto run = run_deck_ipc(R"({"cmd":")" + cmd + R"(","args":)" + args + "}\n");
        // A command that fails still exits with 0; its failure is in the answer line.
        EXPECT_EQ(run.status, 0);
        Reply r;
        for (const std::string& line : run.lines) {
            // A line is an event, a success or a failure, told apart by the key it holds. One that
            // does not parse fails the test but does not stop the reading.
            auto v = json::parse(line);
            if (!v) {
                ADD_FAILURE() << line;
                continue;
            }
            if (const json::Value* e = v->find("event")) {
                std::string name = e->as_string();
                const json::Value* payload = v->find("payload");
                // The kind is added to the name, so a changed suite reads "suite-store-changed
                // updated". A null suiteId, sent when the base mark is cleared, adds " null" after
                // it.
                if (name == "suite-store-changed") {
                    const json::Value* id = payload->find("suiteId");
                    name += " " + payload->find("kind")->as_string() + (id->is_null() ? " null" : "");
                }
                r.events.push_back(name);
            } else if (const json::Value* ok = v->find("ok")) {
                r.ok = *ok;
            } else if (const json::Value* err = v->find("err")) {
                // Arguments that cannot be read are answered with a plain string, failures of the
                // command itself with an object of code and message. The latter become one string
                // such as "suite_not_found: Suite no longer exists".
                r.error = err->is_string() ? err->as_string()
                                           : err->find("code")->as_string() + ": " + err->find("message")->as_string();
            }
        }
        return r;
    }

    std::string create(const std::string& name, const std::string& caps) {
        // caps is a JSON array as text, for example ["skill:pdf"]. The name is not escaped either,
        // so it must hold no quotes.
        Reply r = call("cmd_create_suite", R"({"input":{"name":")" + name + R"(","capabilities":)" + caps + "}}");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.events, std::vector<std::string>{"suite-store-changed created"});
        // Empty when the creation failed, so that the test can go on to its own checks instead of
        // reading an id from null.
        return r.ok.is_object() ? r.ok.find("id")->as_string() : "";
    }

    Reply apply(const std::string& tool, const std::string& suite_id, const std::string& preserve = "") {
        // preserve is the JSON text true or false; when empty, the key is left out altogether,
        // which is a case of its own for the command.
        return call("cmd_apply_suite", R"({"input":{"toolId":")" + tool + R"(","suiteId":")" + suite_id + "\"" +
                                           (preserve.empty() ? "" : ",\"preserveManual\":" + preserve) + "}}");
    }

    // Claude takes managed copies, the others links.
    static bool linked(const std::string& tool, const std::string& skill) {
        const fs::path at = home() / ("." + tool) / "skills" / skill;
        // is_symlink looks at the link itself, so one whose target is gone would still count.
        return tool == "claude" ? fs::exists(at / "SKILL.md") : fs::is_symlink(at);
    }

    // Looks for the three library skills in a fixed alphabetical order, so expected lists are
    // alphabetical whatever order the links were made in. Anything else in the folder goes
    // unnoticed.
    static std::vector<std::string> codex_skills() {
        std::vector<std::string> out;
        for (const char* s : {"docs", "extra", "pdf"})
            if (linked("codex", s)) out.push_back(s);
        return out;
    }

    // The stored bindings as one string in file order, each as tool, suite and manual items with a
    // space after it, for example "codex=ID[hook:fmt;skill:pdf;] ". No bindings give an empty
    // string, and so does a missing file; one that cannot be read gives "unreadable".
    static std::string bindings() {
        std::string out;
        auto file = SuiteBindingStore::read_file(suite_binding_store::default_path());
        if (!file) return "unreadable";
        for (const SuiteBinding& b : file->bindings) {
            out += std::string(wire_name(b.tool_id)) + "=" + b.suite_id + "[";
            for (const auto& id : b.manual_item_ids) out += id + ";";
            out += "] ";
        }
        return out;
    }

    // Links a library skill into a tool by hand, as the user would.
    static void link_by_hand(const std::string& tool, const std::string& skill) {
        // The tool may have no skills folder yet. Making the link throws if one of that name
        // exists, so a test must not link the same skill twice without removing it in between.
        fs::create_directories(home() / ("." + tool) / "skills");
        fs::create_directory_symlink(home() / ".velmont/skills" / skill, home() / ("." + tool) / "skills" / skill);
    }
};

// Comparing this text also pins the order of keys and of array elements.
std::string compact(const json::Value& v) { return *json::write(v); }

// One suite's whole life, each step starting from the links and the binding the last one left. The
// binding's manual list is the thing to follow: items enter it when the suite drops them and leave
// it when a suite selects them again.
TEST_F(SuiteCommands, ASuiteIsCreatedAppliedEditedRebasedAndDeleted) {
    const std::string dev = create(" Dev ", R"(["skill:pdf","rule:style.md","hook:fmt"])");
    ASSERT_FALSE(dev.empty());

    Reply applied = apply("codex", dev);
    ASSERT_EQ(applied.error, "");
    EXPECT_EQ(applied.events, std::vector<std::string>{"sources-changed"});
    EXPECT_TRUE(applied.ok.find("applyResult")->find("errors")->as_array().empty()) << compact(applied.ok);
    EXPECT_EQ(compact(*applied.ok.find("manualItemIds")), "[]");
    // The name was given as " Dev ", so the surrounding blanks are trimmed before it is stored.
    EXPECT_EQ(applied.ok.find("suite")->find("name")->as_string(), "Dev");
    EXPECT_EQ(codex_skills(), std::vector<std::string>{"pdf"});
    // A rule and a hook are written into files of the tool, so their text is looked for there
    // instead of a link.
    EXPECT_NE(read_file(home() / ".codex/AGENTS.md").find("Use tabs."), std::string::npos);
    EXPECT_NE(read_file(home() / ".codex/hooks.json").find("fmt.sh"), std::string::npos);
    EXPECT_EQ(bindings(), "codex=" + dev + "[] ");

    // What the suite no longer selects stays in the tool, kept as manual.
    Reply updated = call("cmd_update_suite", R"({"input":{"id":")" + dev + R"(","capabilities":["skill:docs","rule:style.md"]}})");
    ASSERT_EQ(updated.error, "");
    // The tools are announced before the suite, although the suite is stored first.
    EXPECT_EQ(updated.events, (std::vector<std::string>{"sources-changed", "suite-store-changed updated"}));
    EXPECT_EQ(codex_skills(), (std::vector<std::string>{"docs", "pdf"}));
    // The suite went from pdf, style.md and fmt to docs and style.md. The two it dropped are now
    // remembered as manual, while style.md, still selected, is not.
    EXPECT_EQ(bindings(), "codex=" + dev + "[hook:fmt;skill:pdf;] ");

    const std::string base = create("Base", R"(["skill:pdf","skill:extra"])");
    Reply rebased = call("cmd_set_base_suite", R"({"id":")" + base + R"("})");
    ASSERT_EQ(rebased.error, "");
    EXPECT_EQ(rebased.events, (std::vector<std::string>{"sources-changed", "suite-store-changed base-changed"}));
    EXPECT_EQ(codex_skills(), (std::vector<std::string>{"docs", "extra", "pdf"}));
    // The base suite selects pdf, so pdf leaves the manual list, and extra is linked without ever
    // having been on it. No suite selects the hook, so it remains manual.
    EXPECT_EQ(bindings(), "codex=" + dev + "[hook:fmt;] ");

    Reply owners = call("cmd_suite_ownership");
    // Only what a suite selects is listed, so the manual hook:fmt has no row. The skill pdf
    // belongs to Base, because Dev gave it up in the update.
    EXPECT_EQ(compact(owners.ok),
              R"([{"tool":"codex","itemId":"rule:style.md","suiteId":")" + dev + R"(","suiteName":"Dev","fromBase":false},)"
              R"({"tool":"codex","itemId":"skill:docs","suiteId":")" + dev + R"(","suiteName":"Dev","fromBase":false},)"
              R"({"tool":"codex","itemId":"skill:extra","suiteId":")" + base + R"(","suiteName":"Base","fromBase":true},)"
              R"({"tool":"codex","itemId":"skill:pdf","suiteId":")" + base + R"(","suiteName":"Base","fromBase":true}])");

    Reply deleted = call("cmd_delete_suite", R"({"id":")" + dev + R"("})");
    ASSERT_EQ(deleted.error, "");
    EXPECT_EQ(compact(deleted.ok), "null");
    // No sources-changed here: the deletion drops the binding and leaves the tool's files alone.
    EXPECT_EQ(deleted.events, std::vector<std::string>{"suite-store-changed deleted"});
    EXPECT_EQ(bindings(), "");
    EXPECT_EQ(codex_skills(), (std::vector<std::string>{"docs", "extra", "pdf"}));  // the tool keeps what it had

    Reply listed = call("cmd_list_suites");
    ASSERT_EQ(listed.ok.as_array().size(), 1u);
    EXPECT_EQ(listed.ok.as_array()[0].find("id")->as_string(), base);
    // Asking for an unknown suite answers null and is no error, unlike updating or deleting one.
    EXPECT_EQ(compact(call("cmd_get_suite", R"({"id":")" + dev + R"("})").ok), "null");
    EXPECT_EQ(call("cmd_get_suite", R"({"id":")" + base + R"("})").ok, listed.ok.as_array()[0]);
    // Base still exists, but with no tool bound to a suite it owns nothing.
    EXPECT_EQ(compact(call("cmd_suite_ownership").ok), "[]");
}

TEST_F(SuiteCommands, PreserveManualKeepsWhatTheUserLinkedByHand) {
    link_by_hand("codex", "extra");
    const std::string dev = create("Dev", R"(["skill:pdf"])");
    // The preview names what the apply would have to decide about, so its answer is the same for
    // both values.
    for (const char* preserve : {"true", "false"}) {
        Reply preview = call("cmd_suite_apply_preview", R"({"input":{"toolId":"codex","suiteId":")" + dev +
                                                            R"(","preserveManual":)" + preserve + "}}");
        EXPECT_EQ(compact(preview.ok), R"(["skill:extra"])") << preserve;
        EXPECT_TRUE(preview.events.empty());
    }
    // The previews changed nothing: pdf is not linked yet.
    EXPECT_EQ(codex_skills(), std::vector<std::string>{"extra"});

    Reply kept = apply("codex", dev, "true");
    EXPECT_EQ(compact(*kept.ok.find("manualItemIds")), R"(["skill:extra"])");
    EXPECT_EQ(codex_skills(), (std::vector<std::string>{"extra", "pdf"}));
    EXPECT_EQ(bindings(), "codex=" + dev + "[skill:extra;] ");

    // A resync keeps the remembered item even once it is switched off.
    fs::remove(home() / ".codex/skills/extra");
    // The link was removed by hand, but skill:extra is still on the binding's manual list, and the
    // resync works from that list.
    Reply resynced = call("cmd_resync_suite_binding", R"({"toolId":"codex"})");
    ASSERT_EQ(resynced.error, "");
    EXPECT_EQ(resynced.events, std::vector<std::string>{"sources-changed"});
    EXPECT_EQ(codex_skills(), (std::vector<std::string>{"extra", "pdf"}));

    // Without preserveManual (absent counts as false) the rest goes.
    link_by_hand("codex", "docs");
    Reply clean = apply("codex", dev);
    EXPECT_EQ(compact(*clean.ok.find("manualItemIds")), "[]");
    EXPECT_EQ(codex_skills(), std::vector<std::string>{"pdf"});
    EXPECT_EQ(bindings(), "codex=" + dev + "[] ");
}

TEST_F(SuiteCommands, ABindingWhoseSuiteIsGoneNoLongerLocksItsToolOut) {
    const std::string dev = create("Dev", R"(["skill:pdf"])");
    // The second round starts with the first one's links and binding, so the stale binding is
    // recorded again and extra is linked again.
    for (const char* preserve : {"true", "false"}) {
        link_by_hand("codex", "extra");
        // Written straight to the store, since applying a suite that does not exist is refused.
        // Its manual item docs is not linked in the tool, so it must not turn up in the preview or
        // in the new binding.
        ASSERT_TRUE(SuiteBindingStore().record(ToolId::Codex, "gone", {"skill:docs"}));
        EXPECT_EQ(compact(call("cmd_suite_apply_preview", R"({"input":{"toolId":"codex","suiteId":")" + dev + R"("}})").ok),
                  R"(["skill:extra"])");
        Reply resync = call("cmd_resync_suite_binding", R"({"toolId":"codex"})");
        EXPECT_EQ(resync.error, "suite_not_found: The suite selected by this tool binding no longer exists");
        // The resync announces the sources even though it fails, whereas an apply with an unknown
        // suite sends nothing.
        EXPECT_EQ(resync.events, std::vector<std::string>{"sources-changed"});

        Reply applied = apply("codex", dev, preserve);
        ASSERT_EQ(applied.error, "") << preserve;
        EXPECT_EQ(applied.events, std::vector<std::string>{"sources-changed"});
        const bool kept = std::string(preserve) == "true";
        EXPECT_EQ(codex_skills(), (kept ? std::vector<std::string>{"extra", "pdf"} : std::vector<std::string>{"pdf"}));
        EXPECT_EQ(bindings(), "codex=" + dev + (kept ? "[skill:extra;] " : "[] "));
        // Linking extra by hand in the next round would throw if the link were still there.
        if (kept) fs::remove(home() / ".codex/skills/extra");
    }
}

TEST_F(SuiteCommands, ChangingASuiteReachesTheToolsThatItsChangeConcerns) {
    const std::string dev = create("Dev", R"(["skill:pdf"])");
    const std::string other = create("Other", R"(["skill:docs"])");
    // Codex and Cursor share one suite and Claude has another, so each change below can be seen to
    // reach some tools and pass by others.
    ASSERT_EQ(apply("codex", dev).error, "");
    ASSERT_EQ(apply("cursor", dev).error, "");
    ASSERT_EQ(apply("claude", other).error, "");

    // A suite no tool is bound to reaches none.
    const std::string lone = create("Lone", "[]");
    Reply r = call("cmd_update_suite", R"({"input":{"id":")" + lone + R"(","description":"x"}})");
    // With no tool to reapply, sources-changed is not sent.
    EXPECT_EQ(r.events, std::vector<std::string>{"suite-store-changed updated"});
    EXPECT_EQ(r.ok.find("description")->as_string(), "x");

    r = call("cmd_update_suite", R"({"input":{"id":")" + dev + R"(","capabilities":["skill:pdf","skill:extra"]}})");
    EXPECT_EQ(r.events, (std::vector<std::string>{"sources-changed", "suite-store-changed updated"}));
    EXPECT_TRUE(linked("codex", "extra") && linked("cursor", "extra"));
    // Claude is bound to the other suite, and docs belongs to that one alone, so neither may
    // spread.
    EXPECT_FALSE(linked("claude", "extra") || linked("codex", "docs"));

    // Becoming base reaches every binding; losing the mark only its own.
    r = call("cmd_update_suite", R"({"input":{"id":")" + other + R"(","isBase":true}})");
    EXPECT_EQ(r.events, (std::vector<std::string>{"sources-changed", "suite-store-changed updated"}));
    // Codex and Cursor are bound to Dev, which does not select docs; they get it from the new
    // base.
    EXPECT_TRUE(linked("codex", "docs"));
    EXPECT_TRUE(linked("cursor", "docs"));
    EXPECT_TRUE(linked("claude", "docs"));
    // The missing link serves as a probe: Dev still selects extra, so a reapply of the Codex
    // binding would bring it back.
    fs::remove(home() / ".codex/skills/extra");
    r = call("cmd_update_suite", R"({"input":{"id":")" + other + R"(","isBase":false}})");
    EXPECT_EQ(r.events, (std::vector<std::string>{"sources-changed", "suite-store-changed updated"}));
    EXPECT_FALSE(linked("codex", "extra"));  // the Codex binding was not reached

    r = call("cmd_set_base_suite", R"({"id":null})");
    EXPECT_EQ(r.events, (std::vector<std::string>{"sources-changed", "suite-store-changed base-changed null"}));
    // Clearing the base goes through all bindings even though none was marked any more, and so the
    // probe link returns.
    EXPECT_TRUE(linked("codex", "extra"));
    // Once the base no longer provides docs, it becomes a manual item of the two tools that had it
    // from there. Claude's own suite selects it, so Claude's list stays empty.
    EXPECT_EQ(bindings(), "codex=" + dev + "[skill:docs;] cursor=" + dev + "[skill:docs;] claude=" + other + "[] ");
}

// The cases run one after another in the same home and rely on none of them changing anything: the
// suite Dev must still be there for the name conflict.
TEST_F(SuiteCommands, FailuresAnswerTheirCodeAndSendOnlyTheEventsOfWhatChanged) {
    const std::string dev = create("Dev", "[]");
    struct Case {
        std::string cmd;
        std::string args;
        std::string error;
        std::vector<std::string> events;
    };
    // The preview takes its input also as an array of the fields in order, while the update
    // refuses a sequence. A name of blanks is trimmed to nothing and reported as a conflict with
    // "(empty name)". The emoji has 17 characters, one over the limit. The resync is the one case
    // that sends an event although it fails.
    const std::vector<Case> cases{
        {"cmd_apply_suite", R"({"input":{"toolId":"codex","suiteId":"nope"}})", "suite_not_found: Suite no longer exists", {}},
        {"cmd_suite_apply_preview", R"({"input":["codex","nope",true]})", "suite_not_found: Suite no longer exists", {}},
        {"cmd_resync_suite_binding", R"({"toolId":"codex"})",
         "suite_binding_not_found: This tool no longer has a live suite binding", {"sources-changed"}},
        {"cmd_update_suite", R"({"input":{"id":"nope"}})", "suite_not_found: suite not found: nope", {}},
        {"cmd_delete_suite", R"({"id":"nope"})", "suite_not_found: suite not found: nope", {}},
        {"cmd_set_base_suite", R"({"id":"nope"})", "suite_not_found: suite not found: nope", {}},
        {"cmd_create_suite", R"({"input":{"name":"  "}})", "suite_name_conflict: a suite named \"(empty name)\" already exists", {}},
        {"cmd_create_suite", R"({"input":{"name":"Dev"}})", "suite_name_conflict: a suite named \"Dev\" already exists", {}},
        {"cmd_create_suite", R"({"input":{"name":"A","agent":{"emoji":"12345678901234567"}}})",
         "invalid_agent: invalid agent block: emoji must be at most 16 characters", {}},
        {"cmd_update_suite", R"({"input":["x"]})",
         "invalid args `input` for command `cmd_update_suite`: invalid type: sequence, expected struct UpdateSuiteInput", {}},
        {"cmd_update_suite", R"({"input":{"name":"x"}})",
         "invalid args `input` for command `cmd_update_suite`: missing field `id`", {}},
        {"cmd_apply_suite", R"({"input":{"toolId":"vim","suiteId":"x"}})",
         "invalid args `input` for command `cmd_apply_suite`: unknown variant `vim`, expected one of `codex`, `claude`, "
         "`cursor`, `openclaw`, `openstandard`, `kiro`, `copilot`, `antigravity`, `grok`", {}},
    };
    for (const Case& c : cases) {
        Reply r = call(c.cmd, c.args);
        EXPECT_EQ(r.error, c.error) << c.cmd << " " << c.args;
        EXPECT_EQ(r.events, c.events) << c.cmd << " " << c.args;
    }
    // Without arguments the id counts as null, so this clears the base and succeeds.
    Reply none = call("cmd_set_base_suite");
    EXPECT_EQ(none.error, "");
    EXPECT_EQ(none.events, (std::vector<std::string>{"sources-changed", "suite-store-changed base-changed null"}));

    // From here on the stores themselves are broken. The messages end in the parser's own words,
    // so only their beginning is compared; rfind from position 0 finds nothing but a prefix.
    write_file(Settings::load().value().resolved_suites_path(), "{oops");
    for (const char* cmd : {"cmd_list_suites", "cmd_suite_ownership"})
        EXPECT_EQ(call(cmd).error.rfind("suite_store_malformed: failed to parse suite store: ", 0), 0u) << cmd;
    // Valid JSON of the wrong shape is refused in the same way as text that does not parse.
    write_file(suite_binding_store::default_path(), R"({"bindings": 1})");
    // A missing suites file counts as an empty store, so the creation below works again and the
    // apply gets as far as the bindings.
    fs::remove(Settings::load().value().resolved_suites_path());
    const std::string fresh = create("Fresh", "[]");
    EXPECT_EQ(apply("codex", fresh).error.rfind("state_malformed: failed to parse suite bindings: ", 0), 0u);
}

TEST_F(SuiteCommands, AFailedBindingsWriteAfterAnApplyIsReported) {
    const std::string dev = create("Dev", R"(["skill:pdf"])");
    // The bindings file reads (it is missing) but cannot be written: a
    // file-size limit fails its temporary, also for root. The projection
    // itself makes only links.
    Reply r = [&] {
        // The limit lasts until the lambda returns, so it covers the deck-ipc process but not the
        // checks after it. At 16 bytes even a single binding is too long to write.
        vdeck_test::FileSizeLimit limit(16);
        return apply("codex", dev);
    }();
    // 27 is EFBIG on Linux, passed on with the system's message.
    EXPECT_EQ(r.error, "internal: File too large (os error 27)");
    EXPECT_EQ(r.events, std::vector<std::string>{"sources-changed"});
    // The links are made before the binding is written and are not taken back when that fails. The
    // tool has changed, which is why sources-changed is sent along with the error.
    EXPECT_TRUE(linked("codex", "pdf"));
    EXPECT_FALSE(fs::exists(suite_binding_store::default_path()));
}

TEST_F(SuiteCommands, ASuiteChangeIsAnnouncedEvenWhenReapplyingFailsAfterIt) {
    const std::string dev = create("Dev", "[]");
    // Broken after the creation, so the suite can be stored while the step that needs the bindings
    // fails.
    write_file(suite_binding_store::default_path(), "{oops");
    Reply r = call("cmd_update_suite", R"({"input":{"id":")" + dev + R"(","name":"Renamed"}})");
    EXPECT_EQ(r.error.rfind("state_malformed: ", 0), 0u) << r.error;
    // The suite's own event is sent even so, because its file has changed. No tool was reached, so
    // sources-changed is missing.
    EXPECT_EQ(r.events, std::vector<std::string>{"suite-store-changed updated"});
    // Read from the store itself: the answer was an error, and yet the new name is saved.
    EXPECT_EQ(SuiteStore(Settings::load().value().resolved_suites_path()).get(dev).value()->name, "Renamed");
    // Setting the base behaves alike: the mark is stored and announced, then the reapply fails.
    r = call("cmd_set_base_suite", R"({"id":")" + dev + R"("})");
    EXPECT_EQ(r.error.rfind("state_malformed: ", 0), 0u) << r.error;
    EXPECT_EQ(r.events, std::vector<std::string>{"suite-store-changed base-changed"});
}

}  // namespace

namespace {

// Creations run under the same lock as the other writers of the suites
// file, so none of many at once is lost.
TEST(SuiteCommandsTogether, CreationsAtTheSameTimeAllLand) {
    // All twelve requests go to one process, with wait set to false so that they may overlap. The
    // names S0 to S11 differ, so no creation can fail over its name, and a count below 12 means
    // that one write overwrote another.
    std::string input;
    for (int i = 0; i < 12; ++i)
        input += R"({"cmd":"cmd_create_suite","wait":false,"args":{"input":{"name":"S)" + std::to_string(i) + "\"}}}\n";
    auto run = run_deck_ipc(input);
    EXPECT_EQ(run.status, 0);
    // This test does not use the fixture and stores no settings, so the suites are at the default
    // path.
    EXPECT_EQ(SuiteStore(Settings::defaults().resolved_suites_path()).list().value().size(), 12u);
}

}  // namespace

namespace {

// The suite itself stays the same throughout, so a new version can come only from the content of
// the skill it selects.
TEST_F(SuiteCommands, TheAgentVersionFollowsTheLibrary) {
    const std::string dev = create("Dev", R"(["skill:pdf"])");
    Reply first = call("cmd_agent_version", R"({"suiteId":")" + dev + R"("})");
    ASSERT_TRUE(first.ok.is_string()) << first.error;
    EXPECT_EQ(first.ok.as_string().size(), 12u);
    // Asked again in a new process with nothing changed, the version must be the same, so it
    // cannot depend on the time or on the process.
    EXPECT_EQ(call("cmd_agent_version", R"({"suiteId":")" + dev + R"("})").ok, first.ok);
    write_file(home() / ".velmont/skills/pdf/SKILL.md", "changed");
    EXPECT_NE(call("cmd_agent_version", R"({"suiteId":")" + dev + R"("})").ok, first.ok);
    EXPECT_EQ(call("cmd_agent_version", R"({"suiteId":"nope"})").error, "suite_not_found: Suite no longer exists");
}

}  // namespace
