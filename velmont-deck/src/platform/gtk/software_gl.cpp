#include "platform/gtk/software_gl.hpp"

#include <EGL/egl.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace velmont_deck::gtk::software_gl {

namespace fs = std::filesystem;

namespace {

constexpr const char* egl_vendor_files = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* egl_vendor_dirs = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr const char* gdk_gl = "GDK_GL";

}  // namespace

bool only_software(const fs::path& dev) {
    std::error_code ec;
    if (fs::exists(dev / "nvidiactl", ec)) return false;
    for (fs::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return false;
    return true;
}

void keep_out_of_process() {
    if (std::getenv(egl_vendor_files) || std::getenv(egl_vendor_dirs) || std::getenv(gdk_gl)) return;
    // libglvnd reads its list of EGL drivers once, at the first EGL call:
    // made with an empty list, no EGL driver is loaded in this process.
    setenv(egl_vendor_files, "/dev/null", 1);
    (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    unsetenv(egl_vendor_files);
    // GTK reads its GL switch when it parses its arguments; gtk_init later
    // finds them parsed and only opens the display.
    setenv(gdk_gl, "disable", 1);
    gtk_parse_args(nullptr, nullptr);
    unsetenv(gdk_gl);
}

}  // namespace velmont_deck::gtk::software_gl
