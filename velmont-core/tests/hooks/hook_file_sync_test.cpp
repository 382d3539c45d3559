// The tools that keep one file per hook: Grok, Kiro and Copilot.
#include "hooks/hook_file_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "hook_file_fixture.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "json/write.hpp"

namespace {

using namespace velmont_core;
using namespace vdeck_test;
namespace fs = std::filesystem;
using hook_sync::DesiredPair;
using hook_sync::WriterResult;

// write_sorted puts an object's keys in order, so two documents that differ only in member order
// compare equal here. Expected strings compared with this must therefore list their keys sorted,
// as in "bash", "command", "matcher", "timeoutSec", "type".
std::string compact(const json::Value& v) { return *json::write_sorted(v); }

using Tool = HookFileTool;
// Each row holds one tool's sync and inspect functions, its hooks folder and sample file contents,
// so a single loop body checks the same rule for every tool. Expectations inside such loops print
// t.name(), or use SCOPED_TRACE, since the source line alone would not tell which tool failed.
const std::vector<Tool>& tools() { return hook_file_tools(); }

const std::string not_managed = "Hook config file is not fully managed; refusing to overwrite";

// The refusal of a file whose hooks are empty, which the program cannot
// show it emptied; `leads_to` where a link at the path leads, `doubt` why
// the record cannot tell.
std::string not_emptied_here(const fs::path& path, const fs::path& leads_to = {}, const std::string& doubt = {}) {
    // With only a path given, say /h/fmt.json, this yields "Hook file /h/fmt.json has empty hooks
    // and was not emptied by Velmont Deck, so it is left as yours; delete the file /h/fmt.json to
    // let Velmont Deck write it". With `leads_to` set, the advice is to delete the link, and it
    // still names the path in the hooks folder, not the file the link leads to.
    return "Hook file " + path.string() + (leads_to.empty() ? "" : " (a link to " + leads_to.string() + ")") +
           " has empty hooks and " +
           (doubt.empty() ? "was not emptied by Velmont Deck"
                          : "whether Velmont Deck emptied it cannot be told (" + doubt + ")") +
           ", so it is left as yours; delete the " + (leads_to.empty() ? "file " : "link ") + path.string() +
           " to let Velmont Deck write it";
}

// Compares the whole document for each tool, not single members, so an extra or missing key fails
// the test. The five events are chosen so that every tool has at least one it cannot take: Grok
// skips one, Copilot two and Kiro three.
TEST(HookFiles, WritesTheToolsFileForAFixtureHook) {
    auto fmt = library_hook("fmt", R"({"command": "run", "timeout": 10, "events": [
        {"name": "UserPromptSubmit"}, {"name": "PreToolUse", "matcher": "Bash"}, {"name": "Notification"},
        {"name": "SessionEnd"}, {"name": "PermissionRequest"}]})");
    // HASH stands in for the source hash, which is worked out further down from the hook's folder.
    // The manifest gives no "id", and the marker still carries "fmt", the name the hook was made
    // under.
    const std::string mark = R"({"hookId":"fmt","sourceHash":"HASH","version":1})";
    // A group's marker also names its command, by the hash of its text.
    const std::string run = R"({"command":"run","timeout":10,"type":"command"})";
    // The command is hashed as compact text with sorted keys, so `run` must be spelled exactly
    // that way. The same command with "type" first would give another commandHash and the
    // comparison would fail.
    const std::string group_mark =
        R"({"commandHash":")" + managed_copy::hash_bytes(run) + R"(","hookId":"fmt","sourceHash":"HASH","version":1})";
    // The @ is filled with the group's marker later, after the capital letters have been replaced,
    // so that nothing inside the marker can be taken for one of those placeholders.
    const std::string group = R"({"_velmontDeck":@,"hooks":[)" + run + "]}";
    const std::string group_m = R"({"_velmontDeck":@,"hooks":[)" + run + R"(],"matcher":"Bash"})";
    const std::string kiro = R"({"_velmontDeck":M,"action":{"command":"run","type":"command"},"enabled":true,)";
    const std::string copilot = R"({"_velmontDeck":M,"bash":"run","command":"run",)";
    // For each tool: the document with G, GM and M as placeholders, then the events it skips, in
    // the manifest's order. Grok and Copilot key their entries by event, while Kiro keeps one flat
    // list whose entries name their event in "trigger". Copilot also renames the events and writes
    // the timeout as "timeoutSec".
    const std::map<ToolId, std::pair<std::string, std::vector<const char*>>> expected{
        {ToolId::Grok,
         {R"({"hooks":{"Notification":[G],"PreToolUse":[GM],"SessionEnd":[G],"UserPromptSubmit":[G]}})",
          {"PermissionRequest"}}},
        {ToolId::Kiro,
         {R"({"hooks":[)" + kiro + R"("name":"fmt","timeout":10,"trigger":"UserPromptSubmit"},)" + kiro +
              R"("matcher":"Bash","name":"fmt","timeout":10,"trigger":"PreToolUse"}],"version":"v1"})",
          {"Notification", "SessionEnd", "PermissionRequest"}}},
        {ToolId::Copilot,
         {R"({"hooks":{"preToolUse":[)" + copilot + R"("matcher":"Bash","timeoutSec":10,"type":"command"}],"sessionEnd":[)" +
              copilot + R"("timeoutSec":10,"type":"command"}],"userPromptSubmitted":[)" + copilot +
              R"("timeoutSec":10,"type":"command"}]},"version":1})",
          {"Notification", "PermissionRequest"}}},
    };
    std::string hash = hook_sync::source_hash(fmt.item.source_path);
    for (const auto& t : tools()) {
        auto r = t.sync(default_adapter(t.tool), pairs_of({fmt}));
        ASSERT_TRUE(r) << t.name() << ": " << r.error().message;
        EXPECT_EQ(r->outcome, HookSyncOutcome::Wrote);
        const auto& [doc, skipped] = expected.at(t.tool);
        // The order of replacement matters. "GM" must go before "G", or [GM] would become the
        // plain group followed by a stray M, which the last step would turn into a marker. HASH
        // comes last of all, on the next line, because both kinds of marker bring it in.
        std::string want = replace_all(replace_all(replace_all(doc, "GM", group_m), "G", group), "M", mark);
        want = replace_all(replace_all(want, "@", group_mark), "HASH", hash);
        fs::path file = t.dir() / "fmt.json";
        EXPECT_EQ(compact(read_json(file)), want) << t.name();
        // The notes are compared as a list, so their order counts too: one for each skipped event,
        // in the order the manifest names them.
        std::vector<std::string> notes;
        for (const char* s : skipped) notes.push_back(std::string(s) + " is not supported by " + message_name(t.tool) + "; entry skipped.");
        EXPECT_EQ(r->notes, notes) << t.name();

        std::string text = read_file(file);
        // The sorted comparison above cannot see layout, so the raw text is checked here: two
        // spaces of indent, "hooks" as the first member and a newline after the closing brace.
        EXPECT_EQ(text.rfind("{\n  \"hooks\": ", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");

        // A second sync writes nothing and leaves the bytes and the file alone.
        auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
        // Setting the time an hour back makes a rewrite visible. Without it, a second write of the
        // same bytes could fall within the clock's resolution and leave an equal time, and the
        // check would pass for the wrong reason.
        fs::last_write_time(file, old_time);
        auto again = t.sync(default_adapter(t.tool), pairs_of({fmt}));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->outcome, HookSyncOutcome::NoOp);
        EXPECT_EQ(read_file(file), text);
        EXPECT_EQ(fs::last_write_time(file), old_time);
    }
}

// Copilot passes over, without a word, an event name it does not read: a
// file under Cursor's "beforeSubmitPrompt" or "stop" loads and never runs.
TEST(HookFiles, CopilotFilesCarryTheEventNamesCopilotReads) {
    auto all = library_hook("all", R"({"id": "all", "command": "run", "targets": ["copilot"], "events": [
        {"name": "PreToolUse"}, {"name": "PostToolUse"}, {"name": "PostToolUseFailure"}, {"name": "UserPromptSubmit"},
        {"name": "UserPromptExpansion"}, {"name": "Stop"}, {"name": "SessionStart"}, {"name": "SessionEnd"},
        {"name": "PreCompact"}, {"name": "PostCompact"}, {"name": "Notification"}, {"name": "PermissionRequest"}]})");
    hook_sync::Notes notes;
    // Builds the object directly, without a file, so the event names are checked apart from the
    // writing. "H" is passed where a sync would pass the source hash; only the member names and
    // the notes are looked at here.
    json::Value hooks = copilot_hook_sync::build_hooks_object(all.item.source_path, all.manifest, "H", notes);
    std::vector<std::string> names;
    for (const auto& member : hooks.as_object()) names.push_back(member.key);
    // Sorted so that the check is about which names appear, not their order. Of the twelve events
    // in the manifest, eight come out under Copilot's names, such as Stop as "agentStop", and the
    // other four must each leave a note.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"agentStop", "postToolUse", "postToolUseFailure", "preCompact",
                                               "preToolUse", "sessionEnd", "sessionStart", "userPromptSubmitted"}));
    std::vector<std::string> skipped;
    for (const char* e : {"UserPromptExpansion", "PostCompact", "Notification", "PermissionRequest"})
        skipped.push_back(std::string(e) + " is not supported by Copilot; entry skipped.");
    EXPECT_EQ(notes, skipped);

    // A file the program wrote under the old names is stale, and the next
    // sync puts the names right.
    ResolvedAdapter adapter = default_adapter(ToolId::Copilot);
    // Anything but exactly one state is reported as ForeignLink, a value that no expectation in
    // these tests asks for. A missing or doubled state thus fails the comparison instead of
    // reading past the end of the list.
    auto state = [&] {
        auto states = copilot_hook_sync::inspect_copilot_hooks({all.item}, {{all.item.id, all.manifest}}, adapter);
        return states.size() == 1 ? states[0].state : LinkState::ForeignLink;
    };
    ASSERT_TRUE(copilot_hook_sync::sync_copilot_hooks(adapter, pairs_of({all})));
    const fs::path file = *adapter.hooks_dir / "all.json";
    const std::string current = read_file(file);
    // Only the two event keys change, while the markers and their source hash stay right. The
    // Stale that follows must therefore come from comparing the entries under their event names,
    // not from the hash alone.
    write_file(file, replace_all(replace_all(current, "\"userPromptSubmitted\"", "\"beforeSubmitPrompt\""),
                                 "\"agentStop\"", "\"stop\""));
    EXPECT_EQ(state(), LinkState::Stale);
    auto r = copilot_hook_sync::sync_copilot_hooks(adapter, pairs_of({all}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(read_file(file), current);
    EXPECT_EQ(state(), LinkState::Enabled);
}

// A file is swept only when its extension is exactly .json, its content is wholly the program's
// and its marker's id matches its name. Each file set up below breaks one of these conditions,
// apart from beta.json, which meets them all and goes.
TEST(HookFiles, SweepsOnlyStaleFilesTheHookOwnsEntirely) {
    auto alpha = simple("alpha"), beta = simple("beta"), y = simple("y");
    for (const auto& t : tools()) {
        fs::path dir = t.dir();
        ResolvedAdapter adapter = default_adapter(t.tool);
        ASSERT_TRUE(t.sync(adapter, pairs_of({alpha, beta, y})));
        fs::rename(dir / "y.json", dir / "x.json");  // managed, but by another id than its name
        // This copy and the next hold beta's own valid markers, so nothing but the extension keeps
        // them from the sweep. The test needs a file system that tells upper from lower case;
        // elsewhere beta.JSON would be beta.json itself and the copy would fail.
        fs::copy_file(dir / "beta.json", dir / "beta.JSON");
        fs::copy_file(dir / "beta.json", dir / "beta.json5");
        write_file(dir / "notes.json", t.foreign);
        write_file(dir / "empty.json", t.empty_managed);
        write_file(dir / "junk.json", "{not json");
        // A folder may carry a .json name as well. It must neither be removed nor make the round
        // fail, and the same goes for the unreadable junk.json above.
        fs::create_directory(dir / "dir.json");

        auto r = t.sync(adapter, pairs_of({alpha}));
        ASSERT_TRUE(r) << t.name() << ": " << r.error().message;
        EXPECT_EQ(r->outcome, HookSyncOutcome::Removed) << t.name();  // alpha is as it was; beta goes
        EXPECT_FALSE(fs::exists(dir / "beta.json")) << t.name();
        for (const char* kept : {"alpha.json", "x.json", "beta.JSON", "beta.json5", "notes.json", "empty.json",
                                 "junk.json", "dir.json"})
            EXPECT_TRUE(fs::exists(dir / kept)) << t.name() << " " << kept;
        EXPECT_EQ(read_file(dir / "notes.json"), t.foreign);

        // An empty list of pairs means that no hook is wanted, so the last owned file goes. The
        // sync after it must be a NoOp although the other files are still there: files that are
        // left alone do not count as a change.
        auto removed = t.sync(adapter, {});
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->outcome, HookSyncOutcome::Removed) << t.name();
        EXPECT_FALSE(fs::exists(dir / "alpha.json"));
        EXPECT_EQ(t.sync(adapter, {})->outcome, HookSyncOutcome::NoOp) << t.name();
    }
}

