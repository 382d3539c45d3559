// The note of the hook files the program emptied, against what users do to
// their folders and to the note itself.
#include "hooks/emptied_hook_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "at_once.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "hook_file_fixture.hpp"
#include "json/write.hpp"
#include "process_probe.hpp"
#include "stoppable_mount.hpp"
#include "unprivileged.hpp"

namespace {

using namespace velmont_core;
using namespace vdeck_test;
namespace fs = std::filesystem;

const fs::path record() { return paths::state_dir() / "emptied-hook-files.json"; }

// The records kept aside, by name, with what they hold.
std::map<std::string, std::string> kept_aside() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths::state_dir(), ec))
        if (e.path().filename().string().starts_with("emptied-hook-files.unreadable-"))
            out[e.path().filename().string()] = read_file(e.path());
    return out;
}

void start_afresh() {
    for (const char* d : {".grok", ".kiro", ".copilot", ".config", ".velmont-deck", "dotfiles", "src", "drive", "work"})
        fs::remove_all(home() / d);
}

// A member of the user's beside "hooks", written where the file's links lead.
void add_a_note(const fs::path& file) {
    json::Value doc = read_json(file);
    doc.set("description", "mine");
    const fs::path at = fs::is_symlink(file) ? fs::read_symlink(file) : file;
    write_file(at, *json::write(doc, json::Style::Pretty));
}

HookFileTool::Pairs none() { return {}; }

// A record that does not read (a hand edit, a damaged disk) is kept aside,
// beside it and never deleted, and a new one begun: a round that switches
// hooks off never stops on it, and the files it empties are the program's
// to fill again.
TEST(EmptiedHookFiles, ARecordThatDoesNotReadIsKeptAsideAndANewOneBegun) {
    const struct {
        const char* name;
        std::string bytes;
    } damaged[] = {
        {"cut short", R"({"emptied": [{"path": )"},
        {"not a list", R"({"emptied": {}, "version": 1})"},
        {"not UTF-8", "{\"emptied\": [], \"x\": \"\xff\"}"},
    };
    for (const auto& t : hook_file_tools()) {
        for (const auto& damage : damaged) {
            SCOPED_TRACE(t.name() + ": " + damage.name);
            start_afresh();
            ResolvedAdapter adapter = default_adapter(t.tool);
            std::vector<LibraryHook> seven;
            for (int i = 1; i <= 7; ++i) seven.push_back(simple("h" + std::to_string(i)));
            auto late = simple("late");
            ASSERT_TRUE(t.sync(adapter, pairs_of(seven)));
            // Files kept as links among plain ones, one holding a note of the user's.
            const std::set<std::string> linked{"h1", "h4", "h6"};
            for (const auto& id : linked) keep_in_dotfiles(t, t.dir(), id);
            add_a_note(t.dir() / "h5.json");
            write_file(record(), damage.bytes);

            auto off = t.sync(adapter, pairs_of({late}));
            ASSERT_TRUE(off) << off.error().code << ": " << off.error().message;
            EXPECT_EQ(t.state_of(late, adapter), LinkState::Enabled);
            for (const auto& h : seven) {
                const fs::path file = t.dir() / (h.manifest.id + ".json");
                EXPECT_EQ(t.state_of(h, adapter), LinkState::Disabled) << h.manifest.id;
                bool kept = linked.contains(h.manifest.id) || h.manifest.id == "h5";
                EXPECT_EQ(fs::exists(file), kept) << h.manifest.id;
                EXPECT_EQ(fs::is_symlink(file), linked.contains(h.manifest.id)) << h.manifest.id;
            }
            auto aside = kept_aside();
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(aside.begin()->second, damage.bytes);

            // The files emptied under the new record take their hooks back.
            ASSERT_TRUE(t.sync(adapter, pairs_of(seven)));
            for (const auto& h : seven) EXPECT_EQ(t.state_of(h, adapter), LinkState::Enabled) << h.manifest.id;
            for (const auto& id : linked) EXPECT_TRUE(fs::is_symlink(t.dir() / (id + ".json"))) << id;

            // Damaged again within the same second, the earlier one stays.
            write_file(record(), damage.bytes + " ");
            ASSERT_TRUE(t.sync(adapter, none()));
            aside = kept_aside();
            ASSERT_EQ(aside.size(), 2u);
            std::set<std::string> held;
            for (const auto& [name, bytes] : aside) held.insert(bytes);
            EXPECT_EQ(held, (std::set<std::string>{damage.bytes, damage.bytes + " "}));
        }
    }
    start_afresh();
}

