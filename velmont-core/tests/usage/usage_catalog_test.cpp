/*
 * Builds real skill and agent folders below the test home and checks how the mentions in a payload
 * are matched with them. A payload goes through normalize, whose workspace roots feed
 * build_catalog, and attribute_batch then turns the occurrences into events with a capability id,
 * a scope and a root. A catalog holds what was on disk when it was built, so a test has to write
 * its files first, and some tests use that to make a catalog go stale. Others cover splitting off
 * the misses, the scan and its trail of changes, and resolving stored rows later.
 */
#include "usage/usage_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/managed_copy.hpp"
#include "json/parse.hpp"
#include "projection/managed_copy_record.hpp"
#include "test_home.hpp"
#include "usage_fixture.hpp"

namespace {

using namespace velmont_core;
using usage_attribution::AttributionState;
using usage_catalog::Catalog;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;

// The body is fixed, so two skills with the same front matter name have identical bytes and
// different names give different bytes. The tests that compare copies by content rely on this.
std::string skill_md(const std::string& name) { return "---\nname: " + name + "\ndescription: x\n---\nBody.\n"; }

// Holds the library folder, a repository and the settings that the tests share. The helpers turn
// catalogs and events into short strings, so that a whole result can be compared in one
// expectation.
class UsageCatalogTest : public ::testing::Test {
protected:
    fs::path lib = home() / ".velmont";
    fs::path repo = home() / "work/app";
    Settings settings = Settings::defaults();

    void SetUp() override {
        // All tools are switched off before three are switched on, so the set does not depend on
        // the default settings.
        for (ToolId t : all_tools) settings.tools.get(t).enabled = false;
        for (ToolId t : {ToolId::Claude, ToolId::Codex, ToolId::Cursor}) settings.tools.get(t).enabled = true;
        settings.usage_tracing.enabled = false;
        // A failed assertion in SetUp keeps the test body from running, so no test works with
        // settings that were not saved.
        ASSERT_TRUE(settings.save());
        // The .git folder makes this the root of a repository: the tests pass folders below it and
        // expect ~/work/app as the workspace root.
        fs::create_directories(repo / ".git");
    }

    // Without a front matter name the folder's own name is used, so skills/group/tool is called
    // tool and not group/tool.
    void skill(const fs::path& folder, const std::string& front_name = "") {
        write_file(folder / "SKILL.md", skill_md(front_name.empty() ? folder.filename().string() : front_name));
    }

    std::vector<std::string> ids(const Catalog& c) {
        std::vector<std::string> out;
        // Goes by index to keep the catalog's own order, which the expectations check. Only
        // entries that come from a repository get the " @root" ending.
        for (std::size_t i = 0; i < c.size(); ++i) {
            const auto& e = c.entry(i);
            out.push_back(e.item.id + (e.workspace_root ? " @" + *e.workspace_root : ""));
        }
        return out;
    }

