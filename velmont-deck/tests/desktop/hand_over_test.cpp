// A second launch of the real executable hands over to the running instance
// without a session bus and without a display of its own, and one that finds
// no running instance goes on to start the desktop.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/single_instance.hpp"
#include "run_command.hpp"
#include "test_home.hpp"

namespace fs = std::filesystem;
using velmont_deck::single_instance::Claim;

namespace {

// The executable with no display, no session bus and this runtime folder,
// or none.
vdeck_test::Ran launch(const std::optional<fs::path>& runtime) {
    const std::string folder = runtime ? "XDG_RUNTIME_DIR='" + runtime->string() + "'" : "-u XDG_RUNTIME_DIR";
    return vdeck_test::run_command("env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS " + folder +
                                   " timeout 30 '" + VELMONT_DECK_BIN + "' 2>&1");
}

fs::path private_folder(const char* name) {
    fs::path dir = vdeck_test::home() / name;
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    return dir;
}

TEST(HandOver, ASecondLaunchWithoutASessionBusActivatesTheRunningInstance) {
    const fs::path runtime = private_folder("run");
    Claim running = velmont_deck::single_instance::claim(runtime);
    ASSERT_EQ(running.outcome, Claim::Outcome::Primary) << running.message;
    std::atomic<int> activations{0};
    running.primary->serve([&] { ++activations; });

    vdeck_test::Ran second = launch(runtime);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(activations.load(), 1);

    // Nobody runs: the launch goes on to the desktop, which needs a display.
    running.primary.reset();
    vdeck_test::Ran alone = launch(private_folder("run-alone"));
    EXPECT_EQ(alone.status, 101) << alone.out;
    EXPECT_NE(alone.out.find("cannot open a display"), std::string::npos) << alone.out;
}

}  // namespace

namespace {

// Started from a shell without a login session (no XDG_RUNTIME_DIR), the
// launch still finds the instance running on its home.
TEST(HandOver, ALaunchWithoutARuntimeFolderActivatesTheInstanceOnItsHome) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("XDG_RUNTIME_DIR");
    Claim running = velmont_deck::single_instance::claim_for_user();
    if (kept) ::setenv("XDG_RUNTIME_DIR", kept->c_str(), 1);
    ASSERT_EQ(running.outcome, Claim::Outcome::Primary) << running.message;
    std::atomic<int> activations{0};
    running.primary->serve([&] { ++activations; });

    vdeck_test::Ran second = launch(std::nullopt);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(activations.load(), 1);
    EXPECT_TRUE(fs::is_socket(vdeck_test::home() / ".velmont-deck" / "run" / "velmont-deck.sock"));
}

}  // namespace
