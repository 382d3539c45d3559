/*
 * Exercises the JSON file that remembers which suite each tool is bound to, together with its
 * manual items. Changes read the stored list, alter it and write it back, so a file that does not
 * parse makes them fail before anything is written. The tests compare the order of the bindings,
 * the exact text on disk and the file mode.
 */
#include "suites/suite_binding_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

namespace {

// Keeps the stored order, so a test sees where a binding was placed; each entry ends in a blank,
// the last one too.
std::string tools_and_suites(const SuiteBindingStore& store) {
    std::string out;
    const std::vector<SuiteBinding> bindings = store.read().value();
    for (const SuiteBinding& b : bindings) out += std::string(wire_name(b.tool_id)) + "=" + b.suite_id + " ";
    return out;
}

TEST(SuiteBindingStore, RecordReplacesTheToolsBindingAtTheEnd) {
    const SuiteBindingStore store;
    EXPECT_EQ(store.path(), home() / ".velmont-deck/suite-bindings.json");
    // Asking for a binding while there is no file gives none and does not create the file.
    EXPECT_EQ(store.get(ToolId::Codex).value(), std::nullopt);
    EXPECT_FALSE(fs::exists(store.path()));

    ASSERT_TRUE(store.record(ToolId::Codex, "s1", {"skill:z", "skill:a"}));
    ASSERT_TRUE(store.record(ToolId::Cursor, "s1", {}));
    ASSERT_TRUE(store.record(ToolId::Claude, "s2", {}));
    // Codex was first; its old entry is removed and the new one appended, which gives cursor,
    // claude, codex. The manual ids are replaced as well: skill:z and skill:a do not survive.
    ASSERT_TRUE(store.record(ToolId::Codex, "s3", {"rule:r"}));
    EXPECT_EQ(tools_and_suites(store), "cursor=s1 claude=s2 codex=s3 ");
    EXPECT_EQ(store.get(ToolId::Codex).value(), (SuiteBinding{ToolId::Codex, "s3", {"rule:r"}}));

    // Now cursor and grok both point to s1, so one drop has to remove two bindings.
    ASSERT_TRUE(store.record(ToolId::Grok, "s1", {}));
    ASSERT_TRUE(store.drop_suite("s1"));
    EXPECT_EQ(tools_and_suites(store), "claude=s2 codex=s3 ");
    EXPECT_EQ(read_file(store.path()),
              "{\n  \"version\": 1,\n  \"bindings\": [\n    {\n      \"toolId\": \"claude\",\n      \"suiteId\": \"s2\",\n"
              "      \"manualItemIds\": []\n    },\n    {\n      \"toolId\": \"codex\",\n      \"suiteId\": \"s3\",\n"
              "      \"manualItemIds\": [\n        \"rule:r\"\n      ]\n    }\n  ]\n}");
    // Five successful writes to an existing file have left no backup, unlike the suite store,
    // which keeps one.
    EXPECT_FALSE(fs::exists(store.path().string() + ".bak"));
    struct stat st {};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SuiteBindingStore, DroppingWritesAlsoWhenNothingWasBound) {
    const SuiteBindingStore store;
    ASSERT_TRUE(store.drop_suite("none"));
    EXPECT_EQ(read_file(store.path()), "{\n  \"version\": 1,\n  \"bindings\": []\n}");
    // A binding without manualItemIds reads as one with an empty list, the unknown key is
    // accepted, and the version 4 survives the rewrite.
    write_file(store.path(), R"({"version": 4, "bindings": [{"toolId": "kiro", "suiteId": "k", "extra": 1}]})");
    ASSERT_TRUE(store.drop_suite("none"));
    EXPECT_EQ(store.get(ToolId::Kiro).value(), (SuiteBinding{ToolId::Kiro, "k", {}}));
    EXPECT_NE(read_file(store.path()).find("\"version\": 4"), std::string::npos);
}

TEST(SuiteBindingStore, AFileThatDoesNotReadIsNamedInTheErrorAndIsLeftAlone) {
    const SuiteBindingStore store;
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count from 1: in the first text the closing quote of "vim" is character 30, and in
    // the second the brace that ends the binding is character 33.
    const std::vector<Case> cases{
        {R"({"bindings": [{"toolId": "vim", "suiteId": "s"}]})",
         "failed to parse suite bindings: unknown variant `vim`, expected one of `codex`, `claude`, `cursor`, "
         "`openclaw`, `openstandard`, `kiro`, `copilot`, `antigravity`, `grok` at line 1 column 30"},
        {R"({"bindings": [{"toolId": "codex"}]})", "failed to parse suite bindings: missing field `suiteId` at line 1 column 33"},
        {R"({"bindings": {}})", "failed to parse suite bindings: invalid type: map, expected a sequence at line 1 column 13"},
    };
    for (const Case& c : cases) {
        write_file(store.path(), c.text);
        auto read = store.read();
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().message(), c.message) << c.text;
        // Both changes must fail here; treating the unreadable file as empty would overwrite the
        // user's bindings.
        EXPECT_FALSE(store.record(ToolId::Codex, "s", {}));
        EXPECT_FALSE(store.drop_suite("s"));
        EXPECT_EQ(read_file(store.path()), c.text);
    }
}

}  // namespace