// Separates two kinds of refusal: content that reads as a hook file but is not the program's is a
// conflict, while content that is not JSON or lacks the expected layout is reported as broken. In
// both the file must keep its bytes.
TEST(HookFiles, RefusesADesiredHooksPathItDoesNotOwn) {
    auto first = simple("first"), fmt = simple("fmt"), third = simple("third"), stale = simple("stale");
    for (const auto& t : tools()) {
        fs::path dir = t.dir();
        // The tool's emptied layout is refused as well, although the program writes that very text
        // when it empties a file. No emptying took place in this test, so no record vouches for
        // it, and the message says so.
        struct Case {
            std::string content;
            const char* code;
            std::string message;
        } cases[] = {
            {t.foreign, "conflict_real_file_at_target", not_managed},
            {t.empty_managed, "conflict_real_file_at_target", not_emptied_here(dir / "fmt.json")},
            {t.emptied, "conflict_real_file_at_target", not_emptied_here(dir / "fmt.json")},
            {t.wrong_layout, "hook_target_broken_json", t.broken_message},
            {"[1]", "hook_target_broken_json", t.broken_message},
            {R"({"version": 1})", "hook_target_broken_json", t.broken_message},
            {"{", "hook_target_broken_json", t.broken_message},
        };
        for (const auto& c : cases) {
            // The whole folder is cleared so that each case starts from one owned file,
            // stale.json, and one obstacle. Otherwise first.json and third.json from the case
            // before would satisfy the checks at the end.
            fs::remove_all(dir);
            ResolvedAdapter adapter = default_adapter(t.tool);
            ASSERT_TRUE(t.sync(adapter, pairs_of({stale})));
            write_file(dir / "fmt.json", c.content);
            // The refused hook stands between two good ones. If the round stopped at the first
            // error, third.json would be missing or stale.json still there, so the error has to be
            // kept until the rest of the work is done.
            auto r = t.sync(adapter, pairs_of({first, fmt, third}));
            ASSERT_FALSE(r) << t.name() << " " << c.content;
            EXPECT_EQ(r.error().code, c.code) << t.name() << " " << c.content;
            EXPECT_EQ(r.error().path, dir / "fmt.json");
            EXPECT_EQ(r.error().message, c.message);
            EXPECT_EQ(read_file(dir / "fmt.json"), c.content);
            // The refusal keeps no other hook from its file, on or off.
            EXPECT_TRUE(fs::exists(dir / "first.json"));
            EXPECT_TRUE(fs::exists(dir / "third.json"));
            EXPECT_FALSE(fs::exists(dir / "stale.json"));
        }
    }
}

