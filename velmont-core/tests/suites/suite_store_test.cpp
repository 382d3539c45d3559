/*
 * Covers the suite store from the missing file through create, update, base selection and removal
 * to filling in missing sources. Most tests go through a store on a file in the temporary HOME and
 * look at both the returned result and the text on disk. Changes read the whole file first, so one
 * that does not parse is never overwritten. Updates are built from JSON, because an absent key and
 * a null can mean different things.
 */
#include "suites/suite_store.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using suite_store::SuiteCreateInput;
using suite_store::SuiteFile;
using suite_store::SuiteUpdateInput;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

namespace {

// `file` is declared before `store` because members are initialised in that order and the store is
// built from the path. The listener in test_main.cpp sets the temporary HOME before the fixture is
// constructed, so home() already points there.
class SuiteStoreTest : public testing::Test {
protected:
    fs::path file = home() / ".velmont-suites.json";
    SuiteStore store{file};

    // A failure is recorded without stopping the test, and the caller then gets an empty suite.
    SuiteDefinition create(const std::string& name, std::vector<SuiteCapabilityRef> caps = {}) {
        auto s = store.create(SuiteCreateInput{name, std::nullopt, std::move(caps), std::nullopt});
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        return s ? *s : SuiteDefinition{};
    }

    // Folds both outcomes into one text, "ok " plus the stored name or the error message, so that
    // one table column can expect either.
    std::string error_of(const CoreResult<SuiteDefinition>& r) { return r ? "ok " + r->name : r.error().message(); }

    // Lists every suite marked as base, in stored order. base() answers with a single suite and
    // could not reveal a second mark.
    std::vector<std::string> bases() {
        std::vector<std::string> out;
        const std::vector<SuiteDefinition> suites = store.list().value();
        for (const auto& s : suites)
            if (s.is_base) out.push_back(s.name);
        return out;
    }
};

// Expects well-formed JSON, since the parse result is used directly; only the conversion to an
// update is checked.
SuiteUpdateInput patch(std::string_view json) {
    auto v = json::parse(json);
    auto p = json::from_value<SuiteUpdateInput>(*v);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : SuiteUpdateInput{};
}

TEST_F(SuiteStoreTest, AMissingFileReadsEmptyAndIsCreatedOnlyByAChange) {
    EXPECT_TRUE(store.list().value().empty());
    EXPECT_EQ(store.base().value(), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    // An unknown id is refused before any write, so the file still does not exist afterwards.
    EXPECT_EQ(store.remove("x").error().message(), "suite not found: x");
    EXPECT_EQ(store.set_base("x").error().message(), "suite not found: x");
    EXPECT_FALSE(fs::exists(file));
    // Clearing the base counts as a change even when there is none to clear, so this call creates
    // the file.
    ASSERT_TRUE(store.set_base(std::nullopt));
    EXPECT_EQ(read_file(file), "{\n  \"version\": 1,\n  \"suites\": []\n}");
}

TEST_F(SuiteStoreTest, WritesPrettyWithoutFinalLineFeedAndKeepsTheLastFileAsBak) {
    SuiteDefinition a = create("A", {{"skill:pdf", SourceRef{"~/.velmont", ".velmont"}}, {"rule:r.md", std::nullopt}});
    const std::string first = read_file(file);
    EXPECT_FALSE(fs::exists(file.string() + ".bak"));  // nothing was there to keep
    EXPECT_EQ(first.back(), '}');
    // The match must begin at offset 17, straight after "{" (1) and the version line with its line
    // feed and comma (16). That makes version the first key and suites the second. It also shows
    // that an unset description is written as null.
    EXPECT_EQ(first.find("\n  \"suites\": [\n    {\n      \"id\": \"" + a.id + "\",\n      \"name\": \"A\",\n"
                         "      \"description\": null,\n      \"capabilities\": [\n        {\n"
                         "          \"cap\": \"skill:pdf\",\n          \"source\": {\n"),
              std::string("{").size() + std::string("\n  \"version\": 1,").size());
    // The id and the times are generated, so only their lengths and the equality of the two times
    // can be tested.
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.created_at, a.updated_at);
    EXPECT_EQ(a.created_at.size(), 20u);

    SuiteDefinition b = create("B");
    // The backup holds the text from before the latest write, which is the file with A alone.
    EXPECT_EQ(read_file(file.string() + ".bak"), first);
    EXPECT_TRUE(vdeck_test::temporaries_in(home()).empty());
    auto listed = store.list().value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], a);
    EXPECT_EQ(listed[1], b);
    EXPECT_EQ(store.get(b.id).value(), b);
    // Lookup goes by id only; a suite's name finds nothing.
    EXPECT_EQ(store.get("B").value(), std::nullopt);
}

