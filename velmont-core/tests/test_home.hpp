#pragma once
// Test helpers: a temporary HOME and small file-tree builders.

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace vdeck_test {

namespace fs = std::filesystem;

class TempHome {
public:
    // In `base`: a test that writes many small files may want one in memory.
    explicit TempHome(const fs::path& base = fs::temp_directory_path()) {
        std::string tmpl = (base / "vdeck-home-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        dir_ = made ? fs::path(made) : fs::path(tmpl);
        const char* old = std::getenv("HOME");
        if (old) old_home_ = old;
        had_home_ = old != nullptr;
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("USERPROFILE");
    }
    ~TempHome() {
        if (had_home_) ::setenv("HOME", old_home_.c_str(), 1);
        else ::unsetenv("HOME");
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
    std::string old_home_;
    bool had_home_ = false;
};

// The HOME of the running test.
inline fs::path home() { return fs::path(std::getenv("HOME")); }

inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// An executable script (mode 0755), such as a fake `npx` or login shell.
// Written beside and renamed into place, so that a script being replaced
// while a child still runs the old one never fails to start ("text busy").
inline fs::path write_script(const fs::path& p, const std::string& content) {
    fs::path temp = p;
    temp += ".new";
    write_file(temp, content);
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::rename(temp, p);
    return p;
}

// The folder that the tests' login shell puts first on the PATH it reports
// (test_main.cpp sets SHELL to that shell), so that a program the code
// under test starts by name (npx, a probed tool) is the test's fake. It is
// emptied after each test.
inline fs::path fake_bin() {
    const char* dir = std::getenv("VDECK_TEST_FAKE_BIN");
    return dir ? fs::path(dir) : fs::path();
}
inline fs::path fake_program(const std::string& name, const std::string& script) {
    return write_script(fake_bin() / name, script);
}

// The names of the writer's temporaries (".<name>.vd-<random>.tmp") left
// anywhere below `dir`.
inline std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(".") && name.find(".vd-") != std::string::npos && name.ends_with(".tmp"))
            out.push_back(it->path().string());
    }
    return out;
}

// While it lives, no file of the process may grow past `bytes`: a write
// beyond fails with "File too large", also for root, which no file mode
// stops.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit tiny = saved_;
        tiny.rlim_cur = bytes;
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &tiny);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, SIG_DFL);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
};

// A folder of the test's own on another file system than HOME, where one
// is at hand (a tmpfs /dev/shm beside a disk): there a move is a copy and a
// removal. `dir` is empty where there is none.
struct OtherDevice {
    fs::path dir;
    OtherDevice() {
        std::string tmpl = "/dev/shm/vdeck-other-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return;
        struct stat a {}, b {};
        if (::stat(tmpl.c_str(), &a) == 0 && ::stat(home().c_str(), &b) == 0 && a.st_dev != b.st_dev) dir = tmpl;
        else fs::remove_all(tmpl);
    }
    ~OtherDevice() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    OtherDevice(const OtherDevice&) = delete;
    OtherDevice& operator=(const OtherDevice&) = delete;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vdeck_test