// A hook file the user keeps as a link (into a dotfiles folder) is the
// program's when the file at the end of the link is the hook's own, or
// what the program empties it to: it is judged, written and, once the hook
// is off, emptied there, the link staying a link (a dangling one would be
// an error in the tool). A link to anything else, or to where no file is,
// is the user's and is refused.
TEST(HookFiles, AHookFileKeptAsALinkToTheHooksOwnFileIsWrittenWhereItLeads) {
    for (const auto& t : tools()) {
        SCOPED_TRACE(t.name());
        auto fmt = simple("fmt");
        ResolvedAdapter adapter = default_adapter(t.tool);
        const fs::path dir = t.dir(), file = dir / "fmt.json";
        const fs::path kept = home() / "dotfiles" / t.name() / "fmt.json";
        // A relative link is resolved from the folder that holds it, so this text works because
        // the hooks folder lies two levels below home. Being relative, it also shows whether a
        // rewrite keeps the link's own text or puts a resolved path in its place.
        const fs::path link_text = fs::path("../../dotfiles") / t.name() / "fmt.json";
        // Captures `fmt` by reference, so once the hook is reassigned below, the same call judges
        // the file against the new manifest.
        auto state = [&] {
            auto states = t.inspect({fmt.item}, {{fmt.item.id, fmt.manifest}}, adapter);
            return states.size() == 1 ? states[0].state : LinkState::ForeignLink;
        };
        ASSERT_TRUE(t.sync(adapter, pairs_of({fmt})));
        fs::create_directories(kept.parent_path());
        // Moving the file that was just synced gives the link's end the program's own content,
        // markers and all. That is what makes the link count as the program's.
        fs::rename(file, kept);
        fs::create_symlink(link_text, file);
        EXPECT_EQ(state(), LinkState::Enabled);

        // Making the hook again under the same name with another command changes its source, so
        // the file on disk is now out of date. Stale, rather than ForeignFile, shows that the link
        // was followed to judge it.
        fmt = library_hook("fmt", R"({"id": "fmt", "command": "run v2", "events": [{"name": "PreToolUse"}],
            "targets": ["grok", "kiro", "copilot"]})");
        EXPECT_EQ(state(), LinkState::Stale);
        auto wrote = t.sync(adapter, pairs_of({fmt}));
        ASSERT_TRUE(wrote) << wrote.error().message;
        EXPECT_EQ(wrote->outcome, HookSyncOutcome::Wrote);
        // read_symlink fails on a regular file, so this catches a write that replaces the link by
        // renaming a new file over it, and the comparison catches a link that was pointed
        // elsewhere.
        EXPECT_EQ(fs::read_symlink(file), link_text);
        EXPECT_NE(read_file(kept).find("run v2"), std::string::npos);
        EXPECT_EQ(state(), LinkState::Enabled);
        // The search starts at home, not at the hooks folder, because a write through the link may
        // put its temporary file beside the real one under dotfiles.
        EXPECT_TRUE(vdeck_test::temporaries_in(home()).empty());

        auto off = t.sync(adapter, {});
        ASSERT_TRUE(off) << off.error().message;
        // Wrote, not Removed: switching off a hook kept through a link empties the file at its end
        // and deletes nothing. A repeated sync must then find nothing to do, or every round would
        // report a change.
        EXPECT_EQ(off->outcome, HookSyncOutcome::Wrote);
        EXPECT_EQ(fs::read_symlink(file), link_text);
        EXPECT_EQ(read_json(kept), parse(t.emptied));
        EXPECT_EQ(state(), LinkState::Disabled);
        EXPECT_EQ(t.sync(adapter, {})->outcome, HookSyncOutcome::NoOp);

        // What it was left with holds nothing to lose: switched on again,
        // the hook is back where the link leads.
        auto on = t.sync(adapter, pairs_of({fmt}));
        ASSERT_TRUE(on) << on.error().message;
        EXPECT_EQ(on->outcome, HookSyncOutcome::Wrote);
        EXPECT_EQ(fs::read_symlink(file), link_text);
        EXPECT_EQ(state(), LinkState::Enabled);

        const fs::path end = home() / "dotfiles" / "end.json";
        const fs::path gone = home() / "gone" / "fmt.json";
        // Each case builds what stands at the link's end, then gives the message expected and the
        // text that must still be there afterwards. An empty `file_there` stands for a link that
        // leads to no regular file.
        struct Refused {
            const char* name;
            fs::path leads_to;
            std::function<void()> make;  // what stands there
            std::string message;
            std::string file_there;  // what stays there, as a file
        } refused[] = {
            {"a user's file", end, [&] { write_file(end, t.foreign); }, not_managed, t.foreign},
            {"no file", end, [] {}, file.string() + " is a link to " + end.string() + ", where no file is", ""},
            {"a folder", end, [&] { fs::create_directories(end); }, end.string() + " is not a regular file", ""},
            {"a missing folder", gone, [] {},
             file.string() + " is a link to " + gone.string() + ", whose folder does not exist", ""},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            // remove_all, because the case before may have left a file or a folder here. The next
            // line removes only the link itself, since fs::remove does not follow links.
            fs::remove_all(end);
            fs::remove(file);
            c.make();
            fs::create_symlink(c.leads_to, file);
            auto r = t.sync(adapter, pairs_of({fmt}));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "conflict_real_file_at_target");
            EXPECT_EQ(r.error().message, c.message);
            // Inspection calls all four cases ForeignFile, even the dangling links and the folder;
            // only the sync's message tells them apart.
            EXPECT_EQ(state(), LinkState::ForeignFile);
            ASSERT_TRUE(t.sync(adapter, {}));  // not swept either
            EXPECT_EQ(fs::read_symlink(file), c.leads_to);
            EXPECT_EQ(fs::is_regular_file(c.leads_to) ? read_file(c.leads_to) : "", c.file_there);
        }
        // The refusal must not create the missing folder at the link's end in an attempt to write
        // there.
        EXPECT_FALSE(fs::exists(gone.parent_path()));
        fs::remove_all(home() / "dotfiles");
        fs::remove_all(dir);
    }
}

