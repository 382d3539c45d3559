#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "base/paths.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

namespace {
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}
}  // namespace

TEST(AtomicWrite, WritesAndKeepsTheModeOfAReplacedFile) {
    fs::path target = home() / "cfg" / "hooks.json";
    auto r = file_io::write_atomic(target, "one");
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(target), "one");
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(file_io::write_atomic(target, "two"));
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(names_in(home() / "cfg"), std::set<std::string>{"hooks.json"});
}

TEST(AtomicWrite, ANameNearTheSystemsLimitIsStillWritten) {
    const std::string name(250, 'n');
    fs::path target = home() / "long" / name;
    ASSERT_TRUE(file_io::write_atomic(target, "one"));
    ASSERT_TRUE(file_io::write_atomic(target, "two"));
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(names_in(home() / "long"), std::set<std::string>{name});
}

TEST(AtomicWrite, StateFilesArePrivate) {
    fs::path target = paths::state_dir() / "state.json";
    ASSERT_TRUE(file_io::write_state_file(target, "{}"));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(paths::state_dir()), 0700u);
    // A state file outside the program's folder leaves that folder's mode alone.
    ::chmod(home().c_str(), 0755);
    ASSERT_TRUE(file_io::write_state_file(home() / ".velmont-suites.json", "{}"));
    EXPECT_EQ(mode_of(home()), 0755u);
    EXPECT_EQ(mode_of(home() / ".velmont-suites.json"), 0600u);
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporary) {
    // A folder at the target makes the rename fail after the temporary was written.
    fs::path target = home() / "d" / "config.json";
    write_file(target / "inside", "x");
    auto r = file_io::write_atomic(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(read_file(target / "inside"), "x");
    EXPECT_EQ(names_in(home() / "d"), std::set<std::string>{"config.json"});
}

// The temporary is a fresh file of this call: a user's file under any name
// that an older writer used (or one already holding our temporary's form)
// is never opened, truncated or removed, whether the write succeeds or not.
TEST(AtomicWrite, NeverTouchesAUsersFileOfAnyName) {
    const char* names[] = {"AGENTS.md.tmp", "AGENTS.velmont-rules.tmp", "AGENTS.velmont.tmp", "AGENTS.md.vd-tmp",
                           ".AGENTS.md.vd-0000000000000000.tmp"};
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing write" : "successful write");
        fs::path dir = home() / (fails ? "failing" : "fine");
        std::set<std::string> expected{"AGENTS.md"};
        for (const char* name : names) {
            write_file(dir / name, std::string("mine: ") + name);
            expected.insert(name);
        }
        // A folder at the target makes the rename fail once the temporary is written.
        if (fails) write_file(dir / "AGENTS.md" / "inside", "x");
        auto r = file_io::write_atomic(dir / "AGENTS.md", "new");
        EXPECT_EQ(r.has_value(), !fails);
        for (const char* name : names) EXPECT_EQ(read_file(dir / name), std::string("mine: ") + name);
        EXPECT_EQ(names_in(dir), expected);
    }
    // A link standing where an older writer put its temporary is not followed either.
    fs::path dir = home() / "linked";
    write_file(home() / "victim", "keep");
    fs::create_directories(dir);
    fs::create_symlink(home() / "victim", dir / "x.json.tmp");
    ASSERT_TRUE(file_io::write_atomic(dir / "x.json", "{}"));
    EXPECT_EQ(read_file(home() / "victim"), "keep");
    EXPECT_EQ(fs::read_symlink(dir / "x.json.tmp"), home() / "victim");
}