    // The rows one payload of `tool` gives, as "skill name -> capability
    // id (scope, root) workspace".
    std::vector<std::string> rows(const std::string& text, const std::string& tool) {
        // Each call has its own state, so no turn of an earlier payload can affect the rows.
        AttributionState state;
        auto payload = json::parse(text);
        EXPECT_TRUE(payload) << text;
        auto batch = state.normalize(*payload, tool);
        // The catalog depends on the roots found in the payload, so it can only be built after
        // normalize, and it must be built before the batch is moved away on the next line.
        Catalog catalog = usage_catalog::build_catalog(settings, tool, batch.workspace_roots);
        auto attributed = usage_catalog::attribute_batch(std::move(batch), catalog, tool);
        std::vector<std::string> out;
        for (const auto& e : attributed.events)
            out.push_back(e.skill_name.value_or("?") + " -> " + e.capability_id.value_or("none") + " (" +
                          std::string(wire_name(e.capability_scope)) + ", " + e.workspace_root.value_or("-") + ") " +
                          e.workspace.value_or("-"));
        return out;
    }
};

TEST_F(UsageCatalogTest, LibraryInstalledAndRepositoryEntries) {
    skill(lib / "skills/pdf", "'Pdf Tools'");
    write_file(lib / "agents/critic.md", "You review.\n");
    fs::create_directories(home() / ".claude/skills");
    // A link into the library is an installation of that library skill, unlike the two skills
    // written into the tool's folder below, which belong to the tool alone.
    fs::create_symlink(lib / "skills/pdf", home() / ".claude/skills/pdf");
    skill(home() / ".claude/skills/own");
    // The library has an agent of this name, but no skill. The entry must stay, because an agent
    // does not stand for a skill of the same name.
    skill(home() / ".claude/skills/critic");
    skill(repo / ".claude/skills/group/tool");
    // Archived skills must not show up in the catalog, and neither must the agent files NOTES.MD
    // and plain below, whose endings do not count.
    skill(repo / ".claude/skills/__archived__/old");
    skill(repo / "packages/.claude/skills/near");
    write_file(repo / ".claude/agents/review.toml", "x");
    write_file(repo / ".claude/agents/NOTES.MD", "x");
    write_file(repo / ".claude/agents/plain", "x");
    fs::create_directories(repo / "packages/web");

    // Only the first of the three roots can be used: one is relative and one does not exist, and
    // both are dropped without an error. The walk goes from packages/web up to the repository
    // root, so near, from packages, comes before group/tool.
    Catalog c = usage_catalog::build_catalog(settings, "claude", {repo / "packages/web", "relative/root", "/gone"});
    // In the library scan's order, then the tool's inventory, then the
    // repository's folders.
    EXPECT_EQ(ids(c), (std::vector<std::string>{"agent:critic.md", "skill:pdf", "installed::claude::skill:critic",
                                                "installed::claude::skill:own", "skill:near @~/work/app",
                                                "skill:group/tool @~/work/app", "agent:review.toml @~/work/app"}));
    // The index counts the repository entries alone: near is 0, group/tool is 1 and the agent is
    // 2. The relative path keeps the group folder while the name is only its last part.
    const auto& tool = c.repository_entries()[1].item;
    EXPECT_EQ(tool.name, "tool");
    EXPECT_EQ(tool.relative_path, "group/tool");
    EXPECT_EQ(tool.source_id, "workspace");
    EXPECT_EQ(tool.source, (SourceRef{"~/work/app", "app"}));
    // The name loses the file ending, although the id keeps it as review.toml.
    EXPECT_EQ(c.repository_entries()[2].item.name, "review");

    // The link of the library skill is its origin, not an entry.
    const auto* origin = c.installed_origin("pdf");
    // Two checks are needed before the path can be read: the pointer is null for a name the tool
    // has not installed, and the value it points to may be empty.
    ASSERT_TRUE(origin && *origin);
    // The canonical form resolves links, so the expected path fits even when the home folder
    // itself is reached through one.
    EXPECT_EQ(**origin, fs::canonical(lib / "skills/pdf/SKILL.md"));
    // The front matter's name stands for the item's.
    EXPECT_TRUE(c.is_known("Pdf Tools"));
    // The slug comes from the front matter name: "Pdf Tools" becomes pdf-tools, and it leads to
    // the item called pdf.
    EXPECT_EQ(c.slug_target("pdf-tools"), "pdf");

    // Cursor reads only the repository root's folders.
    Catalog cursor = usage_catalog::build_catalog(settings, "cursor", {repo / "packages/web"});
    // The skill near is missing because it lies in packages, below the repository root, and the
    // one entry shows that cursor reads the root's .claude/skills too.
    ASSERT_EQ(cursor.repository_entries().size(), 1u);
    EXPECT_EQ(cursor.repository_entries()[0].item.id, "skill:group/tool");
    // The folders are listed from the nearest up to the repository root whether they exist or not;
    // packages/web has no .claude folder here.
    EXPECT_EQ(usage_catalog::documented_skill_roots(ToolId::Claude, repo / "packages/web", repo),
              (std::vector<fs::path>{repo / "packages/web/.claude/skills", repo / "packages/.claude/skills",
                                     repo / ".claude/skills"}));
    // A tool the collector does not serve gets no repository entries.
    EXPECT_TRUE(usage_catalog::build_catalog(settings, "openclaw", {repo}).repository_entries().empty());
}

TEST_F(UsageCatalogTest, OriginsOfManagedCopiesAndAmbiguousSlugs) {
    skill(lib / "skills/pdf");
    // Together with the next skill this makes an ambiguous slug, as pdf_tools and pdf-tools both
    // come down to pdf-tools.
    skill(lib / "skills/pdf_tools");
    skill(lib / "skills/pdf-tools");
    // A managed copy whose recorded source is gone: found by its content.
    skill(home() / ".claude/skills/pdf");
    // The record points to a source folder that was never made, so the path cannot lead to the
    // library skill. The copy and the library's pdf hold the same bytes, so the recorded hash is
    // what connects them.
    managed_copy::ManagedRecord record;
    record.entries["pdf"].item_id = "skill:pdf";
    record.entries["pdf"].source_path = home() / "old/pdf";
    record.entries["pdf"].source_hash = *managed_copy::content_hash(lib / "skills/pdf");
    ASSERT_TRUE(managed_copy::write_manifest(home() / ".claude/skills", record));

    Catalog c = usage_catalog::build_catalog(settings, "claude", {});
    const auto* origin = c.installed_origin("pdf");
    ASSERT_TRUE(origin && *origin);
    EXPECT_EQ(**origin, fs::canonical(lib / "skills/pdf/SKILL.md"));
    // The exact name of a skill is still known, but the slug has two owners, and no target is
    // given instead of picking one of them.
    EXPECT_TRUE(c.is_known("pdf-tools"));
    EXPECT_EQ(c.slug_target("pdf-tools"), std::nullopt);
    // Another tool's folders are not this tool's.
    EXPECT_EQ(usage_catalog::build_catalog(settings, "codex", {}).installed_origin("pdf"), nullptr);
}

TEST_F(UsageCatalogTest, AttributionPrefersTheScopeTheToolReadsFirst) {
    skill(lib / "skills/tone");
    skill(repo / ".claude/skills/tone");
    skill(repo / ".agents/skills/tone");
    skill(home() / ".claude/skills/own");
    // The payload's folder is below the repository root, so the expected rows can show whether a
    // workspace is this folder or the root.
    const std::string at = (repo / "src").string();
    fs::create_directories(at);
    const std::string payload = R"({"skill_name": "tone", "cwd": ")" + at + R"("})";
    // For claude the library's skill wins over the repository's, and the row keeps the payload's
    // folder as its workspace. For codex the repository's skill wins, and the row then names the
    // repository root instead.
    EXPECT_EQ(rows(payload, "claude"), std::vector<std::string>{"tone -> skill:tone (global, -) " + at});
    EXPECT_EQ(rows(payload, "codex"), std::vector<std::string>{"tone -> skill:tone (workspace, ~/work/app) ~/work/app"});
    // This skill exists only in the tool's own folder, so its id is the installed one and not a
    // library id.
    EXPECT_EQ(rows(R"({"skill_name": "own"})", "claude"),
              std::vector<std::string>{"own -> installed::claude::skill:own (global, -) -"});
}

TEST_F(UsageCatalogTest, MentionsByPathByNameAndUnresolved) {
    skill(lib / "skills/pdf");
    // These two share a slug, so that a name written as PDF_Tools fits the catalog without
    // pointing to one skill.
    skill(lib / "skills/pdf-tools");
    skill(lib / "skills/pdf_tools");
    skill(lib / "skills/docx");
    write_file(lib / "agents/critic.md", "You review.\n");
    fs::create_directories(home() / ".claude/skills");
    fs::create_symlink(lib / "skills/pdf", home() / ".claude/skills/pdf");
    // This path goes through the link, so finding the library skill means resolving it first.
    const std::string link = (home() / ".claude/skills/pdf/SKILL.md").string();
    // Claude Code takes skills and agents as copies the program made.
    ASSERT_TRUE(managed_copy::write_managed_copy(lib / "skills/docx", home() / ".claude/skills/docx",
                                                 home() / ".claude/skills", "skill:docx"));
    // The record is written with the agents folder as its base, apart from the one for skills, and
    // it keeps the ending in the id just as the library does.
    ASSERT_TRUE(managed_copy::write_managed_copy(lib / "agents/critic.md", home() / ".claude/agents/critic.md",
                                                 home() / ".claude/agents", "agent:critic.md"));
    const std::string copy = (home() / ".claude/skills/docx/SKILL.md").string();
    const std::string agent_copy = (home() / ".claude/agents/critic.md").string();
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::string> rows;
    };
    // A flagged name is only a guess from the prompt, so it gives no row when the catalog knows
    // nothing like it. The same unknown name in an explicit field is kept without a capability.
    // PDF_Tools lies between the two: its slug is known but has two owners, so the row stays and
    // names none. File reads that lead to no known item give no row.
    const std::vector<Case> cases = {
        {"a read through a link into the library",
         R"({"tool_name": "Read", "tool_input": {"file_path": ")" + link + R"("}})",
         {"pdf -> skill:pdf (global, -) -"}},
        {"a read of the tool's copy of a library skill",
         R"({"tool_name": "Read", "tool_input": {"file_path": ")" + copy + R"("}})",
         {"docx -> skill:docx (global, -) -"}},
        {"a read of the tool's copy of a library agent",
         R"({"tool_name": "Read", "tool_input": {"file_path": ")" + agent_copy + R"("}})",
         {"critic -> agent:critic.md (global, -) -"}},
        {"a read of a file that is gone", R"({"tool_name": "Read", "tool_input": {"file_path": "/gone/x/SKILL.md"}})",
         {}},
        {"a relative read", R"({"tool_name": "Read", "tool_input": {"file_path": "x/SKILL.md"}})", {}},
        {"a flagged name the catalog knows only as a slug",
         R"({"hook_event_name": "UserPromptSubmit", "prompt": "/PDF_Tools"})",
         {"PDF_Tools -> none (global, -) -"}},
        {"a flagged name nothing knows", R"({"hook_event_name": "UserPromptSubmit", "prompt": "/nothing"})", {}},
        {"an unflagged name nothing knows", R"({"skill_name": "nothing"})", {"nothing -> none (global, -) -"}},
        {"the stronger of two mentions of one capability",
         R"({"hook_event_name": "UserPromptSubmit", "prompt": "$pdf /pdf", "skill_name": "pdf"})",
         {"pdf -> skill:pdf (global, -) -"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rows(c.payload, "claude"), c.rows) << c.name;

    // Repeats the last case to look at the event itself, since the rows above do not show the
    // source. The field ranks 100, the slash reference 60 and the dollar reference 50, so
    // explicit_field has to remain.
    AttributionState state;
    auto batch = state.normalize(*json::parse(R"({"hook_event_name": "UserPromptSubmit", "prompt": "$pdf /pdf",
        "skill_name": "pdf"})"),
                                 "claude");
    Catalog catalog = usage_catalog::build_catalog(settings, "claude", {});
    auto events = usage_catalog::attribute_batch(std::move(batch), catalog, "claude").events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].attribution_source, "explicit_field");
    EXPECT_EQ(events[0].capability_relative_path, "pdf");
    // Checks that the key is present before its length; its value is left open.
    EXPECT_TRUE(events[0].invocation_key && events[0].invocation_key->size() == 64);
}

