/*
 * Checks lexical path rules on literal strings, without creating any of the paths on disk.
 */
#include "path_compare.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmont_core::path_compare;

TEST(PathCompare, ComparesWholeComponentsAsWritten) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Doubled or trailing slashes and an inner "." make no difference, but a leading "." counts
    // and ".." is not folded away.
    const Case cases[] = {
        {"/h/lib/x", "/h/lib/x", true},     {"/h//lib/x", "/h/lib/x", true},  {"/h/lib/x/", "/h/lib/x", true},
        {"/h/./lib/x", "/h/lib/x", true},   {"./x", "x", false},              {"/h/lib/../lib/x", "/h/lib/x", false},
        {"lib/x", "/h/lib/x", false},       {"/h/lib/xy", "/h/lib/x", false}, {"/", "/", true},
        {"/h/lib", "/h/lib/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PathCompare, RelativeUnderNeedsStrictlyDeeperPaths) {
    EXPECT_EQ(relative_under("/r/", "/r//a/./b"), "a/b");
    EXPECT_EQ(relative_under("/r", "/r"), std::nullopt);
    // "/rx/a" begins with the text "/r" yet has a different first component, so a plain
    // string-prefix test would fail here.
    EXPECT_EQ(relative_under("/r", "/rx/a"), std::nullopt);
    EXPECT_EQ(relative_under("/r", "/other/a"), std::nullopt);
    EXPECT_TRUE(has_parent_step("/r/a/../b"));
    // Dots inside a longer name are not a parent step.
    EXPECT_FALSE(has_parent_step("/r/a..b/c"));
}

}  // namespace