// Members of a hook file that the program does not write (a note the user
// keeps beside "hooks", in a dotfile or not) stay, with their values and in
// their places, through every rewrite; when the hook goes, such a file is
// emptied rather than deleted, and the hook can come back into it.
TEST(HookFiles, MembersTheProgramDoesNotWriteAreKept) {
    for (const auto& t : tools()) {
        // Runs each check on a plain file and on one behind a link. When plain, `kept` and `file`
        // are the same path; when linked, `kept` is the real file under dotfiles and `file` the
        // link to it.
        for (bool linked : {false, true}) {
            SCOPED_TRACE(t.name() + (linked ? " linked" : " plain"));
            auto fmt = simple("fmt");
            ResolvedAdapter adapter = default_adapter(t.tool);
            const fs::path file = t.dir() / "fmt.json";
            const fs::path kept = linked ? home() / "dotfiles" / t.name() / "fmt.json" : file;
            auto state = [&] {
                auto states = t.inspect({fmt.item}, {{fmt.item.id, fmt.manifest}}, adapter);
                return states.size() == 1 ? states[0].state : LinkState::ForeignLink;
            };
            ASSERT_TRUE(t.sync(adapter, pairs_of({fmt})));
            // The user's members around the program's.
            json::Value ours = read_json(file);
            // A new object is built instead of setting members on the old one, so that one of the
            // user's members stands before the program's and another after them. A rewrite that
            // moved foreign members to either end would then show up.
            json::Value edited = json::Value::object();
            edited.push("description", "my note");
            for (auto& member : ours.as_object()) edited.push(member.key, member.value);
            // "b" stands before "a" on purpose. A rewrite that sorted keys, even only in nested
            // objects, would turn this into {"a":2,"b":1} and fail the text comparison in
            // `members`.
            edited.push("zeta", parse(R"([1, {"b": 1, "a": 2}])"));
            // Frees the path for the link in the linked round; when plain, the file is simply
            // written again on the next line.
            fs::remove(file);
            write_file(kept, *json::write(edited, json::Style::Pretty));
            if (linked) fs::create_symlink(kept, file);
            // Does two jobs: it checks that the user's two members still hold their values, and it
            // returns the top-level keys in file order. Each later call is compared with the first
            // result, so a member added, dropped or moved at any step is caught.
            auto members = [&] {
                std::vector<std::string> keys;
                json::Value root = read_json(kept);
                for (const auto& member : root.as_object()) keys.push_back(member.key);
                const json::Value* note = root.find("description");
                EXPECT_TRUE(note && *note == json::Value("my note"));
                const json::Value* zeta = root.find("zeta");
                EXPECT_EQ(zeta ? *json::write(*zeta) : "", R"([1,{"b":1,"a":2}])");
                return keys;
            };
            const std::vector<std::string> order = members();
            EXPECT_EQ(state(), LinkState::Enabled);

            fmt = library_hook("fmt", R"({"id": "fmt", "command": "run v2", "events": [{"name": "PreToolUse"}],
                "targets": ["grok", "kiro", "copilot"]})");
            auto wrote = t.sync(adapter, pairs_of({fmt}));
            ASSERT_TRUE(wrote) << wrote.error().message;
            EXPECT_NE(read_file(kept).find("run v2"), std::string::npos);
            EXPECT_EQ(members(), order);
            EXPECT_EQ(state(), LinkState::Enabled);

            auto off = t.sync(adapter, {});
            ASSERT_TRUE(off) << off.error().message;
            EXPECT_EQ(off->outcome, HookSyncOutcome::Wrote);
            ASSERT_TRUE(fs::exists(kept));
            EXPECT_EQ(members(), order);
            // Only "hooks" is set back to the layout's empty form; the members around it were
            // checked just above. The pointers lead into temporaries, which live until the
            // comparison is done, so they must not be stored for later use.
            EXPECT_EQ(*read_json(kept).find("hooks"), *parse(t.emptied).find("hooks"));
            EXPECT_EQ(state(), LinkState::Disabled);
            EXPECT_EQ(t.sync(adapter, {})->outcome, HookSyncOutcome::NoOp);

            auto on = t.sync(adapter, pairs_of({fmt}));
            ASSERT_TRUE(on) << on.error().message;
            EXPECT_EQ(on->outcome, HookSyncOutcome::Wrote);
            EXPECT_EQ(members(), order);
            EXPECT_EQ(state(), LinkState::Enabled);
            if (linked) {
                EXPECT_TRUE(fs::is_symlink(file));
            }
            fs::remove_all(home() / "dotfiles");
            fs::remove_all(t.dir());
        }
    }
}