// A Read of a tool's managed copy is a use of the item its record names
// only while the file read is the copy as the program wrote it there, and
// only for the library item of the copy's own kind and name.
TEST_F(UsageCatalogTest, OnlyTheCopyAsWrittenIsAUseOfTheRecordsItem) {
    const fs::path skills = home() / ".claude/skills";
    using Arrange = std::function<void()>;
    struct Case {
        const char* name;
        Arrange arrange;
        std::vector<std::string> rows;
    };
    // Gives back a step to run later, once the library has been written for the case. It captures
    // by value because the arguments of this call are gone by then; the pointers stay good as they
    // point to string literals. A failed assertion inside leaves only that step and not the test.
    auto copy_of = [&](const char* library_name, const char* at) {
        return [=, this] {
            ASSERT_TRUE(managed_copy::write_managed_copy(lib / "skills" / library_name, skills / at, skills,
                                                         std::string("skill:") + library_name));
        };
    };
    // The two middle cases run the copy step at once and then change the file, so the record still
    // names foo while the bytes are no longer those written. In the last case the bytes are as
    // written, but the record names bar at the place of foo. Only the first case may give a row.
    const std::vector<Case> cases{
        {"the copy as written", copy_of("foo", "foo"), {"foo -> skill:foo (global, -) -"}},
        {"the user's own SKILL.md at the copy's place",
         [&] {
             copy_of("foo", "foo")();
             write_file(skills / "foo/SKILL.md", skill_md("foo") + "My own steps.\n");
         },
         {}},
        {"another skill's copy put there by hand",
         [&] {
             copy_of("foo", "foo")();
             fs::copy_file(lib / "skills/bar/SKILL.md", skills / "foo/SKILL.md", fs::copy_options::overwrite_existing);
         },
         {}},
        {"a record that names another item", copy_of("bar", "foo"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty tool and library folders, so no record or file of the case
        // before is left. The library comes next, because the arrange step copies from it.
        fs::remove_all(home() / ".claude");
        fs::remove_all(lib);
        skill(lib / "skills/foo");
        skill(lib / "skills/bar");
        c.arrange();
        // Every case reads the same path; only what lies there and what the record says about it
        // differ.
        const std::string read = (skills / "foo/SKILL.md").string();
        EXPECT_EQ(rows(R"({"tool_name": "Read", "tool_input": {"file_path": ")" + read + R"("}})", "claude"), c.rows);
    }
}

TEST_F(UsageCatalogTest, AMissIsWhatALookAtTheLibraryCouldStillResolve) {
    skill(lib / "skills/pdf");
    // Built between the two skills on purpose: docx is on disk afterwards, but this catalog does
    // not hold it. That is the state in which a miss is worth another look.
    const Catalog catalog = usage_catalog::build_catalog(settings, "claude", {});
    skill(lib / "skills/docx");
    struct Case {
        const char* name;
        std::string payload;
        std::size_t resolved, missed;
    };
    const std::string made_since = (lib / "skills/docx/SKILL.md").string();
    // A miss is a mention that a newer catalog might resolve, by name or by an absolute path. The
    // relative read counts neither as a hit nor as a miss, because a fresh look would not help it.
    const std::vector<Case> cases = {
        {"a name it holds", R"({"skill_name": "pdf"})", 1, 0},
        {"a name it does not hold", R"({"skill_name": "docx"})", 0, 1},
        {"one of each", R"({"hook_event_name": "UserPromptSubmit", "prompt": "/pdf /docx"})", 1, 1},
        {"a SKILL.md it does not hold", R"({"tool_name": "Read", "tool_input": {"file_path": ")" + made_since + R"("}})",
         0, 1},
        {"a relative read, which nothing resolves", R"({"tool_name": "Read", "tool_input": {"file_path": "x/SKILL.md"}})",
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttributionState state;
        auto batch = state.normalize(*json::parse(c.payload), "claude");
        // Taken before the batch is moved into the split, as the sum below needs the full count.
        const std::size_t all = batch.occurrences.size();
        auto split = usage_catalog::split_misses(std::move(batch), catalog, "claude");
        EXPECT_EQ(split.missed.occurrences.size(), c.missed);
        EXPECT_EQ(split.hits, c.resolved);
        // Nothing may be lost or counted twice in the split. Hits are checked apart from the size
        // of the resolved part, as an occurrence that gives no event need not be a miss.
        EXPECT_EQ(split.resolved.occurrences.size() + split.missed.occurrences.size(), all);
        // The hits have to agree with what attribution really makes of the resolved part, so the
        // two functions cannot drift apart unseen.
        EXPECT_EQ(usage_catalog::attribute_batch(split.resolved, catalog, "claude").events.size(), c.resolved);
    }
}

TEST_F(UsageCatalogTest, ALookLeavesOutTheProgramsOwnFolderWhereverItIsReached) {
    skill(lib / "skills/pdf");
    const fs::path own = home() / ".velmont-deck";
    // A complete skill that a scan would list as bundled if it went into this folder through one
    // of the links.
    skill(own / "bundles/suite/1/claude/skills/bundled");
    const fs::path tool_skills = home() / ".claude/skills";
    struct Case {
        const char* name;
        fs::path link;
        fs::path target;
    };
    // The second link leads back to itself, because the library lies inside the home folder:
    // skills/home/.velmont/skills/home goes on without end. The scan has to finish and still list
    // pdf just once.
    const std::vector<Case> cases = {
        {"a link in the library", lib / "skills/deck", own},
        {"the home folder linked into the library", lib / "skills/home", home()},
        {"a tool's skills folder that is a link to it", tool_skills, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The third case puts its link at this very path, so nothing may be there, while the
        // parent folder has to exist. For a link, remove_all takes away the link and not what it
        // points to.
        fs::remove_all(tool_skills);
        fs::create_directories(tool_skills.parent_path());
        fs::create_directory_symlink(c.target, c.link);
        const auto sources = usage_catalog::scan_global_sources(settings);
        // Names from the library and from the tools' folders go into one list, so a bundled skill
        // found by either way breaks the expectation.
        std::vector<std::string> names;
        for (const auto& l : sources.library) names.push_back(l.item.name);
        for (const auto& item : sources.installed) names.push_back(item.name);
        EXPECT_EQ(names, std::vector<std::string>{"pdf"});
        // And what is written there is no change.
        auto trail = usage_catalog::record_library_trail(settings);
        // Written after the trail was recorded and before it is checked; otherwise the check would
        // have no change to pass over.
        skill(own / "bundles/suite/2/claude/skills/bundled");
        EXPECT_EQ(trail.check(), status_trail::Verdict::Unchanged);
        // Removes the link alone, so the program's folder stays for the next case and the library
        // is free of the link again.
        fs::remove(c.link);
    }
}

TEST_F(UsageCatalogTest, TwoSkillsOfOneNameNeedTheToolsOwnCopy) {
    skill(lib / "skills/first/pdf");
    skill(lib / "skills/second/pdf");
    // With two library skills of one name and no installation to decide between them, the row
    // names no capability.
    EXPECT_EQ(rows(R"({"skill_name": "pdf"})", "claude"), std::vector<std::string>{"pdf -> none (global, -) -"});
    fs::create_directories(home() / ".claude/skills");
    // The link shows which of the two the tool really has, and that settles the name.
    fs::create_symlink(lib / "skills/second/pdf", home() / ".claude/skills/pdf");
    auto got = rows(R"({"skill_name": "pdf"})", "claude");
    ASSERT_EQ(got.size(), 1u);
    Catalog c = usage_catalog::build_catalog(settings, "claude", {});
    // The ids are taken from the catalog and not spelled out. The second entry is the skill below
    // skills/second, so the test also relies on the order in which named returns them.
    const auto named = c.named("pdf", CapabilityScope::Global);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(got[0], "pdf -> " + named[1]->item.id + " (global, -) -");
}

TEST_F(UsageCatalogTest, WorkspaceHintForUnresolvedRows) {
    fs::create_directories(repo / "a");
    fs::create_directories(home() / "elsewhere");
    // Both folders belong to one repository, so even a name that nothing knows gets that
    // repository as its scope and workspace.
    const std::string one = R"({"skill_name": "zzz", "workspace_roots": [")" + (repo / "a").string() + R"(", ")" +
                            repo.string() + R"("]})";
    EXPECT_EQ(rows(one, "codex"), std::vector<std::string>{"zzz -> none (workspace, ~/work/app) ~/work/app"});
    // One folder is in the repository and the other is outside it, so no single repository fits.
    // The row falls back to the global scope and keeps the first folder as its workspace.
    const std::string two = R"({"skill_name": "zzz", "workspace_roots": [")" + (repo / "a").string() + R"(", ")" +
                            (home() / "elsewhere").string() + R"("]})";
    EXPECT_EQ(rows(two, "codex"), std::vector<std::string>{"zzz -> none (global, -) " + (repo / "a").string()});
}

