// The executable must start headless without the desktop's libraries: it
// links none of them, and a headless run never loads the desktop object.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_command.hpp"
#include "test_home.hpp"

namespace fs = std::filesystem;

namespace {

const char* const desktop_libraries[] = {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup",
                                         "libcurl", "libssl", "libcrypto", "libsqlite", "libX11", "libXtst",
                                         "libxdo", "libnotify", "libkeybinder", "libayatana", "libglib", "libboost"};

}  // namespace

TEST(ExecutableDependencies, LinksNoGuiHttpOrDatabaseLibrary) {
    vdeck_test::Ran ldd = vdeck_test::run_command("ldd '" + std::string(VELMONT_DECK_BIN) + "' 2>&1");
    ASSERT_EQ(ldd.status, 0) << ldd.out;
    ASSERT_NE(ldd.out.find("libc.so"), std::string::npos) << ldd.out;
    for (const char* lib : desktop_libraries) EXPECT_EQ(ldd.out.find(lib), std::string::npos) << lib << "\n" << ldd.out;
}

TEST(ExecutableDependencies, HeadlessRunLoadsNoDesktopLibrary) {
    // Reached through a link named vdeck, as ~/.velmont-deck/bin/vdeck is.
    const fs::path link = vdeck_test::home() / "vdeck";
    fs::create_symlink(VELMONT_DECK_BIN, link);
    vdeck_test::Ran r = vdeck_test::run_command("LD_DEBUG=libs '" + link.string() + "' version 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("{\"appVersion\":\"0.18.0\",\"contract\":1,\"schema\":1}"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libvelmont-deck-desktop"), std::string::npos) << r.out;
    for (const char* lib : desktop_libraries) EXPECT_EQ(r.out.find(lib), std::string::npos) << lib;
}