// What the user adds to a hook file of the program's stays: in Grok's files
// a command put into the program's group (kept, once the program rewrites
// or takes out its group, in a group of the user's with the same matcher),
// in every tool's an entry of their own beside the program's. A file that
// holds something of the user's is emptied of the program's hook rather
// than deleted, and the hook can come back into it.
TEST(HookFiles, WhatTheUserAddsToAHookFileStays) {
    const std::string mine = R"({"type": "command", "command": "~/bin/my-bash-guard.sh"})";
    // The hook has a single event with a matcher, so Grok's file holds one group for the user's
    // edits to go into. The command is pasted into JSON text unescaped, so it must contain no
    // quotes or backslashes.
    auto check = [](const std::string& command) {
        return library_hook("check", R"({"id": "check", "command": ")" + command + R"(",
            "events": [{"name": "PreToolUse", "matcher": "Bash"}], "targets": ["grok", "kiro", "copilot"]})");
    };
    struct Added {
        const char* name;
        ToolId tool;
        std::function<void(json::Value&)> add;  // to the file as the program wrote it
        std::string stays;                      // what of the user's the "hooks" member holds once the hook is gone
        bool edits_the_programs = false;        // then even a round with nothing else to change takes it apart
    };
    const std::string guard = R"({"bash": "~/bin/guard.sh", "type": "command"})";
    const std::string kiro_own =
        R"({"name": "guard", "trigger": "PreToolUse", "action": {"type": "command", "command": "g"}})";
    // `stays` is the whole "hooks" value expected once the program's part is gone. In the case of
    // the user's group under "Stop", for instance, the "PreToolUse" key has to disappear
    // altogether instead of staying behind with an empty list.
    const Added cases[] = {
        {"a command in Grok's group", ToolId::Grok,
         [&](json::Value& f) {
             f.find("hooks")->find("PreToolUse")->as_array()[0].find("hooks")->push_back(parse(mine));
         },
         R"({"PreToolUse": [{"hooks": [)" + mine + R"(], "matcher": "Bash"}]})"},
        {"Grok's command edited in place", ToolId::Grok,
         [](json::Value& f) {
             // The group's marker still holds the hash of the command as the program wrote it,
             // "run". The text is now "mine", so it no longer matches and counts as the user's. It
             // survives in a group without a marker, under the same matcher.
             f.find("hooks")->find("PreToolUse")->as_array()[0].find("hooks")->as_array()[0].set("command", "mine");
         },
         R"({"PreToolUse": [{"hooks": [{"command": "mine", "type": "command"}], "matcher": "Bash"}]})", true},
        {"a group of the user's in Grok's file", ToolId::Grok,
         [&](json::Value& f) { f.find("hooks")->set("Stop", parse("[{\"hooks\": [" + mine + "]}]")); },
         R"({"Stop": [{"hooks": [)" + mine + "]}]}"},
        {"an entry of the user's in Kiro's file", ToolId::Kiro,
         [&](json::Value& f) { f.find("hooks")->push_back(parse(kiro_own)); }, "[" + kiro_own + "]"},
        {"an entry of the user's in Copilot's file", ToolId::Copilot,
         [&](json::Value& f) { f.find("hooks")->find("preToolUse")->push_back(parse(guard)); },
         R"({"preToolUse": [)" + guard + "]}"},
    };
    for (const Added& c : cases) {
        const Tool& t = *std::find_if(tools().begin(), tools().end(), [&](const Tool& x) { return x.tool == c.tool; });
        for (bool off : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (off ? ", switched off" : ", its hook.json changed"));
            // Every round gets a home of its own, so no file or record from the one before can
            // affect it. It must come before the adapter and the paths, which are looked up under
            // it.
            TempHome fresh;
            ResolvedAdapter adapter = default_adapter(t.tool);
            const fs::path file = t.dir() / "check.json";
            auto hook = check("run");
            ASSERT_TRUE(t.sync(adapter, pairs_of({hook})));
            json::Value doc = read_json(file);
            c.add(doc);
            write_file(file, *json::write(doc, json::Style::Pretty));
            const std::string added = read_file(file);
            // Enabled in every case, even where the program's command was edited in place:
            // additions and edits of the user's do not make the hook look stale or foreign to the
            // inspection.
            EXPECT_EQ(t.state_of(hook, adapter), LinkState::Enabled);

            // Nothing of the program's to change: the file stays as it is.
            if (!c.edits_the_programs) {
                // The user's additions alone must not cause a rewrite, which would also change the
                // file's layout. The command edited in place is left out, since there the sync has
                // the program's own command to put back.
                auto same = t.sync(adapter, pairs_of({hook}));
                ASSERT_TRUE(same) << same.error().message;
                EXPECT_EQ(same->outcome, HookSyncOutcome::NoOp);
                EXPECT_EQ(read_file(file), added);
            }

            if (off) {
                auto r = t.sync(adapter, {});
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(r->outcome, HookSyncOutcome::Wrote);
                ASSERT_TRUE(fs::exists(file));
                // Compares the entire "hooks" value, so it shows both that the user's entries are
                // kept and that nothing of the program's, such as a marker or an emptied event, is
                // left among them.
                EXPECT_EQ(*read_json(file).find("hooks"), parse(c.stays));
                EXPECT_EQ(t.state_of(hook, adapter), LinkState::Disabled);
                // Switched on again, the hook comes back beside what is the user's.
                auto on = t.sync(adapter, pairs_of({hook}));
                ASSERT_TRUE(on) << on.error().message;
                EXPECT_EQ(on->outcome, HookSyncOutcome::Wrote);
            } else {
                hook = check("run v2");
                auto r = t.sync(adapter, pairs_of({hook}));
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(r->outcome, HookSyncOutcome::Wrote);
                EXPECT_NE(read_file(file).find("run v2"), std::string::npos);
            }
            EXPECT_EQ(t.state_of(hook, adapter), LinkState::Enabled);
            // The user's part is all there, the program's hook beside it.
            json::Value hooks = *read_json(file).find("hooks");
            // `theirs` is a plain list for Kiro and an object of lists by event for Grok and
            // Copilot, hence the two branches. Entries are searched for by value, because their
            // position beside the program's entry is not part of the rule.
            json::Value theirs = parse(c.stays);
            if (theirs.is_array()) {
                for (const auto& e : theirs.as_array())
                    EXPECT_NE(std::find(hooks.as_array().begin(), hooks.as_array().end(), e), hooks.as_array().end());
            } else {
                for (const auto& event : theirs.as_object()) {
                    const json::Value* list = hooks.find(event.key);
                    ASSERT_TRUE(list && list->is_array());
                    const json::Array& there = list->as_array();
                    for (const auto& e : event.value.as_array())
                        EXPECT_NE(std::find(there.begin(), there.end(), e), there.end()) << read_file(file);
                }
            }
            // Once the hook goes for good, nothing of the user's goes with it.
            ASSERT_TRUE(t.sync(adapter, {}));
            // Reached from both rounds: after off and on again, and after a changed command. In
            // either, switching off once more has to leave exactly the user's part, so nothing may
            // be lost or doubled along the way.
            EXPECT_EQ(*read_json(file).find("hooks"), parse(c.stays));
        }
    }
}

