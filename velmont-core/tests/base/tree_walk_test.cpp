/*
 * Builds a folder of three thousand long-named files, a sub-folder and several kinds of link, then
 * reads it back through Listing and compares the result with a map built alongside. One pass moves
 * a Listing that has already been started, to see that it goes on where it was; a fresh one must
 * then give the whole map. Paths that lead to no folder must give no Listing.
 */
#include "base/tree_walk.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

// What each entry is, links followed, and whether it is a link itself.
using Seen = std::pair<tree_walk::EntryType, std::optional<bool>>;

// Uses the listing up, so callers move theirs in. A name given twice would be lost in the map,
// which is why a failed emplace is reported.
std::map<std::string, Seen> list_all(tree_walk::Listing listing) {
    std::map<std::string, Seen> seen;
    while (auto e = listing.next())
        EXPECT_TRUE(seen.emplace(e->name, Seen{e->type, e->is_link}).second) << "twice: " << e->name;
    return seen;
}

}  // namespace

TEST(TreeWalk, AListingGivesEveryEntryOnceWithItsTypeLinksFollowedAndWhetherItIsALink) {
    using T = tree_walk::EntryType;
    const fs::path dir = home() / "big";
    // Long names, so that the entries take several reads of the kernel's list.
    std::map<std::string, Seen> expected;
    for (int i = 0; i < 3000; ++i) {
        std::string name = "file-" + std::to_string(i) + "-" + std::string(60, 'x');
        write_file(dir / name, "x");
        expected[name] = {T::File, false};
    }
    fs::create_directories(dir / "sub");
    fs::create_symlink("sub", dir / "to-sub");
    fs::create_symlink("file-0-" + std::string(60, 'x'), dir / "to-file");
    // There is nothing behind this link to follow, so its type is Other.
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_symlink(".", dir / "self");
    expected.insert({{"sub", {T::Folder, false}},
                     {"to-sub", {T::Folder, true}},
                     {"to-file", {T::File, true}},
                     {"dangling", {T::Other, true}},
                     {"self", {T::Folder, true}}});

    auto listing = tree_walk::Listing::open(dir);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->id(), tree_walk::folder_id(dir));
    // A listing handed on keeps its place.
    ASSERT_TRUE(listing->next());
    tree_walk::Listing moved(std::move(*listing));
    auto rest = list_all(std::move(moved));
    // One entry was taken before the move: of 3000 files and 5 others, 3004 remain.
    EXPECT_EQ(rest.size(), expected.size() - 1);
    for (const auto& [name, seen] : rest) {
        ASSERT_TRUE(expected.contains(name)) << name;
        EXPECT_EQ(seen, expected[name]) << name;
    }

    auto again = tree_walk::Listing::open(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(list_all(std::move(*again)), expected);
    EXPECT_FALSE(tree_walk::Listing::open(dir / "missing"));
    EXPECT_FALSE(tree_walk::Listing::open(dir / "sub" / ".." / "dangling"));
}
