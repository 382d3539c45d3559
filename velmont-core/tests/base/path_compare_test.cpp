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

TEST(PathCompare, RelativeUnderNeedsStrictlyDeeperPaths) {
    EXPECT_EQ(relative_under("/r/", "/r//a/./b"), "a/b");
    EXPECT_EQ(relative_under("/r", "/r"), std::nullopt);
    EXPECT_EQ(relative_under("/r", "/rx/a"), std::nullopt);
    EXPECT_EQ(relative_under("/r", "/other/a"), std::nullopt);
    EXPECT_TRUE(has_parent_step("/r/a/../b"));
    EXPECT_FALSE(has_parent_step("/r/a..b/c"));
}

}  // namespace
