/*
 * Exercises the claim that keeps one instance running per user, using real lock files and Unix
 * sockets in a temporary home. A test takes a first claim, gives its primary a callback through
 * serve, then claims again from the same process to play a later launch. The second claim ends as
 * a handover, and a counter raised by the callback shows whether the running instance was
 * activated. Other tests prepare folders, locks and sockets that must be refused, or left
 * unanswered, and check that the user's files are untouched. HOME and XDG_RUNTIME_DIR belong to
 * the whole process, so tests that change them put them back.
 */
#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "test_home.hpp"

using namespace velmont_deck;
using single_instance::Claim;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Outcome = Claim::Outcome;

// A plain socket connected to, or bound at, the instance's socket path.
int socket_at(const fs::path& dir, bool listen_there) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy has no length check, so this helper suits just a short folder path: on Linux
    // sun_path holds 108 bytes including the final zero.
    std::strcpy(addr.sun_path, (dir / single_instance::socket_name).c_str());
    const bool ok = listen_there ? bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0
                                 : connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A failed bind, listen or connect closes the descriptor here and gives -1. On success the
    // caller owns the descriptor and must close it.
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// A private runtime folder, as a login session makes it.
fs::path runtime_folder() {
    // Calling this again in the same home is fine: create_directory accepts an existing folder and
    // the mode is set to 0700 once more. Later tests rely on that to get the path back.
    fs::path dir = vdeck_test::home() / "run";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    return dir;
}

TEST(SingleInstance, ASecondLaunchHandsOverAndALaterOneFindsTheNextInstance) {
    const fs::path dir = runtime_folder();
    Claim first = single_instance::claim(dir);
    ASSERT_EQ(first.outcome, Outcome::Primary) << first.message;
    // Atomic because the callback runs while the test thread is blocked inside the next claim, so
    // it has to run on another thread.
    std::atomic<int> activations{0};
    first.primary->serve([&] { ++activations; });

    for (int launch = 1; launch <= 2; ++launch) {
        // The second argument bounds how long the claim may wait for the running instance.
        Claim second = single_instance::claim(dir, 2s);
        EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.message;
        EXPECT_FALSE(second.primary);
        // Read straight after the claim returns, with no sleep, so the activation must be finished
        // before the handover is reported. The count is 1 after the first pass and 2 after the
        // second.
        EXPECT_EQ(activations.load(), launch);
    }

    // The instance ends; its socket stays behind and the next launch takes
    // the lock and the place.
    first.primary.reset();
    // This is a precondition for the next step: without a leftover socket file, the claim below
    // would not show that a stale one can be replaced.
    ASSERT_TRUE(fs::is_socket(dir / single_instance::socket_name));
    Claim next = single_instance::claim(dir);
    ASSERT_EQ(next.outcome, Outcome::Primary) << next.message;
    // Adding 10 tells the new callback from the old one. The two earlier launches left 2, so one
    // call of this callback gives 12, while a call of the old one would give 3.
    next.primary->serve([&] { activations += 10; });
    EXPECT_EQ(single_instance::claim(dir, 2s).outcome, Outcome::HandedOver);
    EXPECT_EQ(activations.load(), 12);
}

