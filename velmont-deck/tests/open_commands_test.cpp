// cmd_open_url, cmd_reveal_path and cmd_open_path on the headless platform,
// which records what it was asked to open.

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "commands/commands.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "library/workspace_target_store.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"

using namespace velmont_deck;
using Opened = platform::HeadlessPlatform::Opened;
using velmont_core::Settings;
using vdeck_test::home;
using vdeck_test::ok;
using vdeck_test::text;
namespace json = velmont_core::json;
namespace fs = std::filesystem;

namespace {

// Wraps the given members in the nested object the commands read, so {{"url", "x"}} becomes
// {"input":{"url":"x"}}. A nullptr value is written as JSON null, which the openWith cases below
// rely on.
std::string input_arg(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Value input = json::Value::object();
    for (const auto& [k, v] : members) input.push(k, v);
    json::Value args = json::Value::object();
    args.push("input", input);
    return *json::write(args);
}

// Every test starts from saved settings and the same four small files, and calls the commands
// through a dispatcher holding the full command list.
class OpenCommands : public vdeck_test::ShellFixture {
protected:
    void SetUp() override {
        settings_ = Settings::defaults();
        // settings_ stays the baseline: a test that needs another editor copies it and saves the
        // copy.
        settings_.usage_tracing.enabled = false;
        ASSERT_TRUE(settings_.save());
        vdeck_test::write_file(home() / ".velmont/skills/tone/SKILL.md", "x");
        // The path begins with the same text as ~/.velmont but is a different directory. A check
        // that compared plain string prefixes instead of whole path components would accept it.
        vdeck_test::write_file(home() / ".velmont-old/skills/x/SKILL.md", "x");
        // CLAUDE.md and NOTES.md sit side by side and both exist, so when only the second is
        // refused, the cause is its name and not a missing file.
        vdeck_test::write_file(home() / ".claude/CLAUDE.md", "x");
        vdeck_test::write_file(home() / ".claude/NOTES.md", "x");
    }

    // Splits a refusal into its code and message. A reply that is not a JSON object comes back as
    // "<plain>" with its raw text, so a comparison of codes fails readably. An object must carry
    // both members, because the results of find are dereferenced unchecked.
    std::pair<std::string, std::string> error_of(const dispatch::Reply& r) {
        EXPECT_FALSE(r.ok) << r.json;
        auto v = json::parse(r.json);
        if (!v || !v->is_object()) return {"<plain>", r.json};
        return {v->find("code")->as_string(), v->find("message")->as_string()};
    }

    // Member initialisers run before SetUp, so app_ has to be filled in by the time the base class
    // is constructed.
    dispatch::Dispatcher dispatcher_{*app_, commands::all()};
    Settings settings_;
};

TEST_F(OpenCommands, OnlyWebLinksAreOpenedTrimmed) {
    struct Case {
        std::string url;
        bool opens;
    };
    const std::vector<Case> cases{
        {"https://example.com/a?b#c", true},
        {"  HTTP://Example.com:8080  ", true},
        {"hTtPs://user@host", true},
        {"https://", false},
        {"https:///path", false},
        {"http://?q", false},
        {"http://#f", false},
        {"ftp://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:a@b.c", false},
        {"example.com", false},
        {"https://exa mple.com", false},
        {"https://example.com/\tx", false},
        {"https://example.com/\x07", false},
        {"https://example.com/a\xC2\xA0" "b", false},
        {"https://example.com/a\xE2\x80\xA8" "b", false},
        {"https://example.com/\xC2\x85" "x", false},
        {"https://example.com/\x7F" "x", false},
    };
    for (const Case& c : cases) {
        auto reply = call(dispatcher_, "cmd_open_url", input_arg({{"url", c.url}}));
        if (c.opens) {
            EXPECT_EQ(text(reply), ok("null")) << c.url;
        } else {
            EXPECT_FALSE(reply.ok) << c.url;
            auto [code, message] = error_of(reply);
            EXPECT_EQ(code, "url_not_openable") << c.url;
            EXPECT_NE(message.find(c.url), std::string::npos) << message;
        }
    }
    // Three rows are accepted, so a count of three shows that no refused link reached the
    // platform. Index 1 is the second row: its outer spaces are gone and its letter case is kept.
    auto opened = platform_->opened();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[1].kind, Opened::Kind::Url);
    EXPECT_EQ(opened[1].target, "HTTP://Example.com:8080");
    EXPECT_EQ(error_of(call(dispatcher_, "cmd_open_url", input_arg({{"url", "ftp://x"}}))).second,
              "Refusing to open a non-http(s) URL: ftp://x");
}