TEST_F(SuiteStoreTest, TheVersionIsKeptAsReadAndAMissingOneIsOne) {
    struct Case {
        std::string stored;
        std::string version_line;
    };
    // Clearing the base serves as a change that rewrites the file without adding a suite. The last
    // row also shows that a file without a suites key is accepted.
    for (const Case& c : std::vector<Case>{{R"({"suites": []})", "\"version\": 1"},
                                           {R"({"version": 7, "suites": [], "extra": true})", "\"version\": 7"},
                                           {R"({"version": 2})", "\"version\": 2"}}) {
        write_file(file, c.stored);
        ASSERT_TRUE(store.set_base(std::nullopt)) << c.stored;
        EXPECT_NE(read_file(file).find(c.version_line), std::string::npos) << c.stored;
    }
}

TEST_F(SuiteStoreTest, AFileThatDoesNotReadFailsEveryOperationAndStaysAsItIs) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string prefix = "failed to parse suite store: ";
    // Columns count from 1 and point at where reading stopped: the closing quote of the second
    // version key is character 24, and the stray x in the last row is character 16.
    const std::vector<Case> cases{
        {"{oops", prefix + "key must be a string at line 1 column 2"},
        {R"({"version": 1, "version": 1})", prefix + "duplicate field `version` at line 1 column 24"},
        {R"({"version": -1})", prefix + "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {R"({"suites": null})", prefix + "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"suites": [{"id": "a", "name": "A", "capabilities": [], "updatedAt": "t"}]})",
         prefix + "missing field `createdAt` at line 1 column 74"},
        {R"({"suites": []} x)", prefix + "trailing characters at line 1 column 16"},
    };
    for (const Case& c : cases) {
        write_file(file, c.text);
        EXPECT_EQ(store.list().error().message(), c.message) << c.text;
        EXPECT_EQ(store.list().error().kind(), CoreError::Kind::SuiteStoreParse);
        // Each of these has to read the file before it can change it, so all four fail and the
        // text stays as written.
        EXPECT_FALSE(store.create(SuiteCreateInput{"N", {}, {}, {}}));
        EXPECT_FALSE(store.update("a", SuiteUpdateInput{}));
        EXPECT_FALSE(store.set_base(std::nullopt));
        EXPECT_FALSE(store.remove("a"));
        EXPECT_EQ(read_file(file), c.text);
    }
}

TEST_F(SuiteStoreTest, AFolderAtThePathIsAnIoError) {
    // Something exists at the path but cannot be read as a file. That must not pass for a missing
    // file, which would read as an empty store.
    fs::create_directories(file);
    auto r = store.list();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
}

