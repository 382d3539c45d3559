// Every test runs with a fresh temporary HOME, so nothing touches the real
// one, and with a login shell of its own, so that no real shell start-up
// file runs and programs started by name can be faked (vdeck_test::fake_bin).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_home.hpp"

namespace {

namespace fs = std::filesystem;

class TempHomeListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        home_ = std::make_unique<vdeck_test::TempHome>();
        // The real npx would fetch the skills package from the network; a
        // test that needs npx writes its own fake over this one.
        if (!vdeck_test::fake_bin().empty())
            vdeck_test::fake_program("npx", "#!/bin/sh\necho 'npx is not faked in this test' >&2\nexit 127\n");
    }
    void OnTestEnd(const testing::TestInfo&) override {
        home_.reset();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(vdeck_test::fake_bin(), ec)) fs::remove_all(entry.path(), ec);
    }
    std::unique_ptr<vdeck_test::TempHome> home_;
};

// The login PATH is asked once per process, so the fake folder lives as
// long as the process: SHELL answers the probe with that folder first.
class FakeLoginShell {
public:
    FakeLoginShell() {
        std::string tmpl = (fs::temp_directory_path() / "vdeck-programs-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        fs::create_directories(dir_ / "bin");
        fs::path shell = vdeck_test::write_script(dir_ / "login-shell",
                                                  "#!/bin/sh\n"
                                                  "# Called as `login-shell -ilc <script>`.\n"
                                                  "PATH=\"$VDECK_TEST_LOGIN_PATH\"; export PATH\n"
                                                  "exec /bin/sh -c \"$2\"\n");
        const char* path = std::getenv("PATH");
        std::string login_path = (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
        ::setenv("VDECK_TEST_FAKE_BIN", (dir_ / "bin").c_str(), 1);
        ::setenv("VDECK_TEST_LOGIN_PATH", login_path.c_str(), 1);
        ::setenv("SHELL", shell.c_str(), 1);
    }
    ~FakeLoginShell() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    FakeLoginShell login_shell;
    testing::UnitTest::GetInstance()->listeners().Append(new TempHomeListener);
    return RUN_ALL_TESTS();
}
