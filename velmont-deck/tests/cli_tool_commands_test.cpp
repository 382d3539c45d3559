// The command-line tools catalog and tool checks through deck-ipc, with a
// login shell and the probed tools faked by scripts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "child_run.hpp"
#include "deck_ipc_process.hpp"
#include "desktop/loopback_server.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
using vdeck_test::write_script;
namespace fs = std::filesystem;

class CliToolCommands : public testing::Test {
protected:
    CliToolCommands() {
        // The login shell answers the PATH probe with the fake tools first.
        write_script(home() / "login-shell",
                     "#!/bin/sh\nprintf '__VELMONT_DECK_PATH__%s__VELMONT_DECK_PATH__' '" + (home() / "bin").string() +
                         ":/usr/bin:/bin'\n");
    }

    void use_catalog(const std::string& text) {
        Settings s = Settings::defaults();
        s.cli_tools_path = "~/tools.json";
        ASSERT_TRUE(s.save());
        if (!text.empty()) write_file(home() / "tools.json", text);
    }

    std::string call(const std::string& cmd, const std::string& args = "{}") {
        auto run = run_deck_ipc(R"({"cmd":")" + cmd + R"(","args":)" + args + "}\n", {"SHELL=" + (home() / "login-shell").string()});
        EXPECT_EQ(run.lines.size(), 1u);
        return run.lines.empty() ? "" : run.lines[0];
    }

    std::vector<std::string> ids(const std::string& line) {
        std::vector<std::string> out;
        auto v = json::parse(line);
        if (!v || !v->find("ok")) return {line};
        for (const json::Value& t : v->find("ok")->as_array()) out.push_back(t.find("id")->as_string());
        return out;
    }
};

const std::vector<std::string> built_in{"node", "python3", "homebrew", "git", "ripgrep", "gh", "glab", "claude",
                                        "codex", "cursor-agent", "vercel"};

TEST_F(CliToolCommands, TheCatalogIsTheBuiltInOneMergedWithTheUsersFile) {
    EXPECT_EQ(ids(call("cmd_list_tool_catalog")), built_in);
    struct Case {
        std::string file;  // empty: no file at the path
        std::vector<std::string> ids;
    };
    const std::string tool = R"({"name": "Mine", "installUrl": "https://x", "check": {"program": "mine"}})";
    auto with_id = [&](const char* id) { return "{\"id\": \"" + std::string(id) + "\", " + tool.substr(1); };
    std::vector<std::string> appended = built_in;
    appended.insert(appended.end(), {"zed", "alpha"});
    const std::vector<Case> cases{
        {"", built_in},
        {"[]", built_in},
        {"[" + with_id("gh") + "]", built_in},
        {"[" + with_id("zed") + ", " + with_id("alpha") + ", " + with_id("zed") + "]", appended},
    };
    for (const Case& c : cases) {
        fs::remove(home() / "tools.json");
        use_catalog(c.file);
        EXPECT_EQ(ids(call("cmd_list_tool_catalog")), c.ids) << c.file;
    }
    use_catalog("[" + with_id("gh") + "]");
    auto gh = json::parse(call("cmd_list_tool_catalog"))->find("ok")->as_array()[5];
    EXPECT_EQ(*json::write(gh), R"({"id":"gh","name":"Mine","category":null,"installUrl":"https://x",)"
                                R"("check":{"program":"mine","args":[]},"auth":null})");
}

TEST_F(CliToolCommands, AUserFileThatCannotBeUsedStopsListingAndChecking) {
    use_catalog(R"({"id": "x"})");
    const std::string malformed = R"({"err":{"code":"manifest_malformed","details":null,"message":"failed to parse settings: )"
                                  R"(malformed CLI tools catalog: invalid type: map, expected a sequence at line 1 column 0"}})";
    EXPECT_EQ(call("cmd_list_tool_catalog"), malformed);
    EXPECT_EQ(call("cmd_check_tool", R"({"input":{"id":"git"}})"), malformed);
    fs::remove(home() / "tools.json");
    fs::create_directories(home() / "tools.json");
    EXPECT_EQ(call("cmd_list_tool_catalog"),
              R"x({"err":{"code":"cli_tools_read_failed","details":null,"message":"Is a directory (os error 21)"}})x");
}

TEST_F(CliToolCommands, AToolIsCheckedWithTheLoginPath) {
    write_script(home() / "bin/gh", "#!/bin/sh\ncase \"$1\" in --version) echo 'gh version 2.40.0';; auth) exit 1;; esac\n");
    EXPECT_EQ(call("cmd_check_tool", R"({"input":{"id":"gh"}})"),
              R"({"ok":{"id":"gh","installed":true,"version":"gh version 2.40.0","auth":"notAuthed","message":null}})");
    EXPECT_EQ(call("cmd_check_tool", R"({"input":{"id":"vercel"}})"),
              R"({"ok":{"id":"vercel","installed":false,"version":null,"auth":"notApplicable","message":null}})");
    EXPECT_EQ(call("cmd_check_tool", R"({"input":{"id":"GH"}})"),
              R"({"err":{"code":"unknown_tool","details":null,"message":"Unknown CLI tool id"}})");
}

