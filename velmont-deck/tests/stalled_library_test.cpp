// A library on a file system that stops answering (a FUSE mount whose
// server is stopped: a network drive gone away, a sync client hung) holds up
// no command that does not read it, and no quit: deck-ipc on the headless
// platform, set up as the desktop is (watcher, collector, tracer hooks).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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
#include "test_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `group_of_its_own`: the child leads a process group, so that it and what
// it starts can be ended together.
pid_t spawn(std::vector<std::string> args, bool group_of_its_own = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    if (group_of_its_own) {
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    for (std::string_view rest = path ? path : ""; !rest.empty();) {
        const std::size_t colon = rest.find(':');
        const fs::path dir(std::string(rest.substr(0, colon)));
        if (::access((dir / program).c_str(), X_OK) == 0) return true;
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    return false;
}

dev_t device_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A folder served by bindfs in the foreground, so that its server can be
// stopped; a sleeper lets it go on whatever becomes of the test.
class StoppableMount {
public:
    StoppableMount(const fs::path& from, const fs::path& at) : at_(at) {
        fs::create_directories(at);
        server_ = spawn({"bindfs", "-f", from.string(), at.string()});
        for (auto end = std::chrono::steady_clock::now() + 10s;
             server_ > 0 && !mounted() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
    }
    ~StoppableMount() {
        resume();
        if (server_ <= 0) return;
        const pid_t unmount = spawn({"fusermount", "-u", at_.string()});
        if (unmount > 0) ::waitpid(unmount, nullptr, 0);
        ::kill(server_, SIGTERM);
        ::waitpid(server_, nullptr, 0);
        if (sleeper_ > 0) {
            // The whole group: a sleep left behind would hold the test's
            // output open, and ctest would wait for it.
            ::kill(-sleeper_, SIGKILL);
            ::waitpid(sleeper_, nullptr, 0);
        }
    }
    bool mounted() const { return device_of(at_) != device_of(at_.parent_path()); }
    void stop() {
        sleeper_ = spawn({"sh", "-c", "sleep 120; kill -CONT " + std::to_string(server_)}, true);
        ::kill(server_, SIGSTOP);
    }
    void resume() {
        if (server_ > 0) ::kill(server_, SIGCONT);
    }

private:
    fs::path at_;
    pid_t server_ = -1;
    pid_t sleeper_ = -1;
};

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
    if (!on_path("bindfs") || !on_path("fusermount") || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs bindfs, fusermount and /dev/fuse";
    const fs::path home = velmont_core::paths::home_dir();
    fs::create_directories(home / "real/skills/alpha");
    std::ofstream(home / "real/skills/alpha/SKILL.md") << "---\nname: alpha\n---\nAlpha.\n";
    StoppableMount library(home / "real", home / ".velmont");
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