// A file whose hooks are empty is the program's to fill again only where it
// noted, outside the file, that it emptied it itself, and only while the
// file still holds the very bytes it left there. Any other such file, plain
// or kept as a link, is the user's: refused, and left byte for byte.
TEST(HookFiles, AFileWithEmptyHooksIsTakenOnlyWhereTheProgramEmptiedIt) {
    for (const auto& t : tools()) {
        // The layout's empty file with a member of the user's before "hooks".
        auto users_file = [&](const std::string& description) {
            // Gives the same members in the same order as a file the program emptied around a
            // "description". Such a text is thus hard to tell from the program's own work by its
            // content, which is why the record has to decide.
            json::Value doc = json::Value::object(), frame = parse(t.emptied);
            doc.push("description", description);
            for (auto& member : frame.as_object()) doc.push(member.key, member.value);
            return *json::write(doc, json::Style::Pretty) + "\n";
        };
        for (bool linked : {false, true}) {
            auto fmt = simple("fmt");
            ResolvedAdapter adapter = default_adapter(t.tool);
            const fs::path file = t.dir() / "fmt.json";
            const fs::path kept = linked ? home() / "dotfiles" / t.name() / "fmt.json" : file;
            // The user's text at the hook's path (through their link).
            auto put = [&](const std::string& text) {
                // Writes to the real file in both rounds. The link is made only when there is none
                // yet, since create_symlink fails on an existing path and some cases call this
                // more than once.
                write_file(kept, text);
                if (linked && !fs::is_symlink(file)) {
                    fs::create_directories(file.parent_path());
                    fs::create_symlink(kept, file);
                }
            };
            // The hook's file as the program writes it, with a member of the
            // user's before "hooks".
            auto filled_by_the_program = [&] {
                // An ASSERT inside a lambda leaves only that lambda, not the test, and needs it to
                // return void. After a failure here the steps that follow still run, so the first
                // failure in the output is the one to read.
                ASSERT_TRUE(t.sync(adapter, pairs_of({fmt})));
                json::Value full = read_json(file), doc = json::Value::object();
                doc.push("description", "my own draft");
                for (auto& member : full.as_object()) doc.push(member.key, member.value);
                // The synced file is taken away so that `put` can set a link in its place when
                // linked; fs::is_symlink would be false for the plain file still there, and making
                // the link would fail.
                fs::remove(file);
                put(*json::write(doc, json::Style::Pretty));
            };
            // That file, switched off: the program empties it.
            auto emptied_by_the_program = [&] {
                filled_by_the_program();
                auto off = t.sync(adapter, {});
                ASSERT_TRUE(off) << off.error().message;
                EXPECT_EQ(off->outcome, HookSyncOutcome::Wrote);
                // Compared as values, not text: the program's emptied file and the one
                // `users_file` builds hold the same data, so the cases below differ in who wrote
                // the file, not in what it means.
                EXPECT_EQ(read_json(kept), parse(users_file("my own draft")));
            };
            struct Case {
                const char* name;
                std::function<void()> make;
                bool taken;
            } cases[] = {
                {"the user's own, with a member", [&] { put(users_file("my own draft")); }, false},
                {"the user's own, nothing else", [&] { put(t.emptied); }, false},
                {"emptied by the program", emptied_by_the_program, true},
                // The edit is the user's writing, which the program cannot
                // tell from a file written anew at the path.
                {"emptied by the program, then edited by the user",
                 [&] {
                     emptied_by_the_program();
                     put(replace_all(read_file(kept), "my own draft", "my edited draft"));
                 },
                 false},
                {"emptied by the program, then laid out anew by the user",
                 [&] {
                     emptied_by_the_program();
                     // Writes the same values back in compact form. The bytes differ from those
                     // recorded, and that is enough for the file to count as the user's: the
                     // record is matched against bytes, not parsed content.
                     put(*json::write(read_json(kept)));
                 },
                 false},
                {"filled by the program, then emptied by the user",
                 [&] {
                     filled_by_the_program();
                     put(users_file("my own draft"));
                 },
                 false},
                {"emptied by the program and filled again, then emptied by the user as it was",
                 [&] {
                     emptied_by_the_program();
                     // These are the very bytes the program noted when it emptied the file.
                     // Filling the file again ends the note's validity, so putting the same text
                     // back later must not pass as the program's emptying.
                     const std::string was = read_file(kept);
                     ASSERT_TRUE(t.sync(adapter, pairs_of({fmt})));
                     put(was);
                 },
                 false},
                {"emptied by a build that kept no note",
                 [&] {
                     emptied_by_the_program();
                     // Without the record nothing shows who emptied the file, so it is refused
                     // even though the program did it a moment ago.
                     fs::remove(paths::state_dir() / "emptied-hook-files.json");
                 },
                 false},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(t.name() + (linked ? " linked: " : " plain: ") + c.name);
                fs::remove_all(t.dir());
                fs::remove_all(home() / "dotfiles");
                // The record of emptied files lives in the state folder. If it outlived a case, a
                // note on the same path could vouch for a file that the next case means to be the
                // user's.
                fs::remove_all(paths::state_dir());
                c.make();
                // Read after `make`, so it holds exactly what the sync finds, whichever steps led
                // there.
                const std::string before = read_file(kept);
                auto r = t.sync(adapter, pairs_of({fmt}));
                EXPECT_EQ(fs::is_symlink(file), linked);
                if (c.taken) {
                    ASSERT_TRUE(r) << r.error().message;
                    EXPECT_EQ(r->outcome, HookSyncOutcome::Wrote);
                    json::Value now = read_json(kept);
                    // Guards the access to the first member on the next line. That member must
                    // still be "description", so filling the file again keeps the user's member in
                    // its place ahead of "hooks".
                    ASSERT_FALSE(now.as_object().empty());
                    EXPECT_EQ(now.as_object()[0].key, "description");
                    EXPECT_EQ(*now.find("description"), json::Value("my own draft"));
                    auto states = t.inspect({fmt.item}, {{fmt.item.id, fmt.manifest}}, adapter);
                    ASSERT_EQ(states.size(), 1u);
                    EXPECT_EQ(states[0].state, LinkState::Enabled);
                    continue;
                }
                // EXPECT, not ASSERT, so that a file wrongly taken also runs into the byte checks
                // below. The error is read only when there is one.
                EXPECT_FALSE(r) << "taken";
                if (!r) {
                    EXPECT_EQ(r.error().code, "conflict_real_file_at_target");
                    EXPECT_EQ(r.error().message, not_emptied_here(file, linked ? kept : fs::path()));
                }
                EXPECT_EQ(read_file(kept), before);
                auto off = t.sync(adapter, {});  // nor swept
                ASSERT_TRUE(off) << off.error().message;
                EXPECT_EQ(read_file(kept), before);
                // The advice works as written: with the link or file gone,
                // the hook is written, and what a link led to stays.
                fs::remove(file);
                // fs::remove took away only the link or the plain file at the hook's path. The
                // hook is then written there as a plain file, and in the linked round the file
                // under dotfiles must still hold the user's bytes.
                auto advised = t.sync(adapter, pairs_of({fmt}));
                ASSERT_TRUE(advised) << advised.error().message;
                EXPECT_EQ(t.state_of(fmt, adapter), LinkState::Enabled);
                if (linked) {
                    EXPECT_EQ(read_file(kept), before);
                }
            }
            fs::remove_all(t.dir());
            fs::remove_all(home() / "dotfiles");
        }
    }
}