TEST_F(CliToolCommands, SlowChecksLeaveTheOtherCommandsAnswering) {
    // The Tools pane's eleven checks at once, each of a tool that answers
    // only when the test lets it (or after 30 s).
    write_script(home() / "bin/gh", "#!/bin/sh\necho \"$1\" >> '" + (home() / "started").string() +
                                        "'\ni=0\nwhile [ ! -e '" + (home() / "release").string() +
                                        "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                        "echo 'gh version 2.40.0'\n");
    vdeck_test::DeckIpcSession session({"SHELL=" + (home() / "login-shell").string()});
    ASSERT_TRUE(session.started());
    constexpr int checks = 11;
    for (int i = 0; i < checks; ++i)
        session.send(R"({"cmd":"cmd_check_tool","args":{"input":{"id":"gh"}},"id":)" + std::to_string(i) +
                     R"(,"wait":false})");
    // In flight: as many started as a handler pool of one thread a core would have taken.
    auto started = [&] {
        std::string text = vdeck_test::read_file(home() / "started");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("--version", at)) != std::string::npos; at += 9) ++n;
        return n;
    };
    for (int i = 0; i < 400 && started() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(started(), 8u);

    const auto asked = std::chrono::steady_clock::now();
    session.send(R"({"cmd":"cmd_list_skill_favorites","id":"favorites"})");
    auto favorites = session.read_until(
        [](const std::string& l) { return l.find("\"favorites\"") != std::string::npos; }, std::chrono::seconds(40));
    const auto waited = std::chrono::steady_clock::now() - asked;
    write_file(home() / "release", "");
    ASSERT_TRUE(favorites);
    // It answers at once; the bound only leaves room for a loaded machine,
    // far below the checks' own 8 s.
    EXPECT_LT(waited, std::chrono::seconds(1));
    auto run = session.finish();
    int installed = 0;
    for (const std::string& l : run.lines) installed += l.find(R"("installed":true)") != std::string::npos;
    EXPECT_EQ(installed, checks);
}

// What an open socket or file of the program is doing in a tool it runs:
// holding the collector's port, for one, when the tool outlives it.
TEST_F(CliToolCommands, AToolCheckedWhileTheCollectorRunsGetsOnlyItsStandardStreams) {
    Settings s = Settings::defaults();
    s.watcher_enabled = false;
    s.usage_tracing.collector_port = vdeck_test::free_port();
    ASSERT_TRUE(s.save());
    // The tool's descriptors as it lists them, less the folder listed (and
    // the script file its shell reads, by way of sh -c).
    write_script(home() / "bin/gh", "#!/bin/sh\n[ \"$1\" = --version ] || exit 1\nexec /bin/sh -c 'cd /proc/$$/fd; l=; "
                                    "for f in *; do [ -L \"$f\" ] && l=\"$l$f \"; done; cd /; echo \"$l\" > \"$0\"; "
                                    "echo gh version 2.40.0' '" + (home() / "fds").string() + "'\n");
    // A search the directory never answers: a transfer in progress.
    std::optional<LoopbackServer> directory(std::in_place);
    directory->answer("/api/search?q=pdf&limit=30", {200, "", true});
    vdeck_test::DeckIpcSession session(
        {"SHELL=" + (home() / "login-shell").string(), "VDECK_SKILLS_DIRECTORY_URL=" + directory->url("")});
    ASSERT_TRUE(session.started());
    auto answer = [&](const std::string& id) {
        return session.read_until([&](const std::string& l) { return l.starts_with(R"({"id":)" + id + ","); },
                                  std::chrono::seconds(20));
    };
    session.send(R"({"id":1,"cmd":"cmd_set_usage_tracing_enabled","args":{"enabled":true}})");
    auto on = answer("1");
    ASSERT_TRUE(on && on->find(R"("collectorRunning":true)") != std::string::npos) << on.value_or("no answer");
    // A hook's post in progress: a connection the collector has taken.
    const int post = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(s.usage_tracing.collector_port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(post, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    session.send(R"({"id":3,"cmd":"cmd_search_skills","args":{"input":{"provider":"quillery","query":"pdf"}},)"
                 R"("wait":false})");
    for (int i = 0; i < 500 && directory->requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(directory->requests().size(), 1u);

    session.send(R"({"id":2,"cmd":"cmd_check_tool","args":{"input":{"id":"gh"}}})");
    auto checked = answer("2");
    ASSERT_TRUE(checked && checked->find(R"("installed":true)") != std::string::npos) << checked.value_or("no answer");
    EXPECT_EQ(vdeck_test::read_file(home() / "fds"), "0 1 2 \n");

    // And none of the program's own would reach a child started any other
    // way, but for the local socket pair libcurl makes for each transfer,
    // which it offers no way to mark.
    const std::string proc = "/proc/" + std::to_string(session.pid());
    std::set<std::string> local_sockets;
    std::ifstream unix_sockets(proc + "/net/unix");
    for (std::string line; std::getline(unix_sockets, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 7 && fields >> field; ++i) {
        }
        local_sockets.insert("socket:[" + field + "]");
    }
    std::vector<std::string> inherited;
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        const std::string n = entry.path().filename().string();
        std::error_code ec;
        const std::string target = fs::read_symlink(entry, ec).string();
        if (std::stoi(n) <= 2) continue;
        if (local_sockets.contains(target)) continue;
        std::ifstream info(proc + "/fdinfo/" + n);
        std::string key, flags;
        while (info >> key >> flags && key != "flags:") {
        }
        if (!(std::stoul(flags, nullptr, 8) & O_CLOEXEC)) inherited.push_back(n + " " + target);
    }
    ::close(post);
    directory.reset();
    EXPECT_EQ(inherited, std::vector<std::string>{});
}

}  // namespace
