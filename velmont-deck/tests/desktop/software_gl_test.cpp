/*
 * Tests two parts of the software drawing fallback: a decision made from the files in a device
 * folder, and a switch that keeps EGL drivers out of the running process. The first uses temporary
 * folders in place of /dev, so the machine's own hardware does not matter. The second acts on the
 * test process itself.
 */
#include "platform/gtk/software_gl.hpp"

#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "test_home.hpp"

namespace software_gl = velmont_deck::gtk::software_gl;
namespace fs = std::filesystem;

TEST(SoftwareGl, OnlySoftwareWithoutARenderNodeOrNvidiaDevice) {
    struct Case {
        const char* name;
        std::vector<const char*> files;  // under the fake /dev
        bool only_software;
    };
    const Case cases[] = {
        {"no dri folder", {}, true},
        {"a display device only", {"dri/card0"}, true},
        {"a render node", {"dri/card0", "dri/renderD128"}, false},
        {"a render node alone", {"dri/renderD129"}, false},
        {"NVIDIA's device without render node", {"nvidiactl"}, false},
    };
    for (const auto& c : cases) {
        vdeck_test::TempHome dev;
        // An empty ordinary file is enough, as the decision has to follow from the names present.
        for (const char* f : c.files) vdeck_test::write_file(dev.path() / f, "");
        EXPECT_EQ(software_gl::only_software(dev.path()), c.only_software) << c.name;
    }
}

TEST(SoftwareGl, KeepsEglDriversOutOfThisProcessButNotItsChildren) {
    // Values inherited from the shell would make the null checks below fail.
    unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
    unsetenv("GDK_GL");
    software_gl::keep_out_of_process();
    // Children start with the environment as it was.
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
    EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
    // With no driver, no display is to be had, whatever the session offers.
    EXPECT_EQ(eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_NO_DISPLAY);
}
