#include "base/path_compare.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmont_core::path_compare;

TEST(PathCompare, ComparesWholeComponentsAsWritten) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"/h/lib/x", "/h/lib/x", true},     {"/h//lib/x", "/h/lib/x", true},  {"/h/lib/x/", "/h/lib/x", true},
        {"/h/./lib/x", "/h/lib/x", true},   {"./x", "x", false},              {"/h/lib/../lib/x", "/h/lib/x", false},
        {"lib/x", "/h/lib/x", false},       {"/h/lib/xy", "/h/lib/x", false}, {"/", "/", true},
        {"/h/lib", "/h/lib/x", false},      {"/.", "/", true},                {"./a/.", "./a", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(compare(c.a, c.b) == 0, c.same) << c.a << " vs " << c.b;
        // A text in normal form may be compared byte for byte.
        for (const char* p : {c.a, c.b}) EXPECT_EQ(is_normal(p), normal_text(p) == p) << p;
    }
}

// Every comparison of the program follows one rule: "." components and
// repeated or trailing separators never make two spellings of one folder
// differ, and a climb with ".." never lies inside anything.
TEST(PathCompare, OneRuleForEveryComparison) {
    struct Case {
        const char* root;
        const char* p;
        bool same;
        bool under;
    };
    const Case cases[] = {
        {"/h/lib", "/h/lib/", true, false},          {"/h/./lib", "/h/lib", true, false},
        {"/h/lib/.", "/h//lib", true, false},        {"/h/lib/", "/h/lib/./x/", false, true},
        {"/h//lib", "/h/lib//x", false, true},       {"/h/lib", "/h/lib/x/../../etc", false, false},
        {"/h/lib", "/h/lib/..", false, false},       {"/h/lib", "/h/libx", false, false},
        {"/h/lib/x", "/h/lib", false, false},        {"/", "/x", false, true},
        // Plain texts, as tools' folders are spelled: dot folders and names
        // that merely start with dots.
        {"/h/.codex", "/h/.codex/skills/a", false, true},   {"/h/.codex", "/h/.codexx/a", false, false},
        {"/h/lib", "/h/lib/..x", false, true},              {"/h/..lib", "/h/..lib/x", false, true},
        {"a/b", "a/b/c", false, true},                      {"/", "lib", false, false},
        {"/h/lib", "/h/lib/../lib/x", false, false},        {"/h/.codex", "/h/.codex", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " vs " + c.p);
        EXPECT_EQ(same_path(c.root, c.p), c.same);
        EXPECT_EQ(is_under(c.root, c.p), c.under);
        EXPECT_EQ(is_at_or_under(c.root, c.p), c.same || c.under);
        EXPECT_EQ(relative_under(c.root, c.p).has_value(), c.under);
    }
}

TEST(PathCompare, RelativeUnderNeedsStrictlyDeeperPaths) {
    EXPECT_EQ(relative_under("/r/", "/r//a/./b"), "a/b");
    EXPECT_EQ(relative_under("/r", "/r"), std::nullopt);
    EXPECT_EQ(relative_under("/r", "/rx/a"), std::nullopt);
    EXPECT_EQ(relative_under("/r", "/other/a"), std::nullopt);
    EXPECT_TRUE(has_parent_step("/r/a/../b"));
    EXPECT_FALSE(has_parent_step("/r/a..b/c"));
}

}  // namespace
