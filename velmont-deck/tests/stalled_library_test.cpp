// A library on a file system that stops answering (a FUSE mount whose
// server is stopped: a network drive gone away, a sync client hung) holds up
// no command that does not read it, and no quit: deck-ipc on the headless
// platform, set up as the desktop is (watcher, collector, tracer hooks).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "stoppable_mount.hpp"
#include "test_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process's main thread has exited, within `limit`.
bool main_thread_ended(pid_t pid, std::chrono::milliseconds limit) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
    for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) S ...": the state follows the last ")".
        const std::size_t close = text.rfind(')');
        if (!in || close == std::string::npos || close + 2 >= text.size()) return true;
        if (text[close + 2] == 'Z' || text[close + 2] == 'X') return true;
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

std::string ok_of(const std::string& line) {
    auto v = velmont_core::json::parse(line);
    if (!v || !v->find("ok")) return {};
    return velmont_core::json::write(*v->find("ok")).value_or("");
}

TEST(StalledLibrary, ASaveASwitchOffAndAQuitAnswerWhileTheLibraryDoesNot) {
    if (!vdeck_test::can_mount())
        GTEST_SKIP() << "needs bindfs, fusermount and /dev/fuse";
    const fs::path home = velmont_core::paths::home_dir();
    fs::create_directories(home / "real/skills/alpha");
    std::ofstream(home / "real/skills/alpha/SKILL.md") << "---\nname: alpha\n---\nAlpha.\n";
    vdeck_test::StoppableMount library(home / "real", home / ".velmont");
    if (!library.mounted()) GTEST_SKIP() << "bindfs could not mount here";
    // The collector on a port the system picks, not the one a running app has.
    velmont_core::Settings defaults = velmont_core::Settings::defaults();
    defaults.usage_tracing.collector_port = 0;
    ASSERT_TRUE(defaults.save());

    vdeck_test::DeckIpcSession deck({"HOME=" + home.string()}, {"--setup"});
    ASSERT_TRUE(deck.started());
    int id = 0;
    auto answer = [&](const std::string& cmd, const std::string& args, std::chrono::milliseconds limit) {
        const std::string tag = "\"id\":" + std::to_string(++id);
        deck.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
        return deck.read_until([&](const std::string& l) { return l.find(tag) != std::string::npos; }, limit);
    };
    auto loaded = answer("cmd_load_settings", "{}", 30s);
    ASSERT_TRUE(loaded);
    const std::string settings = ok_of(*loaded);
    ASSERT_FALSE(settings.empty()) << *loaded;
    // The watcher runs, as a desktop start leaves it, and watches the library.
    auto first = answer("cmd_save_settings", "{\"settings\":" + settings + "}", 30s);
    ASSERT_TRUE(first && first->find("\"ok\"") != std::string::npos) << first.value_or("no answer");

    library.stop();
    // Each was answered at once before the stall; the limit is for a machine
    // under load, far below the stall's own length.
    auto saved = answer("cmd_save_settings", "{\"settings\":" + settings + "}", 20s);
    ASSERT_TRUE(saved) << "no answer to a save while the library does not answer";
    EXPECT_NE(saved->find("\"ok\""), std::string::npos) << *saved;
    auto off = answer("cmd_set_usage_tracing_enabled", "{\"enabled\":false}", 20s);
    ASSERT_TRUE(off) << "no answer to switching tracing off while the library does not answer";
    EXPECT_NE(off->find("\"ok\""), std::string::npos) << *off;
    // The quit: with its input closed, its main thread ends without waiting
    // for the library. A thread caught in a request the server took before
    // it stopped cannot be ended by anyone (the kernel waits for the answer),
    // and keeps the process until the library answers: the main thread is
    // then left as a zombie.
    deck.close_input();
    EXPECT_TRUE(main_thread_ended(deck.pid(), 20s)) << "the quit waited for the library";
    library.resume();
    EXPECT_EQ(deck.finish().status, 0);
}

}  // namespace