// The note is the program's own record; one that does not read shows
// nothing emptied, and the refusal names it as the cause; a file is not
// emptied where it cannot be noted.
TEST(HookFiles, AnUnreadableNoteOfEmptiedFilesClaimsNothing) {
    const fs::path record = paths::state_dir() / "emptied-hook-files.json";
    const fs::path lock = paths::state_dir() / "emptied-hook-files.lock";
    for (const auto& t : tools()) {
        SCOPED_TRACE(t.name());
        auto fmt = simple("fmt");
        ResolvedAdapter adapter = default_adapter(t.tool);
        const fs::path file = t.dir() / "fmt.json";
        ASSERT_TRUE(t.sync(adapter, pairs_of({fmt})));
        json::Value doc = read_json(file);
        // The extra member is what keeps the file: on switching off it is emptied and noted
        // instead of deleted, and the rest of the test needs that emptied file.
        doc.set("description", "mine");
        write_file(file, *json::write(doc, json::Style::Pretty));
        ASSERT_TRUE(t.sync(adapter, {}));
        const std::string emptied = read_file(file);

        write_file(record, "{");
        auto on = t.sync(adapter, pairs_of({fmt}));
        ASSERT_FALSE(on);
        EXPECT_EQ(on.error().code, "conflict_real_file_at_target");
        EXPECT_EQ(on.error().message,
                  not_emptied_here(file, {},
                                   "cannot read the record of emptied hook files " + record.string() +
                                       ": EOF while parsing an object at line 1 column 1"));
        EXPECT_EQ(read_file(file), emptied);
        // The unreadable record is left as found. Replacing it with a fresh one would discard the
        // notes on other files that it may have held.
        EXPECT_EQ(read_file(record), "{");

        // Where the record cannot be locked, nothing is emptied.
        fs::remove(file);
        fs::remove(record);
        ASSERT_TRUE(t.sync(adapter, pairs_of({fmt})));
        // `doc` was taken from the program's file and the hook has not changed since, so this is
        // again the program's hook beside the user's member: the kind of file that has to be
        // emptied, not deleted.
        write_file(file, *json::write(doc, json::Style::Pretty));
        const std::string full = read_file(file);
        fs::remove(lock);
        // A folder at the lock's path cannot be opened as a lock file, which makes the failure
        // certain without changing permissions. The lock left by the earlier syncs has to go
        // first.
        fs::create_directories(lock);
        auto off = t.sync(adapter, {});
        ASSERT_FALSE(off);
        EXPECT_EQ(off.error().code, "io_error");
        // The error's path is the record, while its message names the lock. The hook file keeps
        // its bytes, so a failure to note an emptying must come to light before the file is
        // touched.
        EXPECT_EQ(off.error().path, record);
        EXPECT_NE(off.error().message.find(lock.string()), std::string::npos) << off.error().message;
        EXPECT_EQ(read_file(file), full);
        // Clears the folder that stands where the lock belongs; otherwise no file could be emptied
        // in the next tool's round.
        fs::remove_all(paths::state_dir());
        fs::remove_all(t.dir());
    }
}

// A hook can be wanted and still have nothing to write, when the tool knows none of its events.
// That is treated like a hook switched off, except that the notes explain why.
TEST(HookFiles, AHookWithoutSupportedEventsLosesItsFile) {
    for (const auto& t : tools()) {
        // The folder is "only-" and the tool's name while the manifest's id is "lonely", and the
        // file comes out as lonely.json: files are named by id, not by the hook's folder.
        auto hook = library_hook("only-" + t.name(), R"({"id": "lonely", "command": "x", "events": [{"name": "Stop"}]})");
        ResolvedAdapter adapter = default_adapter(t.tool);
        ASSERT_TRUE(t.sync(adapter, pairs_of({hook})));
        ASSERT_TRUE(fs::exists(t.dir() / "lonely.json"));

        hook = library_hook("only-" + t.name(),
                            std::string(R"({"id": "lonely", "command": "x", "events": [{"name": ")") + t.unsupported + "\"}]}");
        std::vector<std::string> note{std::string(t.unsupported) + " is not supported by " + message_name(t.tool) +
                                      "; entry skipped."};
        auto r = t.sync(adapter, pairs_of({hook}));
        ASSERT_TRUE(r) << t.name();
        EXPECT_EQ(r->outcome, HookSyncOutcome::Removed) << t.name();
        EXPECT_EQ(r->notes, note);
        EXPECT_FALSE(fs::exists(t.dir() / "lonely.json"));

        auto again = t.sync(adapter, pairs_of({hook}));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->outcome, HookSyncOutcome::NoOp);
        // The notes come back on a NoOp as well, so a caller sees the reason on each sync and not
        // just on the one that removed the file.
        EXPECT_EQ(again->notes, note);

        // A user's file at its path is left, and a broken one refused.
        write_file(t.dir() / "lonely.json", t.foreign);
        // The hook would write nothing here, yet a wanted hook whose path holds a user's file is
        // still reported as a conflict.
        EXPECT_EQ(t.sync(adapter, pairs_of({hook})).error().code, "conflict_real_file_at_target");
        EXPECT_EQ(read_file(t.dir() / "lonely.json"), t.foreign);
    }
}

// An adapter with hooks turned off, without a hooks folder or belonging to another tool is no
// error: sync succeeds with NoOp and no notes, and inspect returns no states at all, not even
// Disabled.
TEST(HookFiles, GuardAndMissingFolder) {
    auto hook = simple("g");
    for (const auto& t : tools()) {
        ResolvedAdapter off = default_adapter(t.tool);
        off.hooks_enabled = false;
        ResolvedAdapter no_dir = default_adapter(t.tool);
        no_dir.hooks_dir.reset();
        ResolvedAdapter other_tool = default_adapter(t.tool);
        other_tool.tool = ToolId::Codex;
        for (const auto& adapter : {off, no_dir, other_tool}) {
            auto r = t.sync(adapter, pairs_of({hook}));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->outcome, HookSyncOutcome::NoOp);
            EXPECT_TRUE(r->notes.empty());
            EXPECT_TRUE(t.inspect({hook.item}, {{hook.item.id, hook.manifest}}, adapter).empty());
        }
        // The hooks folder must not come into being as a side effect, neither behind the guard
        // nor, further down, when a valid adapter has no hooks to write.
        EXPECT_FALSE(fs::exists(t.dir()));

        auto nothing = t.sync(default_adapter(t.tool), {});
        ASSERT_TRUE(nothing);
        EXPECT_EQ(nothing->outcome, HookSyncOutcome::NoOp);
        EXPECT_FALSE(fs::exists(t.dir())) << t.name();
    }
}

TEST(HookFiles, IoFailuresNameTheirKind) {
    struct Case {
        int err;
        const char* code;
    } cases[] = {{EACCES, "permission_denied"}, {EPERM, "permission_denied"}, {ENOSPC, "io_error"}, {EIO, "io_error"}};
    for (const auto& c : cases) {
        // Called directly with chosen error numbers, because a full disk or a failing device is
        // hard to bring about in a test. EACCES and EPERM become "permission_denied", the other
        // two "io_error", and the system's message passes through unchanged.
        auto e = hook_file_sync::io_err("/p", CoreError::io_errno(c.err));
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, CoreError::io_errno(c.err).message());
    }

    // A file where the hooks folder should be: the write fails as I/O.
    for (const auto& t : tools()) {
        // A regular file at the folder's path keeps the folder from being created. The error names
        // the hook file that could not be written, io.json, and not the folder in the way.
        write_file(t.dir(), "not a folder");
        auto r = t.sync(default_adapter(t.tool), pairs_of({simple("io")}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "io_error") << t.name();
        EXPECT_EQ(r.error().path, t.dir() / "io.json");
    }
}

