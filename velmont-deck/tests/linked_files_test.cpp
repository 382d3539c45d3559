// Every file the program rewrites, kept by the user as a link into a
// dotfiles folder: each command that rewrites it leaves the link a link and
// writes where it leads; a link into a folder that is not there fails the
// command and stays as it was.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "library/scanner.hpp"
#include "library/source_skill_lock.hpp"
#include "library/workspace_target_store.hpp"
#include "projection/rule_sync.hpp"
#include "settings/client_telemetry.hpp"
#include "settings/settings.hpp"
#include "suites/suite_binding_store.hpp"
#include "test_home.hpp"
#include "usage/tracer_hooks.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::fake_program;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
namespace fs = std::filesystem;

// What went wrong in a deck-ipc run: an error answer, or a line the
// installer's channel reported on stderr; empty when nothing did.
std::string failure_of(const vdeck_test::DeckIpcRun& run) {
    for (const std::string& line : run.lines) {
        auto v = json::parse(line);
        if (!v) return "unreadable line: " + line;
        if (const json::Value* err = v->find("err"))
            return err->is_string() ? err->as_string() : err->find("message")->as_string();
        if (const json::Value* message = v->find("message"))
            if (const json::Value* stream = message->find("stream"); stream && stream->as_string() == "stderr")
                return message->find("text")->as_string();
    }
    return run.status == 0 ? "" : "deck-ipc exited with " + std::to_string(run.status);
}

std::string ipc(const std::string& cmd, const std::string& args = "{}", const std::vector<std::string>& env = {}) {
    return failure_of(run_deck_ipc(R"({"cmd":")" + cmd + R"(","args":)" + args + "}\n", env));
}

// Makes a suite through deck-ipc: what failed, or empty with its id.
std::string create_suite(const std::string& name, std::string* id = nullptr) {
    auto run = run_deck_ipc(R"({"cmd":"cmd_create_suite","args":{"input":{"name":")" + name + R"("}}})" "\n");
    std::string failed = failure_of(run);
    if (failed.empty() && id)
        for (const std::string& line : run.lines)
            if (auto v = json::parse(line); v && v->find("ok")) *id = v->find("ok")->find("id")->as_string();
    return failed;
}

// A library hook "fmt" for Codex, Claude Code and Copilot, running `command`.
void library_hook(const std::string& command) {
    write_file(home() / "library/hooks/fmt/hook.json", R"({"id": "fmt", "command": ")" + command +
                                                           R"(", "events": [{"name": "Stop"}], "targets": ["codex", "claude", "copilot"]})");
}

// cmd_sync_hooks with the library's hooks on in one tool: what failed (the
// answer's error or the target it refused), or empty.
std::string hooks_synced(ToolId tool) {
    json::Value input = json::Value::object();
    input.push("toolId", wire_name(tool));
    input.push("items", json::to_value(scanner::scan_all({SourceConfig{"library", "Library", home() / "library"}}).items));
    json::Value desired = json::Value::object();
    desired.push("hook:fmt", true);
    input.push("desiredEnabledByItemId", std::move(desired));
    json::Value args = json::Value::object();
    args.push("input", std::move(input));
    auto run = run_deck_ipc(R"({"cmd":"cmd_sync_hooks","args":)" + *json::write(args) + "}\n");
    if (std::string failed = failure_of(run); !failed.empty()) return failed;
    for (const std::string& line : run.lines)
        if (auto v = json::parse(line); v && v->find("ok"))
            for (const json::Value& e : v->find("ok")->find("errors")->as_array()) return e.find("message")->as_string();
    return "";
}

std::string tracer_hooks_synced() {
    auto synced = tracer_hooks::sync_tracer_hooks(Settings::load().value());
    return synced ? "" : synced.error();
}