TEST_F(SuiteStoreTest, NamesAreTrimmedAndUniqueByteForByte) {
    AgentSpec bad_agent;
    bad_agent.emoji = std::string(17, 'e');
    struct Case {
        std::string name;
        std::optional<AgentSpec> agent;
        std::string result;
    };
    // The rows share one store, so the later ones meet the names stored by the earlier ones.
    // Trimming also takes the wide blank U+3000, but inner blanks and case count. A name that
    // trims to nothing gets the "already exists" message with a placeholder. The blank name with
    // the bad agent reports the name, so the name is checked before the agent.
    const std::vector<Case> cases{
        {"  Core \t", std::nullopt, "ok Core"},
        {"Core", std::nullopt, "a suite named \"Core\" already exists"},
        {" Core ", std::nullopt, "a suite named \"Core\" already exists"},
        {"core", std::nullopt, "ok core"},
        {"Co re", std::nullopt, "ok Co re"},
        {" \u3000 ", bad_agent, "a suite named \"(empty name)\" already exists"},
        {"", std::nullopt, "a suite named \"(empty name)\" already exists"},
        {"Agent", bad_agent, "invalid agent block: emoji must be at most 16 characters"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(store.create(SuiteCreateInput{c.name, std::nullopt, {}, c.agent})), c.result) << c.name;
    // Only Core, core and Co re were stored; the refused agent block left no suite behind.
    EXPECT_EQ(store.list().value().size(), 3u);
}

TEST_F(SuiteStoreTest, UpdateChecksInTheOrderOfItsSteps) {
    SuiteDefinition a = create("A");
    // Provides a name that is already taken by another suite.
    create("B");
    struct Case {
        std::string id;
        std::string patch;
        std::string result;
    };
    // A suite may keep its own name, also with blanks around it, because only other suites count
    // as duplicates. The unknown id "nope" still gets the name or agent error when the patch has
    // one, so both checks come before the lookup of the id.
    const std::vector<Case> cases{
        {a.id, R"({"name": "A"})", "ok A"},
        {a.id, R"({"name": "  A  "})", "ok A"},
        {a.id, R"({"name": " B "})", "a suite named \"B\" already exists"},
        {"nope", R"({"name": "B"})", "a suite named \"B\" already exists"},
        {"nope", R"({})", "suite not found: nope"},
        {a.id, R"({"name": "  "})", "a suite named \"(empty name)\" already exists"},
        {"nope", R"({"agent": {"requiredClis": ["a b"]}})", "invalid agent block: required CLI id \"a b\" is not a catalog id"},
        {a.id, R"({})", "ok A"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(store.update(c.id, patch(c.patch))), c.result) << c.patch;
    EXPECT_EQ(store.get(a.id).value()->name, "A");
}

TEST_F(SuiteStoreTest, UpdateSetsKeepsAndClearsFieldsByKey) {
    SuiteDefinition a = store.create(SuiteCreateInput{"A", "about", {{"skill:x", std::nullopt}}, AgentSpec{"🙂", "go", {"gh"}}}).value();
    // A capability may be a plain string, which reads like an object without a source. The list is
    // replaced as a whole, so skill:x is gone, while the absent keys leave description and agent
    // as they were.
    auto changed = store.update(a.id, patch(R"({"capabilities": ["skill:y", {"cap": "rule:z", "source": null}]})")).value();
    EXPECT_EQ(changed.description, "about");
    EXPECT_EQ(changed.agent, a.agent);
    EXPECT_EQ(changed.capabilities,
              (std::vector<SuiteCapabilityRef>{{"skill:y", std::nullopt}, {"rule:z", std::nullopt}}));
    EXPECT_EQ(changed.id, a.id);
    EXPECT_EQ(changed.created_at, a.created_at);
    EXPECT_EQ(store.get(a.id).value(), changed);

    // Null clears description and agent, but a null name leaves the name alone, as a suite cannot
    // be without one.
    changed = store.update(a.id, patch(R"({"description": null, "agent": null, "name": null, "isBase": null})")).value();
    EXPECT_EQ(changed.description, std::nullopt);
    EXPECT_EQ(changed.agent, std::nullopt);
    EXPECT_EQ(changed.name, "A");
    // A cleared agent is left out of the file, whereas a cleared description is written as null.
    EXPECT_EQ(read_file(file).find("\"agent\""), std::string::npos);

    // An empty object is a present agent block with nothing set, which is not the same as no
    // block.
    changed = store.update(a.id, patch(R"({"description": "new", "agent": {}})")).value();
    EXPECT_EQ(changed.description, "new");
    EXPECT_EQ(changed.agent, AgentSpec{});
}

TEST_F(SuiteStoreTest, AtMostOneSuiteIsBaseAfterAChange) {
    SuiteDefinition a = create("A");
    SuiteDefinition b = create("B");
    SuiteDefinition c = create("C");
    ASSERT_TRUE(store.set_base(a.id));
    EXPECT_EQ(bases(), std::vector<std::string>{"A"});
    // Marking B through an update also takes the mark off A, just as set_base would.
    ASSERT_TRUE(store.update(b.id, patch(R"({"isBase": true})")));
    EXPECT_EQ(bases(), std::vector<std::string>{"B"});
    // C is not the base, so setting its mark to false must not disturb B; the same patch on B
    // itself leaves no base.
    ASSERT_TRUE(store.update(c.id, patch(R"({"isBase": false})")));
    EXPECT_EQ(bases(), std::vector<std::string>{"B"});
    ASSERT_TRUE(store.update(b.id, patch(R"({"isBase": false})")));
    EXPECT_EQ(bases(), std::vector<std::string>{});
    ASSERT_TRUE(store.set_base(c.id));
    EXPECT_EQ(store.base().value()->id, c.id);
    // The id is checked before the old mark is cleared, so a failed call keeps C as base.
    EXPECT_EQ(store.set_base("nope").error().kind(), CoreError::Kind::SuiteNotFound);
    EXPECT_EQ(bases(), std::vector<std::string>{"C"});
    // Removing the base suite does not promote another one.
    ASSERT_TRUE(store.remove(c.id));
    EXPECT_EQ(bases(), std::vector<std::string>{});
    ASSERT_TRUE(store.set_base(a.id));
    ASSERT_TRUE(store.set_base(std::nullopt));
    EXPECT_EQ(bases(), std::vector<std::string>{});
}

TEST_F(SuiteStoreTest, AHandEditedFileWithTwoBasesAnswersTheFirst) {
    // Reading does not apply the rules for changes: two suites are marked as base, and the third
    // lists 22 tools, above the limit of 20, including an id with a blank.
    write_file(file, R"({"suites": [
        {"id": "1", "name": "One", "capabilities": [], "createdAt": "t", "updatedAt": "t"},
        {"id": "2", "name": "Two", "capabilities": ["skill:a"], "isBase": true, "createdAt": "t", "updatedAt": "t"},
        {"id": "3", "name": "Three", "capabilities": [], "isBase": true, "createdAt": "t", "updatedAt": "t",
         "agent": {"requiredClis": ["x y", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
                                    "p", "q", "r", "s", "t", "u"]}}]})");
    EXPECT_EQ(store.base().value()->id, "2");
    EXPECT_EQ(store.list().value()[2].agent->required_clis.size(), 22u);
    // Removing an unrelated suite rewrites the file but does not repair the double mark.
    ASSERT_TRUE(store.remove("1"));
    EXPECT_EQ(bases(), (std::vector<std::string>{"Two", "Three"}));
}