// Takes one file through its states in turn. Each step overwrites the file or the hook's source
// and inspects again, so the order of the steps matters.
TEST(HookFiles, Inspection) {
    auto hook = simple("watch");
    for (const auto& t : tools()) {
        ResolvedAdapter adapter = default_adapter(t.tool);
        fs::path file = t.dir() / "watch.json";
        // Targets only Codex, so it must yield no state here. The check for exactly one state in
        // the lambda below depends on it.
        auto untargeted = library_hook("elsewhere", R"({"command": "k", "events": [{"name": "Stop"}], "targets": ["codex"]})");
        std::vector<CapabilityItem> items{hook.item, untargeted.item};
        hook_sync::ManifestMap manifests{{hook.item.id, hook.manifest}, {untargeted.item.id, untargeted.manifest}};
        auto state = [&] {
            auto states = t.inspect(items, manifests, adapter);
            EXPECT_EQ(states.size(), 1u) << t.name();
            if (states.empty()) return LinkState::ForeignLink;
            // The expected value borrows the state from the result itself, so this line checks the
            // other fields (tool, id and both paths) and leaves the state to the caller.
            EXPECT_EQ(states[0], (ToolCapabilityState{t.tool, hook.item.id, file, states[0].state, file}));
            return states[0].state;
        };
        EXPECT_EQ(state(), LinkState::Disabled) << t.name();
        ASSERT_TRUE(t.sync(adapter, pairs_of({hook})));
        EXPECT_EQ(state(), LinkState::Enabled) << t.name();
        std::string synced = read_file(file);
        // Only the file on disk changes while `manifests` keeps the old manifest, so Stale has to
        // come from the source as it is on disk. The tool's name in the command makes the text new
        // in every round; a fixed "v2" would already be there from the second tool on, and nothing
        // would be stale.
        write_file(hook.item.source_path / "hook.json",
                   R"({"id": "watch", "command": "v2 )" + t.name() + R"(", "events": [{"name": "PreToolUse"}],
                   "targets": ["grok", "kiro", "copilot"]})");
        EXPECT_EQ(state(), LinkState::Stale) << t.name();
        write_file(file, t.foreign);
        EXPECT_EQ(state(), LinkState::ForeignFile) << t.name();
        write_file(file, t.empty_managed);
        // Inspection shows Disabled for a file with empty hooks, whoever emptied it. Whether the
        // program may fill it is settled only when a sync tries to.
        EXPECT_EQ(state(), LinkState::Disabled) << t.name();
        write_file(file, t.wrong_layout);
        EXPECT_EQ(state(), LinkState::Broken) << t.name();

        // A first entry without a text hash: Kiro looks on to the next one.
        std::string untyped = replace_all(synced, "\"sourceHash\": \"", "\"sourceHash\": 1, \"x\": \"");
        // The replacement turns "sourceHash": "abc" into "sourceHash": 1, "x": "abc", which is
        // still valid JSON but has no text hash in any entry. With no usable marker left the hook
        // reads as Disabled, not as Broken.
        write_file(file, untyped);
        EXPECT_EQ(state(), LinkState::Disabled) << t.name();

        fs::remove(file);
        // The link leads nowhere. fs::exists would be false for it, yet the path is taken, so the
        // state must be ForeignFile and not Disabled.
        fs::create_symlink(t.dir() / "nowhere", file);
        EXPECT_EQ(state(), LinkState::ForeignFile) << t.name();
    }
}

// Two events give two entries in Kiro's list, so one can lose its hash while the other stays
// whole.
TEST(HookFiles, KiroPassesOverEntriesWithoutATextHash) {
    auto hook = library_hook("two", R"({"id": "two", "command": "x", "events": [{"name": "Stop"}, {"name": "PreToolUse"}],
        "targets": ["kiro"]})");
    ResolvedAdapter adapter = default_adapter(ToolId::Kiro);
    ASSERT_TRUE(kiro_hook_sync::sync_kiro_hooks(adapter, pairs_of({hook})));
    fs::path file = *adapter.hooks_dir / "two.json";
    json::Value doc = read_json(file);
    // The first entry's hash becomes null and the second keeps the right one. Enabled shows that
    // the search goes on past an entry without a text hash instead of judging the file by its
    // first entry.
    doc.find("hooks")->as_array()[0].find("_velmontDeck")->set("sourceHash", nullptr);
    write_file(file, *json::write(doc));
    auto states = kiro_hook_sync::inspect_kiro_hooks({hook.item}, {{hook.item.id, hook.manifest}}, adapter);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, LinkState::Enabled);
}

TEST(HookFiles, SingleHookSync) {
    using Single = std::function<WriterResult(const ResolvedAdapter&, const CapabilityItem&, const HookManifest&, bool)>;
    // Covers the two tools whose single-hook functions share this signature. The last argument
    // switches the hook on or off, and unlike the full sync these functions touch no file but that
    // hook's own.
    const std::pair<ToolId, Single> singles[] = {{ToolId::Grok, grok_hook_sync::sync_single_grok_hook},
                                                 {ToolId::Kiro, kiro_hook_sync::sync_single_kiro_hook}};
    auto one = simple("one"), bystander = simple("bystander");
    for (const auto& [tool, single] : singles) {
        const Tool& t = *std::find_if(tools().begin(), tools().end(), [&](const Tool& x) { return x.tool == tool; });
        ResolvedAdapter adapter = default_adapter(tool);
        fs::path file = t.dir() / "one.json";
        // Switching off a hook that was never written is a NoOp, not an error, even before the
        // hooks folder exists.
        EXPECT_EQ(single(adapter, one.item, one.manifest, false)->outcome, HookSyncOutcome::NoOp);

        ASSERT_TRUE(t.sync(adapter, pairs_of({bystander})));
        auto on = single(adapter, one.item, one.manifest, true);
        ASSERT_TRUE(on);
        EXPECT_EQ(on->outcome, HookSyncOutcome::Wrote);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_TRUE(fs::exists(t.dir() / "bystander.json"));  // not desired here, yet untouched

        EXPECT_EQ(single(adapter, one.item, one.manifest, false)->outcome, HookSyncOutcome::Removed);
        EXPECT_FALSE(fs::exists(file));

        write_file(file, t.foreign);
        // Switching off passes over a user's file, since there is nothing of the program's to take
        // away, while switching on needs the path and so reports the conflict.
        EXPECT_EQ(single(adapter, one.item, one.manifest, false)->outcome, HookSyncOutcome::NoOp);
        EXPECT_EQ(single(adapter, one.item, one.manifest, true).error().code, "conflict_real_file_at_target");
        write_file(file, "{");
        // A file that does not parse is an error even when switching off: it cannot be told
        // whether the program's hook is inside, so it is reported and left as it is.
        EXPECT_EQ(single(adapter, one.item, one.manifest, false).error().code, "hook_target_broken_json");
        EXPECT_EQ(read_file(file), "{");
    }
}

}  // namespace
