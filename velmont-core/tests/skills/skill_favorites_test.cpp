/*
 * Checks the store that keeps starred skills in one JSON file: the exact bytes it writes, what it
 * accepts and refuses when reading, and how add and remove change the list. Both changes read the
 * file first and then rewrite all of it, keeping the former content in a .bak file beside it. That
 * is why a file that fails to parse must stop them before anything is written. The tests work on
 * real files under the test's home directory and compare the text on disk as well as the returned
 * values.
 */
#include "skills/skill_favorites.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/paths.hpp"
#include "json/write.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using namespace velmont_core::skill_favorites;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

namespace {

// Builds an entry whose slug, name and page address all derive from the id, so entries with
// different ids differ in every one of these. The star time is a fixed past one, which lets a test
// tell whether the store has set its own.
SkillFavorite favorite(std::string provider, std::string id) {
    return SkillFavorite{provider, id, id + "-slug", "Name " + id, "acme/tools", "acme/tools",
                         std::nullopt, "https://dir.test/" + id, "2000-01-01T00:00:00Z"};
}

// Reduces the state to provider:id strings in list order, so that one comparison checks both which
// entries are there and how they are sorted.
std::vector<std::string> keys(const SkillFavoritesState& s) {
    std::vector<std::string> out;
    for (const auto& f : s.favorites) out.push_back(f.provider + ":" + f.id);
    return out;
}

// Checks the shape alone: UTC with a Z, whole seconds and no fraction. The match has to cover the
// whole string.
bool is_time_stamp(const std::string& s) { return std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")); }

}  // namespace

TEST(SkillFavorites, TheFileIsWrittenInItsPrettyForm) {
    SkillFavoritesStore store(default_path());
    EXPECT_EQ(default_path(), paths::state_dir() / "skills-favorites.json");
    SkillFavoritesState state;
    ASSERT_TRUE(store.write(state));
    EXPECT_EQ(read_file(store.path()), "{\n  \"favorites\": []\n}");

    // The id holds a two-byte UTF-8 character and a quote. The file must keep the character as it
    // is and escape the quote, also in the slug, name and page address made from the id.
    SkillFavorite f = favorite("quillery", "a/\xc3\xa9\"");
    // Set on the first entry alone, so the expected text shows both forms of the field: a string,
    // and an explicit null for the second entry.
    f.github_url = "https://github.com/acme/tools";
    state.favorites = {f, favorite("quillery", "b")};
    ASSERT_TRUE(store.write(state));
    EXPECT_EQ(read_file(store.path()),
              "{\n"
              "  \"favorites\": [\n"
              "    {\n"
              "      \"provider\": \"quillery\",\n"
              "      \"id\": \"a/\xc3\xa9\\\"\",\n"
              "      \"slug\": \"a/\xc3\xa9\\\"-slug\",\n"
              "      \"name\": \"Name a/\xc3\xa9\\\"\",\n"
              "      \"source\": \"acme/tools\",\n"
              "      \"installRef\": \"acme/tools\",\n"
              "      \"githubUrl\": \"https://github.com/acme/tools\",\n"
              "      \"pageUrl\": \"https://dir.test/a/\xc3\xa9\\\"\",\n"
              "      \"starredAt\": \"2000-01-01T00:00:00Z\"\n"
              "    },\n"
              "    {\n"
              "      \"provider\": \"quillery\",\n"
              "      \"id\": \"b\",\n"
              "      \"slug\": \"b-slug\",\n"
              "      \"name\": \"Name b\",\n"
              "      \"source\": \"acme/tools\",\n"
              "      \"installRef\": \"acme/tools\",\n"
              "      \"githubUrl\": null,\n"
              "      \"pageUrl\": \"https://dir.test/b\",\n"
              "      \"starredAt\": \"2000-01-01T00:00:00Z\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // The former content went to the backup; the file is private.
    EXPECT_EQ(read_file(store.path().string() + ".bak"), "{\n  \"favorites\": []\n}");
    // Zeroed first, so that a failing stat leaves mode 0 and the check below fails instead of
    // reading garbage.
    struct stat st {};
    ::stat(store.path().c_str(), &st);
    // st_mode also carries the file type, so the mask keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(vdeck_test::temporaries_in(paths::state_dir()).empty());
    EXPECT_EQ(store.read().value(), state);
}

// A missing file is an empty state, while an existing empty file is a parse error. Arrays are
// accepted in place of objects, with the fields by position: six values are enough, and the last
// three default to null, null and an empty star time. The error columns point at where parsing
// stopped; a missing slug shows up at column 80, the brace that closes the entry.
TEST(SkillFavorites, Reading) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::string expected;                // the state as compact JSON, or the error message
    } cases[] = {
        {"no file", std::nullopt, R"({"favorites":[]})"},
        {"empty object", "{}", R"({"favorites":[]})"},
        {"no starredAt, unknown keys",
         R"({"v":1,"favorites":[{"provider":"p","id":"i","slug":"s","name":"n","source":"o","installRef":"r","x":0}]})",
         R"({"favorites":[{"provider":"p","id":"i","slug":"s","name":"n","source":"o","installRef":"r","githubUrl":null,"pageUrl":null,"starredAt":""}]})"},
        {"array forms", R"([[["p","i","s","n","o","r"],["p","j","s","n","o","r","g",null,"t"]]])",
         R"({"favorites":[{"provider":"p","id":"i","slug":"s","name":"n","source":"o","installRef":"r","githubUrl":null,"pageUrl":null,"starredAt":""},{"provider":"p","id":"j","slug":"s","name":"n","source":"o","installRef":"r","githubUrl":"g","pageUrl":null,"starredAt":"t"}]})"},
        {"empty file", "", "failed to parse workspace state: EOF while parsing a value at line 1 column 0"},
        {"no slug", R"({"favorites":[{"provider":"p","id":"i","name":"n","source":"o","installRef":"r"}]})",
         "failed to parse workspace state: missing field `slug` at line 1 column 80"},
        {"a key twice", R"({"favorites":[],"favorites":[]})",
         "failed to parse workspace state: duplicate field `favorites` at line 1 column 27"},
        {"null name", R"({"favorites":[{"provider":"p","id":"i","slug":"s","name":null,"source":"o","installRef":"r"}]})",
         "failed to parse workspace state: invalid type: null, expected a string at line 1 column 61"},
        {"trailing text", "{} {}", "failed to parse workspace state: trailing characters at line 1 column 4"},
        {"not UTF-8", "{\"favorites\":[]}\xff", "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        // Named after the case, so no case finds the file of another one.
        fs::path file = home() / (std::string(c.name) + ".json");
        if (c.content) write_file(file, *c.content);
        auto state = SkillFavoritesStore(file).read();
        // A state that cannot be serialized becomes "?", which matches no expected text.
        std::string got = state ? json::write(json::to_value(*state)).value_or("?") : state.error().message();
        EXPECT_EQ(got, c.expected) << c.name;
        if (!c.content) {
            // Reading must not create the file it did not find.
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST(SkillFavorites, AddPutsTheNewStarFirstAndReplacesItsKey) {
    SkillFavoritesStore store(default_path());
    SkillFavoritesState state;
    // The key x is there twice. Adding x has to drop both old entries and put the new one in
    // front, so y, x, x becomes x, y.
    state.favorites = {favorite("quillery", "y"), favorite("quillery", "x"), favorite("quillery", "x")};
    ASSERT_TRUE(store.write(state));

    SkillFavorite x = favorite("quillery", "x");
    x.name = "New x";
    auto added = store.add(x);
    ASSERT_TRUE(added);
    EXPECT_TRUE(is_time_stamp(added->starred_at)) << added->starred_at;
    // The entry passed in carries the year 2000, so a different value proves that add stamps the
    // time itself and ignores the caller's.
    EXPECT_NE(added->starred_at, "2000-01-01T00:00:00Z");
    auto now = store.read().value();
    EXPECT_EQ(keys(now), (std::vector<std::string>{"quillery:x", "quillery:y"}));
    EXPECT_EQ(now.favorites[0], *added);
    EXPECT_EQ(now.favorites[0].name, "New x");

    // Keys are compared byte for byte.
    ASSERT_TRUE(store.add(favorite("Quillery", "x")));
    EXPECT_EQ(keys(store.read().value()), (std::vector<std::string>{"Quillery:x", "quillery:x", "quillery:y"}));
}

TEST(SkillFavorites, RemoveRewritesTheFileEvenWhenNothingWent) {
    // The parent folder does not exist either, so the first write has to create it.
    fs::path file = home() / "no-such-folder" / "stars";
    SkillFavoritesStore store(file);
    ASSERT_TRUE(store.remove("quillery", "x"));
    EXPECT_EQ(read_file(file), "{\n  \"favorites\": []\n}");
    EXPECT_TRUE(vdeck_test::temporaries_in(file.parent_path()).empty());
    EXPECT_FALSE(fs::exists(file.string() + ".bak"));  // there was nothing to back up

    ASSERT_TRUE(store.add(favorite("quillery", "a")));
    ASSERT_TRUE(store.add(favorite("quillery", "b")));
    ASSERT_TRUE(store.add(favorite("quillery", "c")));
    ASSERT_TRUE(store.remove("quillery", "b"));
    // New stars go to the front, so the three adds gave c, b, a, and taking out b leaves c, a.
    EXPECT_EQ(keys(store.read().value()), (std::vector<std::string>{"quillery:c", "quillery:a"}));
    std::string before = read_file(file);
    ASSERT_TRUE(store.remove("quillery", "zzz"));
    EXPECT_EQ(read_file(file), before);
    // This shows that the second remove did write: until then the backup still held the list with
    // b, and now it holds the same content as the file.
    EXPECT_EQ(read_file(file.string() + ".bak"), before);
}

TEST(SkillFavorites, AnUnreadableFileIsNeverWrittenOver) {
    fs::path file = home() / "stars.json";
    // Well-formed JSON, but the entry lacks required fields such as the id, so the read that comes
    // before a change fails.
    const std::string broken = R"({"favorites":[{"provider":"p"}]})";
    write_file(file, broken);
    SkillFavoritesStore store(file);
    auto added = store.add(favorite("quillery", "x"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), CoreError::Kind::StateParse);
    EXPECT_FALSE(store.remove("p", "x"));
    EXPECT_EQ(read_file(file), broken);
}