// Paths are found when a case runs, in its own HOME.
struct Case {
    const char* name;
    // Relative to HOME.
    std::string file;
    // Makes what the command needs, and the file when the command only
    // rewrites one that is there.
    std::function<void()> before;
    // Runs the command; what it reported as failed, or empty.
    std::function<std::string()> rewrite;
    // Text the rewritten file holds that the old one did not.
    std::string holds;
    // Text of the old file that the rewritten one still holds, if any.
    std::string keeps = {};
};

std::vector<Case> cases() {
    auto suite_id = std::make_shared<std::string>();
    return {
        {"suites file", ".velmont-suites.json", [] { EXPECT_EQ(create_suite("First"), ""); },
         [] { return create_suite("Linked"); }, "Linked"},
        {"settings", ".velmont-deck/config.json", [] {},
         [] { return ipc("cmd_set_color_scheme", R"({"colorScheme":"dark"})"); }, "\"dark\""},
        {"suite bindings", ".velmont-deck/suite-bindings.json",
         [suite_id] {
             EXPECT_EQ(create_suite("Dev", suite_id.get()), "");
             ASSERT_TRUE(SuiteBindingStore().record(ToolId::Claude, *suite_id, {}));
         },
         [suite_id] { return ipc("cmd_apply_suite", R"({"input":{"toolId":"codex","suiteId":")" + *suite_id + "\"}}"); },
         "\"codex\""},
        {"workspace state", ".velmont-deck/state.json",
         [] {
             fs::create_directories(home() / "picked-folder");
             ASSERT_TRUE(WorkspaceTargetStore().add(home()));
         },
         [] { return ipc("cmd_pick_workspace_dir", "{}", {"DECK_IPC_PICK=" + (home() / "picked-folder").string()}); },
         "picked-folder"},
        {"starred skills", ".velmont-deck/skills-favorites.json",
         [] { write_file(home() / ".velmont-deck/skills-favorites.json", R"({"favorites": []})"); },
         [] {
             return ipc("cmd_add_skill_favorite",
                        R"({"favorite":{"provider":"quillery","id":"acme/tools/pdf","slug":"pdf","name":"PDF",)"
                        R"("source":"acme/tools","installRef":"acme/tools"}})");
         },
         "acme/tools/pdf"},
        {"skills lock", "library/skills-lock.json",
         [] {
             source_skill_lock::SourceSkillLock lock;
             lock.skills["other"] = {"x/y", "github", "skills/other/SKILL.md", "1"};
             ASSERT_TRUE(source_skill_lock::write_source_lock(home() / "library", lock));
             fake_program("npx", "#!/bin/sh\nmkdir -p .claude/skills/pdf\necho pdf > .claude/skills/pdf/SKILL.md\n");
         },
         [] {
             return ipc("cmd_install_skill_stream",
                        R"({"input":{"provider":"quillery","installRef":"acme/tools","scope":"library",)"
                        R"("sourceId":"library","slug":"pdf"},"onEvent":{"__channel":1}})");
         },
         "skills/pdf/SKILL.md"},
        {"client telemetry state", ".velmont-deck/telemetry/client-state.json",
         [] { write_file(home() / ".velmont-deck/telemetry/client-state.json", "{}"); },
         [] {
             const client_telemetry::ClientTelemetryStore store;
             auto state = store.read();
             if (!state) return state.error().message();
             auto id = state->ensure_installation_id(store);
             return id ? std::string() : id.error().message();
         },
         "client-"},
        {"tracer script", ".velmont-deck/hooks/usage-tracer.sh", [] {}, tracer_hooks_synced, "#!/bin/sh"},
        {"tracer token header", ".velmont-deck/collector-token", [] {}, tracer_hooks_synced,
         "x-velmont-deck-token: "},
        {"tracer hook manifest", ".velmont-deck/hooks/velmont-deck-usage-tracer-claude/hook.json", [] {},
         tracer_hooks_synced, "velmont-deck.hook.v1"},
        {"instruction file", ".codex/AGENTS.md", [] { write_file(home() / "library/rules/style.md", "Use tabs.\n"); },
         [] {
             auto rules = scanner::scan_all({SourceConfig{"library", "Library", home() / "library"}}).items;
             auto synced = rule_sync::sync_markdown_rules(home() / ".codex/AGENTS.md", rules);
             return synced ? "" : synced.error().message;
         },
         "style.md"},
        {"Codex hook configuration", ".codex/hooks.json",
         [] {
             library_hook("fmt-it");
             write_file(home() / ".codex/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"command": "my-own-stop"}]}]}})");
         },
         [] { return hooks_synced(ToolId::Codex); }, "\"_velmontDeck\"", "my-own-stop"},
        {"Claude Code settings", ".claude/settings.json",
         [] {
             library_hook("fmt-it");
             write_file(home() / ".claude/settings.json", R"({"model": "my-model"})");
         },
         [] { return hooks_synced(ToolId::Claude); }, "\"_velmontDeck\"", "my-model"},
        {"Copilot hook file", ".copilot/hooks/fmt.json",
         [] {
             library_hook("fmt-it");
             EXPECT_EQ(hooks_synced(ToolId::Copilot), "");
             library_hook("fmt-it-again");
         },
         [] { return hooks_synced(ToolId::Copilot); }, "fmt-it-again", "\"_velmontDeck\""},
    };
}

