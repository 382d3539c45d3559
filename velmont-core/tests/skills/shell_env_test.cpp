/*
 * Checks how a PATH value is obtained from a login shell: a list of shells is built, the shells
 * are run in turn with a script that prints PATH between two markers, and the first usable value
 * wins. The stages are tested on their own first, then the whole probe runs against fake shells
 * written under the test's home directory.
 */
#include "skills/shell_env.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "test_home.hpp"

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_script;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The given shell moves to the front of the fixed three without being repeated: /bin/bash gives
// bash, zsh, sh. A null, an empty string or a path that is not valid UTF-8 leaves just the three.
TEST(LoginPath, CandidateShells) {
    using List = std::vector<std::string>;
    struct Case {
        const char* shell;
        List expected;
    } cases[] = {
        {nullptr, {"/bin/zsh", "/bin/bash", "/bin/sh"}},
        {"", {"/bin/zsh", "/bin/bash", "/bin/sh"}},
        {"/bin/sh", {"/bin/sh", "/bin/zsh", "/bin/bash"}},
        {"/bin/bash", {"/bin/bash", "/bin/zsh", "/bin/sh"}},
        {"/bin/zsh", {"/bin/zsh", "/bin/bash", "/bin/sh"}},
        {"/usr/bin/fish", {"/usr/bin/fish", "/bin/zsh", "/bin/bash", "/bin/sh"}},
        {"/opt/\xff", {"/bin/zsh", "/bin/bash", "/bin/sh"}},
    };
    for (const Case& c : cases) EXPECT_EQ(shell_env::candidate_shells(c.shell), c.expected) << (c.shell ? c.shell : "unset");
}

// The value is trimmed, and a blank one or one without a closing marker counts as no answer.
TEST(LoginPath, ValueBetweenTheFirstTwoMarkers) {
    const std::string m(shell_env::marker);
    struct Case {
        std::string output;
        std::optional<std::string> expected;
    } cases[] = {
        {m + "/usr/bin:/bin" + m, "/usr/bin:/bin"},
        {"Welcome back!\n" + m + "  /a:/b\n" + m + "bye\n", "/a:/b"},
        {m + "/first" + m + m + "/second" + m, "/first"},
        {m + " \t\n " + m, std::nullopt},
        {m + "/no/closing/marker", std::nullopt},
        {"no markers at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(shell_env::extract_marked_path(c.output), c.expected) << c.output;
}

TEST(LoginPath, ProbeAsksEachShellInTurn) {
    const fs::path dir = home() / "shells";
    const fs::path args_log = home() / "args.log";
    // Each fake shell runs the probe script with its own PATH.
    auto shell = [&](const std::string& name, const std::string& body) {
        return write_script(dir / name, "#!/bin/sh\n" + body + "\n").string();
    };
    // The shell is called with -ilc and then the script, so the script is $2. The log is opened
    // with >, so a later run replaces it and the final check sees one call.
    std::string greeting = shell("greeting", "printf '%s\\n' \"$@\" > '" + args_log.string() +
                                                 "'\necho 'Good morning'\nPATH=/greeted:/bin; eval \"$2\"\necho done");
    // PATH is a single space by then, so /bin/sh has to be named in full.
    std::string blank = shell("blank", "PATH=' '; /bin/sh -c \"$2\"");
    std::string failing = shell("failing", "PATH=/failed; eval \"$2\"; exit 1");
    // With exec the sleep takes over the shell's own process instead of running as its child.
    std::string hanging = shell("hanging", "exec sleep 30");
    std::string missing = (dir / "no-such-shell").string();

    struct Case {
        const char* name;
        std::vector<std::string> shells;
        std::optional<std::string> expected;
    } cases[] = {
        {"greeting ignored", {greeting}, "/greeted:/bin"},
        {"missing shell skipped", {missing, greeting}, "/greeted:/bin"},
        {"blank value: next shell", {blank, greeting}, "/greeted:/bin"},
        {"failure status after the value", {failing, greeting}, "/failed"},
        {"no answer in time: next shell", {hanging, failing}, "/failed"},
        {"nothing found", {missing, blank}, std::nullopt},
    };
    // Long enough for a fake shell to answer on a loaded machine; the hanging one still costs it once.
    for (const Case& c : cases) {
        auto started = std::chrono::steady_clock::now();
        // The limit applies to one shell at a time: after the hanging shell has used up its 1500
        // ms, the next one still gets to answer.
        EXPECT_EQ(shell_env::probe_login_path(c.shells, 1500ms), c.expected) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }
    EXPECT_EQ(read_file(args_log), "-ilc\n" + shell_env::probe_script() + "\n");
}

TEST(LoginPath, ProbeScript) {
    EXPECT_EQ(shell_env::probe_script(), "printf '__VELMONT_DECK_PATH__%s__VELMONT_DECK_PATH__' \"$PATH\"");
}