// Files made for the user get the mode asked at creation less the umask;
// only the program's own state is forced private, and a script stays
// runnable by its owner.
TEST(AtomicWrite, NewFilesHonourTheUmask) {
    struct Case {
        const char* name;
        mode_t umask;
        file_io::WriteOptions opts;
        std::optional<mode_t> existing;
        mode_t mode;
    };
    file_io::WriteOptions plain, script, state;
    script.new_file_mode = 0777;
    script.owner_executable = true;
    state.private_state = true;
    const Case cases[] = {
        {"plain file, umask 022", 022, plain, std::nullopt, 0644},
        {"plain file, umask 027", 027, plain, std::nullopt, 0640},
        {"plain file, umask 077", 077, plain, std::nullopt, 0600},
        {"script, umask 022", 022, script, std::nullopt, 0755},
        {"script, umask 077", 077, script, std::nullopt, 0700},
        {"script, umask 0177", 0177, script, std::nullopt, 0700},
        {"script replacing a 0640 file", 022, script, 0640, 0740},
        {"plain file replacing a 0604 file", 077, plain, 0604, 0604},
        {"state file, umask 0277", 0277, state, std::nullopt, 0600},
        {"state file replacing a 0644 one", 022, state, 0644, 0600},
    };
    const mode_t saved = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = home() / "modes" / c.name;
        if (c.existing) {
            write_file(target, "old");
            ::chmod(target.c_str(), *c.existing);
        }
        ::umask(c.umask);
        auto r = file_io::write_atomic(target, "new", c.opts);
        ::umask(022);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(mode_of(target), c.mode);
    }
    ::umask(saved);
}

TEST(AtomicWrite, UnchangedBytesLeaveTheFileAlone) {
    fs::path target = home() / "f.json";
    write_file(target, "same");
    auto before = fs::last_write_time(target);
    file_io::WriteOptions opts;
    opts.skip_if_unchanged = true;
    auto r = file_io::write_atomic(target, "same", opts);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, file_io::WriteOutcome::Unchanged);
    EXPECT_EQ(fs::last_write_time(target), before);
}

TEST(ReadText, RefusesInvalidUtf8AndReportsSystemErrors) {
    write_file(home() / "bad", "a\xff");
    auto bad = file_io::read_text(home() / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
    auto missing = file_io::read_text(home() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(ReadBytes, WholeFilesOfAnySizeAndNoFolders) {
    for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{300001}}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        write_file(home() / "f", bytes);
        auto read = file_io::read_bytes(home() / "f");
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(*read, bytes) << size;
    }
    // A regular file whose size says nothing of its content is read to its end.
    auto status = file_io::read_bytes("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("\nPid:"), std::string::npos);
    fs::create_directories(home() / "dir");
    auto dir = file_io::read_bytes(home() / "dir");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
}

// Anything but a regular file fails at once: opening a pipe for reading
// would otherwise wait for a writer, and a device would never end.
TEST(ReadBytes, RefusesPipesSocketsAndDevicesAtOnce) {
    fs::path dir = home() / "odd";
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (dir / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "fifo", dir / "fifo-link");
    for (const char* name : {"fifo", "sock", "zero", "fifo-link"}) {
        auto r = file_io::read_text(dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Io) << name;
        EXPECT_EQ(r.error().message(), name == std::string("sock") ? "No such device or address (os error 6)"
                                                                   : "not a regular file")
            << name;
    }
    ::close(sock);
}

// A folder the user may not write takes no temporary: the write fails and
// leaves the file, or, for a user's own file that asks for it, goes to the
// file in place. Runs as nobody, since root may write anywhere.
TEST(AtomicWrite, AFailedTemporaryFailsOrWritesInPlace) {
    fs::path dir = home() / "locked";
    write_file(dir / "hooks.json", "old");
    vdeck_test::hand_over(dir);
    ::chmod(dir.c_str(), 0500);
    auto got = vdeck_test::run_unprivileged([&] {
        std::string out;
        auto plain = file_io::write_atomic(dir / "hooks.json", "new");
        out += (plain ? std::string("written") : plain.error().message()) + "|" + read_file(dir / "hooks.json") + "\n";
        file_io::WriteOptions in_place;
        in_place.direct_write_fallback = true;
        auto direct = file_io::write_atomic(dir / "hooks.json", "new", in_place);
        out += (direct ? std::string("written") : direct.error().message()) + "|" + read_file(dir / "hooks.json") + "\n";
        return out;
    });
    ::chmod(dir.c_str(), 0755);
    if (!got) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(*got, "Permission denied (os error 13)|old\nwritten|new\n");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"hooks.json"});
}