// XDG_RUNTIME_DIR set to a value, or unset, while it lives.
class RuntimeDirVariable {
public:
    // No value unsets the variable, whereas an empty string sets it to empty; the cases below need
    // both. The old value is copied into a string first, because setenv may invalidate the pointer
    // from getenv.
    explicit RuntimeDirVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
        if (value) ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~RuntimeDirVariable() {
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    // A copy would restore the variable a second time, possibly after a later object had changed
    // it.
    RuntimeDirVariable(const RuntimeDirVariable&) = delete;
    RuntimeDirVariable& operator=(const RuntimeDirVariable&) = delete;

private:
    std::optional<std::string> saved_;
};

// symlink_status does not follow a link, so a link in the folder's place is described by its own
// mode and not by its target's.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

// A folder the user cannot use for the lock and socket (or none) leaves the
// place to the home's own private folder, where a second launch finds the
// first as well.
TEST(SingleInstance, WithoutAUsableRuntimeFolderTheHomesOwnFolderHoldsTheInstance) {
    struct Case {
        const char* what;
        // A function and not a ready value, so that the folders are made inside the fresh home of
        // the case's own pass through the loop.
        std::function<std::optional<std::string>()> variable;
        // Whether the lock and socket are in the runtime folder the variable names.
        bool runtime_used = false;
    };
    auto home = [] { return vdeck_test::home(); };
    const std::vector<Case> cases{
        {"no variable", [] { return std::nullopt; }},
        {"an empty variable", [] { return std::string(); }},
        {"a relative path", [] { return std::string("run"); }},
        {"a missing folder", [&] { return (home() / "missing").string(); }},
        {"a folder others may enter",
         [&] {
             // Mode 0705: the owner keeps full access, and the bits for others are the sole reason
             // to refuse the folder.
             fs::path dir = runtime_folder();
             fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
             return dir.string();
         }},
        {"a link to a private folder",
         [&] {
             // The target is a proper 0700 folder, so a refusal can come just from the path being
             // a link.
             fs::create_directory_symlink(runtime_folder(), home() / "run-link");
             return (home() / "run-link").string();
         }},
        {"a private folder of the user's", [&] { return runtime_folder().string(); }, true},
    };
    for (const Case& c : cases) {
        // The order matters: the new home must exist before c.variable() creates folders in it.
        // Destruction runs the other way, so the variable is restored before the home goes.
        vdeck_test::TempHome fresh;
        RuntimeDirVariable variable(c.variable());
        const fs::path own = home() / ".velmont-deck" / "run";

        Claim first = single_instance::claim_for_user();
        ASSERT_EQ(first.outcome, Outcome::Primary) << c.what << ": " << first.message;
        std::atomic<int> activations{0};
        first.primary->serve([&] { ++activations; });
        Claim second = single_instance::claim_for_user(2s);
        EXPECT_EQ(second.outcome, Outcome::HandedOver) << c.what << ": " << second.message;
        EXPECT_EQ(activations.load(), 1) << c.what;

        // The second call of runtime_folder() gives back the folder the claim already used, with
        // its mode unchanged.
        const fs::path holder = c.runtime_used ? runtime_folder() : own;
        EXPECT_TRUE(fs::is_socket(holder / single_instance::socket_name)) << c.what;
        EXPECT_TRUE(fs::is_regular_file(holder / single_instance::lock_name)) << c.what;
        if (c.runtime_used) {
            // A usable runtime folder means the fallback is not even created in the home.
            EXPECT_FALSE(fs::exists(own)) << c.what;
        } else {
            EXPECT_EQ(mode_of(own), fs::perms::owner_all) << c.what;
            EXPECT_EQ(mode_of(home() / ".velmont-deck"), fs::perms::owner_all) << c.what;
        }
    }
}

// A home so deep that the socket's path is longer than a socket address
// holds is still one instance.
TEST(SingleInstance, AHomeTooDeepForASocketAddressStillHandsOver) {
    RuntimeDirVariable variable(std::nullopt);
    // The two names with their slashes add 122 characters, already beyond the 108 bytes of a Linux
    // socket address, while each name stays below the usual limit of 255.
    const fs::path deep = vdeck_test::home() / std::string(60, 'h') / std::string(60, 'o');
    fs::create_directories(deep);
    const fs::path socket_path = deep / ".velmont-deck" / "run" / single_instance::socket_name;
    // Guards the test itself: with a path that fits, the rest would pass without touching the
    // long-path case.
    ASSERT_GT(socket_path.native().size(), sizeof(sockaddr_un::sun_path));
    const std::string saved = vdeck_test::home().string();
    ::setenv("HOME", deep.c_str(), 1);

    Claim first = single_instance::claim_for_user();
    // EXPECT and the if below stand in for an ASSERT, which would return at once and leave HOME
    // pointing at the deep folder for later tests.
    EXPECT_EQ(first.outcome, Outcome::Primary) << first.message;
    if (first.primary) {
        std::atomic<int> activations{0};
        first.primary->serve([&] { ++activations; });
        Claim second = single_instance::claim_for_user(2s);
        EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.message;
        EXPECT_EQ(activations.load(), 1);
        EXPECT_TRUE(fs::is_socket(socket_path));
        // The instance ends and the next one takes the place its socket left.
        first.primary.reset();
        EXPECT_EQ(single_instance::claim_for_user().outcome, Outcome::Primary);
    }
    ::setenv("HOME", saved.c_str(), 1);
}

// The home's folder is checked as a runtime folder is: what the user put in
// its place is neither used nor written through.
TEST(SingleInstance, TheHomesFolderIsUsedOnlyWhenItIsPrivate) {
    RuntimeDirVariable variable(std::nullopt);
    struct Case {
        const char* what;
        std::function<void(const fs::path& own)> arrange;
    };
    const std::vector<Case> cases{
        {"a folder others may enter",
         [](const fs::path& own) {
             fs::create_directories(own);
             // Replacing the mode gives exactly 0705, whatever the umask left on the new folder.
             fs::permissions(own, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                             fs::perm_options::replace);
         }},
        {"a link to a folder elsewhere",
         [](const fs::path& own) {
             fs::create_directories(vdeck_test::home() / "elsewhere");
             fs::create_directories(own.parent_path());
             fs::create_directory_symlink(vdeck_test::home() / "elsewhere", own);
         }},
        {"a file",
         [](const fs::path& own) { vdeck_test::write_file(own, "user's"); }},
    };
    for (const Case& c : cases) {
        vdeck_test::TempHome fresh;
        const fs::path own = vdeck_test::home() / ".velmont-deck" / "run";
        c.arrange(own);
        // Taken before the claim, so the comparison below catches a claim that tightens the
        // folder's mode instead of refusing it.
        const fs::perms before = mode_of(own);
        Claim claim = single_instance::claim_for_user(200ms);
        EXPECT_EQ(claim.outcome, Outcome::Unavailable) << c.what;
        EXPECT_NE(claim.message.find(own.string()), std::string::npos) << c.what << ": " << claim.message;
        EXPECT_EQ(mode_of(own), before) << c.what;
        // The folder exists in the link case alone. The exists check has to come first, because
        // is_empty throws on a missing path.
        EXPECT_TRUE(!fs::exists(vdeck_test::home() / "elsewhere") || fs::is_empty(vdeck_test::home() / "elsewhere"))
            << c.what;
        if (fs::is_regular_file(own)) {
            EXPECT_EQ(vdeck_test::read_file(own), "user's");
        }
    }
}

// These cases pass the folder directly to claim, so there is no fallback: an unsuitable folder,
// lock or socket path must end as Unavailable with a message.
TEST(SingleInstance, OnlyAPrivateFolderOfTheUsersOwnIsUsed) {
    struct Case {
        const char* what;
        std::function<fs::path()> arrange;
    };
    // Each case runs in a fresh HOME of its own.
    auto home = [] { return vdeck_test::home(); };
    const std::vector<Case> cases{
        {"a missing folder", [&] { return home() / "missing"; }},
        {"a folder others may enter",
         [&] {
             fs::path dir = runtime_folder();
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
             return dir;
         }},
        {"a folder of another user",
         [&] {
             fs::path dir = runtime_folder();
             // The folder is already 0700 when it changes hands, so ownership is what disqualifies
             // it. An empty path reports that chown failed.
             if (chown(dir.c_str(), 65534, 65534) != 0) return fs::path();
             return dir;
         }},
        {"a link to a private folder",
         [&] {
             fs::path link = home() / "run-link";
             fs::create_directory_symlink(runtime_folder(), link);
             return link;
         }},
        {"a lock that is a link",
         [&] {
             fs::path dir = runtime_folder();
             vdeck_test::write_file(home() / "elsewhere", "user's");
             // The lock name leads to a file with known text, so opening it through the link and
             // writing would show up in the content check below.
             fs::create_symlink(home() / "elsewhere", dir / single_instance::lock_name);
             return dir;
         }},
        {"a lock others may read",
         [&] {
             fs::path dir = runtime_folder();
             vdeck_test::write_file(dir / single_instance::lock_name, "");
             fs::permissions(dir / single_instance::lock_name, fs::perms::owner_read | fs::perms::owner_write |
                                                                   fs::perms::others_read);
             return dir;
         }},
        {"a file in the socket's place",
         [&] {
             fs::path dir = runtime_folder();
             // A leftover socket may be replaced, but a regular file under the same name has to
             // survive.
             vdeck_test::write_file(dir / single_instance::socket_name, "user's");
             return dir;
         }},
    };
    for (const Case& c : cases) {
        vdeck_test::TempHome fresh;
        const fs::path dir = c.arrange();
        // Only root can give a folder away: elsewhere that case is skipped.
        if (dir.empty()) continue;
        Claim claim = single_instance::claim(dir, 200ms);
        EXPECT_EQ(claim.outcome, Outcome::Unavailable) << c.what;
        EXPECT_FALSE(claim.message.empty()) << c.what;
        // Nothing of the user's was written through or removed.
        for (const fs::path& users : {home() / "elsewhere", dir / single_instance::socket_name})
            if (fs::is_regular_file(users)) {
                EXPECT_EQ(vdeck_test::read_file(users), "user's") << c.what;
            }
    }
}

TEST(SingleInstance, AHeldLockWithoutAnAnswerStartsNoSecondInstance) {
    const fs::path dir = runtime_folder();
    // Another instance holds the lock and never listens.
    vdeck_test::write_file(dir / single_instance::lock_name, "");
    // Mode 0600 matters: a lock that others may read is refused as Unavailable, and the test would
    // not reach the wait for an answer.
    fs::permissions(dir / single_instance::lock_name, fs::perms::owner_read | fs::perms::owner_write);
    // A flock belongs to the open file description, so this separate open conflicts with the
    // claim's even within one process.
    int held = open((dir / single_instance::lock_name).c_str(), O_RDWR);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    Claim silent = single_instance::claim(dir, 300ms);
    EXPECT_EQ(silent.outcome, Outcome::NoAnswer);
    EXPECT_NE(silent.message.find(single_instance::lock_name), std::string::npos) << silent.message;

    // It listens but never answers.
    int listener = socket_at(dir, true);
    // The kernel completes connections into the listen backlog without an accept, so a client can
    // connect here and then waits in vain for a reply.
    ASSERT_GE(listener, 0);
    EXPECT_EQ(single_instance::claim(dir, 300ms).outcome, Outcome::NoAnswer);
    close(listener);
    close(held);
}

TEST(SingleInstance, TheRunningInstanceAnswersOnlyTheRequest) {
    const fs::path dir = runtime_folder();
    Claim first = single_instance::claim(dir);
    ASSERT_EQ(first.outcome, Outcome::Primary) << first.message;
    std::atomic<int> activations{0};
    first.primary->serve([&] { ++activations; });

    int fd = socket_at(dir, false);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "quit\n", 5), 5);
    char buf[8];
    // Zero is the end of the stream: the instance closed the connection and sent no bytes, not
    // even a refusal.
    EXPECT_EQ(read(fd, buf, sizeof buf), 0) << "closed without an answer";
    close(fd);
    EXPECT_EQ(activations.load(), 0);
    // The rejected request must not stop the serving: a proper launch is still answered, and the
    // count of 1 comes from it alone.
    EXPECT_EQ(single_instance::claim(dir, 2s).outcome, Outcome::HandedOver);
    EXPECT_EQ(activations.load(), 1);
}

}  // namespace