TEST_F(SuiteStoreTest, BackfillTakesTheSourceOfTheOneLibraryItemWithTheId) {
    // The folder provides both parts of the source: "a" becomes the path ~/a and the label a.
    auto item = [](std::string id, std::string source_id, std::string folder) {
        CapabilityItem i;
        i.id = std::move(id);
        i.source_id = std::move(source_id);
        i.source = SourceRef{"~/" + folder, folder};
        return i;
    };
    // The two entries for skill:twice come from different sources, so neither can be chosen. For
    // hook:once the velmont-deck entry does not count, which leaves ~/a as the only candidate. For
    // hook:builtin-only that same rule leaves no candidate at all.
    const std::vector<CapabilityItem> items{
        item("skill:twice", "a", "a"),        item("skill:twice", "b", "b"),
        item("hook:once", "a", "a"),          item("hook:once", "velmont-deck", "builtin"),
        item("hook:builtin-only", "velmont-deck", "builtin"),
    };
    SuiteDefinition suite;
    suite.capabilities = {{"skill:twice", std::nullopt},
                          {"hook:once", std::nullopt},
                          {"hook:builtin-only", std::nullopt},
                          {"skill:gone", std::nullopt},
                          {"skill:twice", SourceRef{"~/kept", "kept"}}};
    // The suite is changed in place and true means that at least one source was filled in; here
    // that is hook:once alone. A source that is already set is kept even if no library item has
    // it.
    EXPECT_TRUE(SuiteStore::backfill_sources(suite, items));
    EXPECT_EQ(suite.capabilities,
              (std::vector<SuiteCapabilityRef>{{"skill:twice", std::nullopt},
                                               {"hook:once", SourceRef{"~/a", "a"}},
                                               {"hook:builtin-only", std::nullopt},
                                               {"skill:gone", std::nullopt},
                                               {"skill:twice", SourceRef{"~/kept", "kept"}}}));
    // A second pass finds nothing more to fill, so it reports no change.
    EXPECT_FALSE(SuiteStore::backfill_sources(suite, items));
}

}  // namespace