TEST_F(UsageCatalogTest, StoredRowsAreResolvedLater) {
    usage_store::UsageStore store;
    fs::create_directories(repo / "src");
    const std::string payload = R"({"skill_name": "later", "cwd": ")" + (repo / "src").string() + R"("})";
    // Stored as the collector stores a post, against the library as it is.
    AttributionState state;
    // The two payloads differ only in their folder: the first exists inside the repository, the
    // second does not exist.
    for (const std::string& text : {payload, std::string(R"({"skill_name": "later", "cwd": "/gone/folder"})")}) {
        auto batch = state.normalize(*json::parse(text), "codex");
        Catalog catalog = usage_catalog::build_catalog(settings, "codex", batch.workspace_roots);
        auto rows = usage_catalog::attribute_batch(std::move(batch), catalog, "codex").events;
        // The catalog goes to the store with the rows it produced, and both are moved, so neither
        // can be used after this call.
        ASSERT_TRUE(usage_catalog::store_attributed(store, {std::move(rows), std::move(catalog)}, std::nullopt));
    }
    EXPECT_EQ(store.unresolved_event_count(), 2u);
    // What each reference's resolution changed, in the store's order.
    auto reconciled = [&] {
        std::vector<bool> changed;
        // Reads from the start up to the last unresolved row, with a limit of 10, which is more
        // than the two rows stored here. value() throws on a store error, so an error cannot pass
        // for an empty list.
        const auto refs = store.unresolved_references(0, store.unresolved_upto().value(), 10).value();
        for (const auto& ref : refs)
            changed.push_back(usage_catalog::reconcile_reference(store, ref, usage_catalog::fresh_catalogs(settings)).value());
        return changed;
    };
    // The library has no such skill yet, so a look changes nothing and both rows stay open for the
    // next one.
    EXPECT_EQ(reconciled(), (std::vector<bool>{false, false}));

    skill(lib / "skills/later");
    // Only the row whose folder exists is resolved. The one from /gone/folder stays without a
    // capability, although the skill's name is in the library by now.
    EXPECT_EQ(reconciled(), (std::vector<bool>{true, false}));
    // Rows come in the order they were stored, and nulls are shown as "none" and "-". The first
    // row ends as global with no root, since the skill that resolved it belongs to the library.
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT coalesce(capability_id, 'none') || ' ' || capability_scope || "
                                               "' ' || coalesce(workspace_root, '-') FROM usage_events ORDER BY rowid"),
              (std::vector<std::string>{"skill:later global -", "none global -"}));
}