// A note vouches for the file the program emptied, not for the bytes: the
// program's emptied form is what any JSON tool writes for empty hooks, so a
// file of the user's holding exactly those bytes elsewhere is theirs. After
// the program emptied fmt.json, a link into ~/dotfiles, the user (i) points
// the tool's setting at a folder of theirs holding their own fmt.json, the
// old folder left as it is; (ii) puts a plain file of theirs in place of
// the link; (iii) points the link at another file of theirs. Neither a
// switch-on nor a switch-off then touches their file.
TEST(EmptiedHookFiles, ANoteVouchesOnlyForTheFileItWasMadeFor) {
    for (const auto& t : hook_file_tools()) {
        const fs::path theirs_dir = home() / "work" / (t.name() + "-hooks");
        const struct Case {
            const char* name;
            std::function<fs::path(ResolvedAdapter&, const std::string& emptied)> user;
        } cases[] = {
            {"the setting pointed at a folder of theirs",
             [&](ResolvedAdapter& adapter, const std::string& emptied) {
                 write_file(theirs_dir / "fmt.json", emptied);
                 adapter.hooks_dir = theirs_dir;
                 return theirs_dir / "fmt.json";
             }},
            {"the link replaced by a plain file",
             [&](ResolvedAdapter&, const std::string& emptied) {
                 fs::remove(t.dir() / "fmt.json");
                 write_file(t.dir() / "fmt.json", emptied);
                 return t.dir() / "fmt.json";
             }},
            {"the link pointed at another file",
             [&](ResolvedAdapter&, const std::string& emptied) {
                 const fs::path other = home() / "dotfiles" / t.name() / "mine.json";
                 write_file(other, emptied);
                 fs::remove(t.dir() / "fmt.json");
                 fs::create_symlink(other, t.dir() / "fmt.json");
                 return other;
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(t.name() + ": " + c.name);
            start_afresh();
            auto fmt = simple("fmt");
            ResolvedAdapter adapter = default_adapter(t.tool);
            ASSERT_TRUE(t.sync(adapter, pairs_of({fmt})));
            keep_in_dotfiles(t, t.dir(), "fmt");
            ASSERT_TRUE(t.sync(adapter, none()));
            const fs::path emptied_file = home() / "dotfiles" / t.name() / "fmt.json";
            const std::string emptied = read_file(emptied_file);
            ASSERT_EQ(parse(emptied), parse(t.emptied));

            const fs::path theirs = c.user(adapter, emptied);
            const fs::path path = *adapter.hooks_dir / "fmt.json";
            const bool linked = fs::is_symlink(path);
            auto on = t.sync(adapter, pairs_of({fmt}));
            EXPECT_FALSE(on) << "written into " << theirs;
            if (!on) {
                EXPECT_EQ(on.error().code, "conflict_real_file_at_target");
            }
            EXPECT_EQ(read_file(theirs), emptied);
            EXPECT_EQ(fs::is_symlink(path), linked);
            ASSERT_TRUE(t.sync(adapter, none()));
            EXPECT_EQ(read_file(theirs), emptied);
            EXPECT_EQ(fs::is_symlink(path), linked);
        }
    }
    start_afresh();
}

// A note stays while its file is away for a while and comes back as it
// was: a drive holding the tool's or its hooks folder taken away, the hooks
// folder moved with the tool's setting and the old one made again (as the
// tool or Stow does), the hooks folder a link into a repository checked out
// at a branch without the file and back (the file written anew), the hooks
// folder a mount point with its drive away. Another tool's note changes in
// the meantime; it looks at none of these notes, and keeps its own.
TEST(EmptiedHookFiles, ANoteStaysWhileItsFileIsAwayForAWhile) {
    const auto& all = hook_file_tools();
    for (std::size_t n = 0; n < all.size(); ++n) {
        const HookFileTool &t = all[n], &other = all[(n + 1) % all.size()];
        const fs::path tool_folder = t.dir().parent_path(), drive = home() / "drive", away = home() / "drive-away";
        const fs::path repository = home() / "dotfiles" / (t.name() + "-hooks");
        const struct Case {
            const char* name;
            std::function<void()> set_up;
            std::function<void(ResolvedAdapter&)> take_away;
            std::function<void()> bring_back;
        } cases[] = {
            {"the tool's folder a link onto a drive",
             [&] {
                 fs::create_directories(drive / "tool");
                 fs::create_symlink(drive / "tool", tool_folder);
             },
             [&](ResolvedAdapter&) { fs::rename(drive, away); }, [&] { fs::rename(away, drive); }},
            {"the hooks folder a link onto a drive",
             [&] {
                 fs::create_directories(drive / "hooks");
                 fs::create_directories(tool_folder);
                 fs::create_symlink(drive / "hooks", t.dir());
             },
             [&](ResolvedAdapter&) { fs::rename(drive, away); }, [&] { fs::rename(away, drive); }},
            {"the hooks folder moved with the setting, the old one made again", [] {},
             [&](ResolvedAdapter& adapter) {
                 const fs::path moved = home() / ".config" / t.name() / "hooks";
                 fs::create_directories(moved.parent_path());
                 fs::rename(t.dir(), moved);
                 adapter.hooks_dir = moved;
                 fs::create_directories(t.dir());
             },
             [] {}},
            {"the hooks folder a link into a repository, checked out without the file and back",
             [&] {
                 write_file(repository / "README.md", "my hooks\n");
                 fs::create_directories(tool_folder);
                 fs::create_symlink(repository, t.dir());
             },
             [&](ResolvedAdapter&) {
                 write_file(away / "kept", read_file(repository / "fmt.json"));
                 fs::remove(repository / "fmt.json");
             },
             [&] { write_file(repository / "fmt.json", read_file(away / "kept")); }},
            {"the hooks folder a mount point, its drive away and back", [] {},
             [&](ResolvedAdapter&) {
                 fs::create_directories(away);
                 fs::rename(t.dir(), away / "hooks");
                 fs::create_directories(t.dir());
             },
             [&] {
                 fs::remove(t.dir());
                 fs::rename(away / "hooks", t.dir());
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(t.name() + " beside " + other.name() + ": " + c.name);
            start_afresh();
            fs::remove_all(away);
            c.set_up();
            auto fmt = simple("fmt");
            ResolvedAdapter adapter = default_adapter(t.tool), other_adapter = default_adapter(other.tool);
            for (const auto* tool : {&t, &other}) {
                const ResolvedAdapter& a = tool == &t ? adapter : other_adapter;
                ASSERT_TRUE(tool->sync(a, pairs_of({fmt})));
                add_a_note(tool->dir() / "fmt.json");
                if (tool == &t) {
                    ASSERT_TRUE(t.sync(adapter, none()));
                    c.take_away(adapter);
                }
            }
            auto noted = other.sync(other_adapter, none());
            ASSERT_TRUE(noted) << noted.error().message;
            ASSERT_EQ(noted->outcome, HookSyncOutcome::Wrote);
            c.bring_back();

            auto on = t.sync(adapter, pairs_of({fmt}));
            EXPECT_TRUE(on) << on.error().message;
            EXPECT_EQ(t.state_of(fmt, adapter), LinkState::Enabled);
            const json::Value file = read_json(*adapter.hooks_dir / "fmt.json");
            EXPECT_TRUE(file.find("description") && *file.find("description") == json::Value("mine"));
            // The other tool's note was kept through it all.
            EXPECT_TRUE(other.sync(other_adapter, pairs_of({fmt})));
        }
        fs::remove_all(away);
    }
    start_afresh();
}

// The note follows the file the program emptied when it moves: a dotfiles
// folder moved and the link pointed there anew, or a hooks folder moved
// with the tool's setting, leaves the emptied file the program's. What the
// user edited, or copied to another hook's name, stays theirs.
TEST(EmptiedHookFiles, TheNoteFollowsAMovedFolderAndALinkPointedAnew) {
    for (const auto& t : hook_file_tools()) {
        const fs::path moved_dir = home() / ".config" / t.name() / "hooks";
        const fs::path dotfiles = home() / "dotfiles", moved_dotfiles = home() / "src" / "dotfiles";
        auto move_hooks_folder = [&](ResolvedAdapter& adapter) {
            fs::create_directories(moved_dir.parent_path());
            fs::rename(t.dir(), moved_dir);
            adapter.hooks_dir = moved_dir;
        };
        const struct Case {
            const char* name;
            bool linked;
            std::function<void(ResolvedAdapter&)> user;
            bool taken;
            const char* hook = "fmt";
        } cases[] = {
            {"the dotfiles folder moved and the link pointed there", true,
             [&](ResolvedAdapter&) {
                 fs::create_directories(moved_dotfiles.parent_path());
                 fs::rename(dotfiles, moved_dotfiles);
                 fs::remove(t.dir() / "fmt.json");
                 fs::create_symlink(moved_dotfiles / t.name() / "fmt.json", t.dir() / "fmt.json");
             },
             true},
            {"the hooks folder moved with the setting, its file linked", true, move_hooks_folder, true},
            {"the hooks folder moved with the setting, its file holding a note", false, move_hooks_folder, true},
            {"the hooks folder moved, then the file edited", false,
             [&](ResolvedAdapter& adapter) {
                 move_hooks_folder(adapter);
                 write_file(moved_dir / "fmt.json", replace_all(read_file(moved_dir / "fmt.json"), "mine", "my own"));
             },
             false},
            {"the hooks folder moved, the file copied to another hook's name", false,
             [&](ResolvedAdapter& adapter) {
                 move_hooks_folder(adapter);
                 fs::copy_file(moved_dir / "fmt.json", moved_dir / "other.json");
             },
             false, "other"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(t.name() + ": " + c.name);
            start_afresh();
            auto fmt = simple("fmt"), other = simple("other");
            ResolvedAdapter adapter = default_adapter(t.tool);
            ASSERT_TRUE(t.sync(adapter, pairs_of({fmt})));
            if (c.linked) keep_in_dotfiles(t, t.dir(), "fmt");
            else add_a_note(t.dir() / "fmt.json");
            ASSERT_TRUE(t.sync(adapter, none()));
            c.user(adapter);

            const LibraryHook& hook = std::string(c.hook) == "fmt" ? fmt : other;
            const fs::path file = *adapter.hooks_dir / (hook.manifest.id + ".json");
            const bool was_link = fs::is_symlink(file);
            const std::string before = read_file(file);
            auto on = t.sync(adapter, pairs_of({hook}));
            EXPECT_EQ(fs::is_symlink(file), was_link);
            if (c.taken) {
                ASSERT_TRUE(on) << on.error().message;
                EXPECT_EQ(on->outcome, HookSyncOutcome::Wrote);
                EXPECT_EQ(t.state_of(hook, adapter), LinkState::Enabled);
            } else {
                ASSERT_FALSE(on);
                EXPECT_EQ(on.error().code, "conflict_real_file_at_target");
                EXPECT_EQ(read_file(file), before);
            }
        }
    }
    start_afresh();
}

// The app and a second program process (deck-ipc, another instance) empty
// files at once: every note each of them makes is in the record after.
TEST(EmptiedHookFiles, ProcessesNotingAtOnceLoseNoNote) {
    constexpr int per_tool = 40;
    std::vector<LibraryHook> hooks;
    for (int i = 0; i < per_tool; ++i) hooks.push_back(simple("n" + std::to_string(i)));
    for (const auto& t : hook_file_tools()) {
        ASSERT_TRUE(t.sync(default_adapter(t.tool), pairs_of(hooks)));
        for (const auto& h : hooks) keep_in_dotfiles(t, t.dir(), h.manifest.id);
    }
    const auto& tools = hook_file_tools();
    EXPECT_TRUE(vdeck_test::in_processes_at_once(static_cast<int>(tools.size()), [&](int i) {
        const auto& t = tools[static_cast<std::size_t>(i)];
        auto r = t.sync(default_adapter(t.tool), none());
        return r && r->outcome == HookSyncOutcome::Wrote;
    }));
    for (const auto& t : hook_file_tools()) {
        int noted = 0;
        for (const auto& h : hooks)
            noted += t.read(t.dir() / (h.manifest.id + ".json"), h.manifest.id).kind ==
                     hook_file_sync::FileStateKind::Missing;
        EXPECT_EQ(noted, per_tool) << t.name();
        auto on = t.sync(default_adapter(t.tool), pairs_of(hooks));
        EXPECT_TRUE(on) << t.name() << ": " << (on ? "" : on.error().message);
    }
    for (const fs::path& p : {record(), paths::state_dir() / "emptied-hook-files.lock"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    start_afresh();
}

// A round run as root on this home leaves the record and its lock private
// to root. A switch-on the record cannot vouch for says that the record
// does not read, and why; the next hook switched off makes the lock afresh
// (no process holds it), keeps the record aside and begins a new one, and
// a later refusal names the record kept aside.
TEST(EmptiedHookFiles, ARecordAndLockLeftByRootAreNamedAndGotOver) {
    const bool root = ::geteuid() == 0;
    for (const auto& t : hook_file_tools()) {
        SCOPED_TRACE(t.name());
        start_afresh();
        auto fmt = simple("fmt"), lint = simple("lint");
        ResolvedAdapter adapter = default_adapter(t.tool);
        ASSERT_TRUE(t.sync(adapter, pairs_of({fmt, lint})));
        for (const char* id : {"fmt", "lint"}) keep_in_dotfiles(t, t.dir(), id);
        ASSERT_TRUE(t.sync(adapter, pairs_of({lint})));  // the round as root: fmt emptied
        const fs::path lock = paths::state_dir() / "emptied-hook-files.lock";
        for (const fs::path& p : {t.dir().parent_path(), home() / "dotfiles", home() / "lib", paths::state_dir()})
            hand_over(p);
        for (const fs::path& p : {record(), lock}) {
            // As another user, the program's own user cannot open them; as
            // that user, mode 000 does the same.
            if (root) {
                ASSERT_EQ(::lchown(p.c_str(), 0, 0), 0);
            }
            ASSERT_EQ(::chmod(p.c_str(), root ? 0600 : 0), 0);
        }
        const fs::path fmt_file = t.dir() / "fmt.json";
        const std::string refusal = "Hook file " + fmt_file.string() + " (a link to " +
                                    (home() / "dotfiles" / t.name() / "fmt.json").string() + ") has empty hooks and " +
                                    "whether Velmont Deck emptied it cannot be told (";
        auto said = run_unprivileged([&] {
            std::string out;
            auto said = [&](const hook_sync::WriterResult& r) { out += (r ? "ok" : r.error().message) + "\n"; };
            said(t.sync(adapter, pairs_of({fmt, lint})));
            said(t.sync(adapter, none()));
            struct stat st {};
            out += ::stat(lock.c_str(), &st) == 0 && st.st_uid == ::geteuid() ? "lock made afresh\n" : "lock kept\n";
            said(t.sync(adapter, pairs_of({lint})));
            said(t.sync(adapter, pairs_of({fmt, lint})));
            return out;
        });
        if (!said) GTEST_SKIP() << "cannot drop to an unprivileged user";
        std::vector<std::string> lines;
        for (std::size_t at = 0, end; (end = said->find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(said->substr(at, end - at));
        ASSERT_EQ(lines.size(), 5u) << *said;
        EXPECT_EQ(lines[0], refusal + "cannot read the record of emptied hook files " + record().string() +
                                ": Permission denied (os error 13)" + (root ? ": the file is root's" : "") +
                                "), so it is left as yours; delete the link " + fmt_file.string() +
                                " to let Velmont Deck write it");
        EXPECT_EQ(lines[1], "ok");
        EXPECT_EQ(lines[2], "lock made afresh");
        EXPECT_EQ(lines[3], "ok");
        EXPECT_EQ(lines[4].rfind(refusal + "a record of emptied hook files that did not read was kept aside (" +
                                     (paths::state_dir() / "emptied-hook-files.unreadable-").string(),
                                 0),
                  0u)
            << lines[4];
        EXPECT_NE(lines[4].find(") and may have held its note), so it is left as yours"), std::string::npos)
            << lines[4];
        EXPECT_EQ(kept_aside().size(), 1u);
    }
    start_afresh();
}

// A hooks folder on a file system that stopped answering (a network drive
// gone away) holds up no other tool's note: a note change looks at the
// record alone, never at a hooks folder.
TEST(EmptiedHookFiles, AStalledHooksFolderHoldsUpNoOtherToolsNote) {
    if (!can_mount()) GTEST_SKIP() << "needs bindfs, fusermount and /dev/fuse";
    const auto& all = hook_file_tools();
    for (std::size_t n = 0; n < all.size(); ++n) {
        const HookFileTool &t = all[n], &other = all[(n + 1) % all.size()];
        SCOPED_TRACE(t.name() + " stalled, " + other.name() + " noting");
        start_afresh();
        fs::remove_all(home() / "served");
        fs::create_directories(home() / "served");
        fs::create_directories(t.dir());
        StoppableMount drive(home() / "served", t.dir());
        if (!drive.mounted()) GTEST_SKIP() << "bindfs could not mount here";
        auto fmt = simple("fmt");
        ASSERT_TRUE(t.sync(default_adapter(t.tool), pairs_of({fmt})));
        add_a_note(t.dir() / "fmt.json");
        ASSERT_TRUE(t.sync(default_adapter(t.tool), none()));
        ASSERT_TRUE(other.sync(default_adapter(other.tool), pairs_of({fmt})));
        keep_in_dotfiles(other, other.dir(), "fmt");
        drive.stop();
        // In a child, so that a hang is seen rather than waited out.
        pid_t child = ::fork();
        if (child == 0) {
            auto r = other.sync(default_adapter(other.tool), none());
            ::_exit(r && r->outcome == HookSyncOutcome::Wrote ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        const bool ended = process_gone_within(child, std::chrono::seconds(20));
        if (!ended) ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(ended) << "the note change waited on the stalled folder";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        drive.resume();
    }
    start_afresh();
}

// A record as earlier builds wrote it (no tool, no hook) still reads: its
// notes hold where they were made.
TEST(EmptiedHookFiles, ARecordOfTheEarlierFormStillReads) {
    for (const auto& t : hook_file_tools()) {
        SCOPED_TRACE(t.name());
        start_afresh();
        auto fmt = simple("fmt");
        ResolvedAdapter adapter = default_adapter(t.tool);
        ASSERT_TRUE(t.sync(adapter, pairs_of({fmt})));
        keep_in_dotfiles(t, t.dir(), "fmt");
        const fs::path file = t.dir() / "fmt.json", kept = fs::read_symlink(file);
        const std::string emptied = *json::write(parse(t.emptied), json::Style::Pretty) + "\n";
        write_file(kept, emptied);
        json::Value note = json::Value::object();
        note.push("file", kept.string());
        note.push("path", file.string());
        note.push("sha256", managed_copy::hash_unique_bytes(emptied));
        json::Value list = json::Value::array();
        list.push_back(std::move(note));
        json::Value root = json::Value::object();
        root.push("emptied", std::move(list));
        root.push("version", 1);
        write_file(record(), *json::write(root, json::Style::Pretty));
        auto on = t.sync(adapter, pairs_of({fmt}));
        ASSERT_TRUE(on) << on.error().message;
        EXPECT_EQ(t.state_of(fmt, adapter), LinkState::Enabled);
        EXPECT_TRUE(fs::is_symlink(file));
    }
    start_afresh();
}

}  // namespace
