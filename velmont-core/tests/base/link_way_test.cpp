#include "base/link_way.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_home.hpp"

namespace {

using namespace velmont_core::link_way;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;
using Kind = Meeting::Kind;

// Where a path's way meets a target: at the path's own place, at a place
// one of its links names however it is spelled, inside the target or
// around it; never at a link of the target's own, and a way that turns
// round on itself ends.
TEST(LinkWay, MeetsATargetAtAPlaceOnThePathsWay) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& p, const fs::path& t)> put;
        std::optional<Kind> kind;
        // Where, relative to HOME; the target's place when empty.
        std::string place = {};
    };
    auto link = [](fs::path text, fs::path at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(text, at);
    };
    const Case cases[] = {
        {"the very path", [](auto&, auto&) {}, std::nullopt},
        {"a link to it", [&](auto& p, auto& t) { write_file(t / "f", "x"); link(t, p); }, Kind::Is},
        {"a relative link to it", [&](auto& p, auto& t) { write_file(t / "f", "x"); link("../tool/t", p); }, Kind::Is},
        {"a link to where nothing is yet", [&](auto& p, auto& t) { link(t, p); }, Kind::Is},
        {"its folder a link to the target's", [&](auto& p, auto& t) { write_file(t / "f", "x");
                                                                         fs::remove(p.parent_path());
                                                                         link(t.parent_path(), p.parent_path()); },
         Kind::Is},
        {"through a link at the target", [&](auto& p, auto& t) { write_file(home() / "dot/t/f", "x");
                                                                    link(home() / "dot/t", t);
                                                                    link(t, p); },
         Kind::Is},
        {"a link into it", [&](auto& p, auto& t) { write_file(t / "in/f", "x"); link(t / "in", p); }, Kind::Inside,
         "tool/t/in"},
        {"a link around it", [&](auto& p, auto& t) { write_file(t / "f", "x"); link(t.parent_path(), p); },
         Kind::Holds, "tool"},
        {"a link elsewhere, the target a link there too", [&](auto& p, auto& t) { write_file(home() / "dot/t/f", "x");
                                                                                     link(home() / "dot/t", p);
                                                                                     link(home() / "dot/t", t); },
         std::nullopt},
        {"links that turn round", [&](auto& p, auto&) { link(home() / "loop", p); link(p, home() / "loop"); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        const fs::path p = home() / "lib/t", t = home() / "tool/t";
        fs::create_directories(p.parent_path());
        c.put(p, t);
        Ways ways;
        const auto met = ways.meets(p, t);
        ASSERT_EQ(met.has_value(), c.kind.has_value());
        if (!met) continue;
        EXPECT_EQ(met->kind, *c.kind);
        const fs::path place = c.place.empty() ? t : home() / c.place;
        EXPECT_EQ(met->place, fs::weakly_canonical(place.parent_path()) / place.filename());
        // Asked again, the same from what it keeps.
        EXPECT_EQ(ways.meets(p, t), met);
    }
}

// A path's place is where it stands, its last component not followed: a
// link spelled with a trailing separator or a "." is the link itself.
TEST(LinkWay, APlaceIsWhereThePathStands) {
    fs::create_directories(home() / "real/dir");
    fs::create_symlink(home() / "real", home() / "linked");
    fs::create_symlink(home() / "real/dir", home() / "real/link");
    Ways ways;
    const fs::path real = fs::canonical(home() / "real");
    EXPECT_EQ(ways.place(home() / "linked/link"), real / "link");
    EXPECT_EQ(ways.place(home().string() + "/linked/link/"), real / "link");
    EXPECT_EQ(ways.place(home().string() + "/linked/./link/."), real / "link");
    EXPECT_EQ(ways.place(home() / "linked/dir/.."), real);
    EXPECT_EQ(ways.place(home() / "linked/missing/x"), real / "missing/x");
}

}  // namespace
