// velmont-deck: one executable, two modes. Headless (`vdeck ...`) answers
// with one JSON line and never loads a GUI library; the desktop application
// lives in libvelmont-deck-desktop.so, next to this executable in the build
// tree or in the program's own lib folder once installed, and is loaded only
// when it is wanted.

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/entry_args.hpp"
#include "app/headless.hpp"

namespace {

constexpr const char* desktop_library = "libvelmont-deck-desktop.so";

int run_desktop(int argc, char** argv) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "velmont-deck: cannot find the running executable: %s\n", ec.message().c_str());
        return 101;
    }
    const std::filesystem::path beside = exe.parent_path() / desktop_library;
    const std::filesystem::path installed = exe.parent_path() / VDECK_INSTALLED_LIBDIR / desktop_library;
    const std::filesystem::path& library = std::filesystem::exists(beside, ec) ? beside : installed;
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "velmont-deck: cannot load the desktop application: %s\n", dlerror());
        return 101;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "deck_desktop_main"));
    if (!entry) {
        std::fprintf(stderr, "velmont-deck: %s has no desktop entry point\n", library.c_str());
        return 101;
    }
    return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = velmont_deck::headless::process_arguments(argc, argv);
    if (auto headless = velmont_deck::headless::vdeck_args(args)) return velmont_deck::headless::run(*headless);
    return run_desktop(argc, argv);
}