// Runs each case in a HOME of its own, with a library source and settings
// that start nothing of their own: `check` gets the case once its set-up
// has run, with the file's path, its folder made.
void for_each_case(const std::function<void(const Case&, const fs::path&)>& check) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        vdeck_test::TempHome case_home;
        fs::create_directories(home() / "library");
        Settings s = Settings::defaults();
        s.usage_tracing.enabled = false;
        s.usage_tracing.collector_token = "trace-linked";
        s.sources = {SourceConfig{"library", "Library", home() / "library"}};
        ASSERT_TRUE(s.save());
        c.before();
        const fs::path file = home() / c.file;
        fs::create_directories(file.parent_path());
        check(c, file);
    }
}

bool still_the_link(const fs::path& file, const fs::path& leads_to) {
    std::error_code ec;
    return fs::is_symlink(file) && fs::read_symlink(file, ec) == leads_to;
}

TEST(LinkedFiles, EveryRewrittenFileKeptAsALinkStaysALink) {
    for_each_case([](const Case& c, const fs::path& file) {
        const fs::path kept = home() / "dotfiles" / file.filename();
        fs::create_directories(kept.parent_path());
        if (fs::exists(file)) fs::rename(file, kept);
        else write_file(kept, "old");
        const std::string old = read_file(kept);
        fs::create_symlink(kept, file);

        EXPECT_EQ(c.rewrite(), "");
        EXPECT_TRUE(still_the_link(file, kept));
        const std::string now = read_file(kept);
        EXPECT_NE(now.find(c.holds), std::string::npos) << now;
        EXPECT_EQ(old.find(c.holds), std::string::npos) << old;
        EXPECT_NE(now.find(c.keeps), std::string::npos) << now;
        // Nothing else lands in the dotfiles folder: no temporary, and a
        // ".bak" only ever beside the link, as a plain copy.
        EXPECT_EQ(vdeck_test::temporaries_in(home()), std::vector<std::string>{});
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(kept.parent_path())) beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{kept.filename().string()});
        const fs::path bak = file.string() + ".bak";
        if (fs::exists(bak)) {
            EXPECT_FALSE(fs::is_symlink(bak));
            EXPECT_EQ(read_file(bak), old);
        }
    });
}

TEST(LinkedFiles, ALinkIntoAFolderThatIsNotThereFailsAndStays) {
    for_each_case([](const Case& c, const fs::path& file) {
        const fs::path gone = home() / "unmounted" / file.filename();
        fs::remove(file);
        fs::create_symlink(gone, file);

        EXPECT_NE(c.rewrite().find(file.string() + " is a link to " + gone.string() + ", whose folder does not exist"),
                  std::string::npos);
        EXPECT_TRUE(still_the_link(file, gone));
        EXPECT_FALSE(fs::exists(home() / "unmounted"));
    });
}

}  // namespace
