// The executable must start headless without the desktop's libraries: it
// links none of them, and a headless run never loads the desktop object.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "test_home.hpp"

namespace fs = std::filesystem;

namespace {

struct Ran {
    int status = -1;
    std::string out;
};

Ran run(const std::string& command) {
    Ran r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const char* const desktop_libraries[] = {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup",
                                         "libcurl", "libssl", "libcrypto", "libsqlite", "libX11", "libXtst",
                                         "libxdo", "libnotify", "libkeybinder", "libglib", "libboost"};

}  // namespace

TEST(ExecutableDependencies, LinksNoGuiHttpOrDatabaseLibrary) {
    Ran ldd = run("ldd '" + std::string(VELMONT_DECK_BIN) + "' 2>&1");
    ASSERT_EQ(ldd.status, 0) << ldd.out;
    ASSERT_NE(ldd.out.find("libc.so"), std::string::npos) << ldd.out;
    for (const char* lib : desktop_libraries) EXPECT_EQ(ldd.out.find(lib), std::string::npos) << lib << "\n" << ldd.out;
}

TEST(ExecutableDependencies, HeadlessRunLoadsNoDesktopLibrary) {
    // Reached through a link named vdeck, as ~/.velmont-deck/bin/vdeck is.
    const fs::path link = vdeck_test::home() / "vdeck";
    fs::create_symlink(VELMONT_DECK_BIN, link);
    Ran r = run("LD_DEBUG=libs '" + link.string() + "' version 2>&1");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("{\"error\":{\"code\":\"INVALID_ARGUMENT\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libvelmont-deck-desktop"), std::string::npos) << r.out;
    for (const char* lib : desktop_libraries) EXPECT_EQ(r.out.find(lib), std::string::npos) << lib;
}