// A file kept as a link (a dotfile in another folder) is written where the
// link finally leads, the temporary beside that file, and the link stays.
TEST(AtomicWrite, AFileKeptAsALinkIsWrittenWhereItLeads) {
    struct Case {
        const char* name;
        // Links to make, relative to HOME: where, and the link's text ("~/"
        // for the HOME of the case).
        std::vector<std::pair<std::string, std::string>> links;
        file_io::WriteOptions opts;
        // Where the bytes land, relative to HOME; none for a refused write.
        std::optional<std::string> lands;
        mode_t mode;
    };
    file_io::WriteOptions plain, state, replace;
    state.private_state = true;
    replace.through_links = false;
    const Case cases[] = {
        {"absolute link", {{"cfg/x.json", "~/dotfiles/x.json"}}, plain, "dotfiles/x.json", 0640},
        {"relative link", {{"cfg/x.json", "../dotfiles/x.json"}}, plain, "dotfiles/x.json", 0640},
        {"chain of links", {{"cfg/x.json", "y.json"}, {"cfg/y.json", "~/dotfiles/x.json"}}, plain, "dotfiles/x.json", 0640},
        {"link to a file not made yet", {{"cfg/x.json", "~/dotfiles/new.json"}}, plain, "dotfiles/new.json", 0644},
        {"state file", {{".velmont-deck/x.json", "~/dotfiles/x.json"}}, state, "dotfiles/x.json", 0600},
        {"link told not to be followed", {{"cfg/x.json", "~/dotfiles/x.json"}}, replace, "cfg/x.json", 0644},
        {"link into a folder that is not there", {{"cfg/x.json", "~/gone/x.json"}}, plain, std::nullopt, 0},
        {"loop of links", {{"cfg/x.json", "y.json"}, {"cfg/y.json", "x.json"}}, plain, std::nullopt, 0},
    };
    const mode_t saved = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vdeck_test::TempHome case_home;
        write_file(home() / "dotfiles/x.json", "old");
        ::chmod((home() / "dotfiles/x.json").c_str(), 0640);
        std::vector<std::pair<fs::path, fs::path>> links;
        for (const auto& [at, text] : c.links) {
            links.emplace_back(home() / at, text.starts_with("~/") ? paths::expand_tilde(text) : fs::path(text));
            fs::create_directories(links.back().first.parent_path());
            fs::create_symlink(links.back().second, links.back().first);
        }
        auto r = file_io::write_atomic(links.front().first, "new", c.opts);
        EXPECT_EQ(r.has_value(), c.lands.has_value()) << (r ? "written" : r.error().message());
        if (c.lands) {
            EXPECT_EQ(read_file(home() / *c.lands), "new");
            EXPECT_EQ(mode_of(home() / *c.lands), c.mode);
        } else {
            EXPECT_FALSE(fs::exists(home() / "gone"));
        }
        if (c.opts.through_links) {
            std::error_code ec;
            for (const auto& [at, text] : links) EXPECT_EQ(fs::read_symlink(at, ec), text) << at;
        } else {
            EXPECT_EQ(read_file(home() / "dotfiles/x.json"), "old");
        }
        EXPECT_EQ(vdeck_test::temporaries_in(home()), std::vector<std::string>{});
    }
    ::umask(saved);
}

TEST(AtomicWrite, ALinkThatLeadsNowhereWritableIsNamedInTheError) {
    fs::create_directories(home() / "cfg");
    fs::create_symlink(home() / "unmounted/dotfiles/x.json", home() / "cfg/x.json");
    auto r = file_io::write_state_file(home() / "cfg/x.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), home().string() + "/cfg/x.json is a link to " + home().string() +
                                       "/unmounted/dotfiles/x.json, whose folder does not exist");
    EXPECT_EQ(fs::read_symlink(home() / "cfg/x.json"), home() / "unmounted/dotfiles/x.json");
}

// A pipe, a device or a folder where the file goes, or at the end of its
// links, is the user's: the write fails and it stands as it was.
TEST(AtomicWrite, NeverReplacesAnythingButARegularFile) {
    const fs::path dir = home() / "cfg";
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    fs::create_symlink("/dev/null", dir / "to-null");
    fs::create_symlink("folder", dir / "to-folder");
    for (const char* name : {"fifo", "to-fifo", "to-null", "to-folder"}) {
        SCOPED_TRACE(name);
        auto r = file_io::write_state_file(dir / name, "{}");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().ends_with(" is not a regular file")) << r.error().message();
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_TRUE(fs::is_symlink(dir / "to-fifo"));
}