TEST_F(UsageCatalogTest, KiroAndGrokPayloadsAreAttributedThroughTheirOwnFolders) {
    // SetUp left these two off, so they are enabled and the settings saved again before any
    // catalog is built.
    for (ToolId t : {ToolId::Kiro, ToolId::Grok}) settings.tools.get(t).enabled = true;
    ASSERT_TRUE(settings.save());
    skill(lib / "skills/pdf");
    // The same skill name is in the folders of both tools, so each must find lint through its own.
    // fmt lies only in the shared .agents folder, which tells the two tools apart.
    skill(repo / ".kiro/skills/lint");
    skill(repo / ".grok/skills/lint");
    skill(repo / ".agents/skills/fmt");
    const std::string at = (repo / "src").string();
    fs::create_directories(at);
    struct Case {
        const char* tool;
        std::string payload;
        std::vector<std::string> rows;
    };
    // The ids do not name the tool, so both lint rows read alike. In "$lint the code" the word
    // after the name is not joined to it. The unknown fmt still gets a row for kiro because an
    // explicit field named it, with the repository as its scope.
    const std::vector<Case> cases = {
        {"kiro", R"({"hook_event_name": "postToolUse", "skill_name": "pdf", "turnId": "t1"})",
         {"pdf -> skill:pdf (global, -) -"}},
        {"kiro", R"({"hook_event_name": "UserPromptSubmit", "prompt": "$lint the code", "cwd": ")" + at + R"("})",
         {"lint -> skill:lint (workspace, ~/work/app) ~/work/app"}},
        // Kiro reads no .agents folder.
        {"kiro", R"({"skill_name": "fmt", "cwd": ")" + at + R"("})", {"fmt -> none (workspace, ~/work/app) ~/work/app"}},
        {"grok", R"({"hookEventName": "UserPromptSubmit", "prompt": "use $fmt", "prompt_id": "p", "cwd": ")" + at + R"("})",
         {"fmt -> skill:fmt (workspace, ~/work/app) ~/work/app"}},
        {"grok", R"({"skill_name": "lint", "cwd": ")" + at + R"("})",
         {"lint -> skill:lint (workspace, ~/work/app) ~/work/app"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rows(c.payload, c.tool), c.rows) << c.tool << " " << c.payload;
}

}  // namespace