TEST_F(OpenCommands, RevealTakesPathsInsideKnownRootsOnly) {
    fs::path project = home() / "work/app";
    fs::create_directories(project);
    // Adding the project to the store is what makes ~/work/app a known root; the directory's
    // existence alone is not what the row tests.
    ASSERT_TRUE(velmont_core::WorkspaceTargetStore().add(project));
    vdeck_test::write_file(home() / ".velmont-deck/usage/trace.db", "db");
    fs::create_directories(home() / ".claude/skills");
    // Two links in the same directory differ only in where they lead. The one into ~/.velmont is
    // accepted and the one into ~/.velmont-old refused, so the target decides and not the link's
    // location.
    fs::create_symlink(home() / ".velmont/skills/tone", home() / ".claude/skills/tone");
    fs::create_symlink(home() / ".velmont-old/skills/x", home() / ".claude/skills/elsewhere");

    struct Case {
        std::string path;
        bool revealed;
    };
    // The missing row lies under a known root and is still refused, so a path has to exist as
    // well. Under ~/.velmont-deck the usage directory is accepted but config.json is not.
    const std::vector<Case> cases{
        {"~/.velmont", true},
        {"~/.velmont/skills/tone/SKILL.md", true},
        {"~/.claude/skills/tone", true},
        {"~/.claude/CLAUDE.md", true},
        {"~/work/app", true},
        {"~/.velmont-deck/usage/trace.db", true},
        {"~/.velmont-deck/usage", true},
        {"~/.velmont-old/skills/x", false},
        {"~/.claude/skills/elsewhere", false},
        {"~/.claude/NOTES.md", false},
        {"~/.velmont/skills/missing", false},
        {"~/.velmont-deck/config.json", false},
        {"/etc/passwd", false},
    };
    for (const Case& c : cases) {
        auto reply = call(dispatcher_, "cmd_reveal_path", input_arg({{"path", c.path}}));
        if (c.revealed) {
            EXPECT_EQ(text(reply), ok("null")) << c.path;
        } else {
            auto [code, message] = error_of(reply);
            EXPECT_EQ(code, "path_not_openable") << c.path;
            // The message names the path as asked, with only the tilde expanded. For the refused
            // link it shows the link and not its target.
            EXPECT_EQ(message, "Refusing to reveal a path outside known roots: " +
                                   velmont_core::paths::expand_tilde(c.path).string());
        }
    }
    auto opened = platform_->opened();
    ASSERT_FALSE(opened.empty());
    // Records are kept in call order and the first three rows all succeed, so index 2 belongs to
    // the linked skill.
    EXPECT_EQ(opened[2].kind, Opened::Kind::Reveal);
    // The link is shown where it is.
    EXPECT_EQ(opened[2].target, (home() / ".claude/skills/tone").string());
}

TEST_F(OpenCommands, OpenUsesTheStoredEditorAndTheCheckedPath) {
    vdeck_test::write_file(home() / ".velmont-deck/usage/trace.db", "db");
    fs::create_directories(home() / ".claude/skills");
    fs::create_symlink(home() / ".velmont/skills/tone", home() / ".claude/skills/tone");
    const fs::path skill = home() / ".velmont/skills/tone/SKILL.md";

    struct Case {
        const char* what;
        std::string kind;
        std::optional<std::string> custom;
        json::Value open_with;
        bool opens;
        std::optional<std::string> app;
    };
    // A null openWith means the default application even when an editor is stored. A named program
    // must equal the stored editor, after trimming for a custom one: "  Zed  " accepts "Zed". A
    // blank custom editor does not match an empty request.
    const std::vector<Case> cases{
        {"default application", "default", std::nullopt, nullptr, true, std::nullopt},
        {"none asked with an editor stored", "cursor", std::nullopt, nullptr, true, std::nullopt},
        {"the stored editor", "vscode", std::nullopt, "Visual Studio Code", true, "Visual Studio Code"},
        {"a custom editor, trimmed", "custom", "  Zed  ", "Zed", true, "Zed"},
        {"another program than the stored editor", "vscode", std::nullopt, "Cursor", false, std::nullopt},
        {"a program with the default stored", "default", std::nullopt, "/bin/sh", false, std::nullopt},
        {"a blank custom editor", "custom", " ", "", false, std::nullopt},
    };
    for (const Case& c : cases) {
        Settings s = settings_;
        s.editor.kind = c.kind;
        s.editor.custom_app = c.custom;
        ASSERT_TRUE(s.save());
        // The platform keeps records from earlier rows, so a refusal is shown by an unchanged
        // count and not by an empty list.
        std::size_t before = platform_->opened().size();
        auto reply = call(dispatcher_, "cmd_open_path",
                          input_arg({{"path", "~/.claude/skills/tone/SKILL.md"}, {"openWith", c.open_with}}));
        if (!c.opens) {
            EXPECT_EQ(error_of(reply).first, "open_failed") << c.what;
            EXPECT_EQ(platform_->opened().size(), before) << c.what;
            continue;
        }
        ASSERT_EQ(text(reply), ok("null")) << c.what;
        Opened last = platform_->opened().back();
        EXPECT_EQ(last.kind, Opened::Kind::Path);
        // Opened through the path the check resolved.
        EXPECT_EQ(last.target, fs::canonical(skill).string()) << c.what;
        EXPECT_EQ(last.app, c.app) << c.what;
    }

    // Revealing this same file is allowed in the test above, but opening it is not: the two
    // commands accept different sets of paths.
    auto [code, message] =
        error_of(call(dispatcher_, "cmd_open_path", input_arg({{"path", "~/.velmont-deck/usage/trace.db"}})));
    EXPECT_EQ(code, "path_not_openable");
    EXPECT_EQ(message,
              "Refusing to open a path outside known roots: " + (home() / ".velmont-deck/usage/trace.db").string());
}

TEST_F(OpenCommands, ArgumentAndSettingsFailures) {
    EXPECT_EQ(text(call(dispatcher_, "cmd_open_path")),
              vdeck_test::err(R"("command cmd_open_path missing required key input")"));
    // A lone bracket is an unfinished array, so the settings cannot be parsed. Both path commands
    // then report that error, although ~/.velmont would otherwise be a known root.
    vdeck_test::write_file(Settings::config_path(), "[");
    for (const char* cmd : {"cmd_open_path", "cmd_reveal_path"}) {
        auto [code, message] = error_of(call(dispatcher_, cmd, input_arg({{"path", "~/.velmont"}})));
        EXPECT_EQ(code, "manifest_malformed") << cmd;
    }
    // Links need no settings.
    EXPECT_EQ(text(call(dispatcher_, "cmd_open_url", input_arg({{"url", "https://example.com"}}))), ok("null"));
    // The single record is the link, so neither path command opened anything after the settings
    // failed.
    EXPECT_EQ(platform_->opened().size(), 1u);
}

}  // namespace
