#pragma once
// The starred skills of the skills directory, kept in one JSON file shared
// by every window (~/.velmont-deck/skills-favorites.json, or the configured
// path), newest star first. A favourite is stored as the caller sent it;
// only its key, (provider, id) compared byte for byte, and `starredAt`,
// which the store sets, mean anything here.
//
// Every operation reads the whole file and every change rewrites it whole;
// nothing here locks, so callers serialise their changes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/read.hpp"

namespace velmont_core::skill_favorites {

namespace fs = std::filesystem;

struct SkillFavorite {
    std::string provider;
    std::string id;
    std::string slug;
    std::string name;
    std::string source;
    std::string install_ref;
    std::optional<std::string> github_url;
    std::optional<std::string> page_url;
    std::string starred_at;
    bool operator==(const SkillFavorite&) const = default;
};

struct SkillFavoritesState {
    std::vector<SkillFavorite> favorites;
    bool operator==(const SkillFavoritesState&) const = default;
};

// ~/.velmont-deck/skills-favorites.json
fs::path default_path();

class SkillFavoritesStore {
public:
    explicit SkillFavoritesStore(fs::path file) : file_(std::move(file)) {}
    const fs::path& path() const { return file_; }

    // A missing file is the empty list (and is not created); other read
    // failures are Io; a document that does not read is StateParse.
    CoreResult<SkillFavoritesState> read() const;
    // Backs up a non-empty file to ".bak", then writes the pretty document
    // (no final line feed) as a private state file.
    CoreResult<void> write(const SkillFavoritesState& state) const;
    // Stamps `starredAt`, drops every entry with the same key and puts the
    // favourite first; returns it as stored.
    CoreResult<SkillFavorite> add(SkillFavorite favorite) const;
    // Drops every entry with the key; rewrites the file also when none was.
    CoreResult<void> remove(std::string_view provider, std::string_view id) const;

private:
    fs::path file_;
};

}  // namespace velmont_core::skill_favorites

namespace velmont_core::json {

template <>
struct Codec<skill_favorites::SkillFavorite> {
    static Status read(const Value& v, skill_favorites::SkillFavorite& out, const Ctx& ctx);
    static Value write(const skill_favorites::SkillFavorite& f);
};
template <>
struct Codec<skill_favorites::SkillFavoritesState> {
    static Status read(const Value& v, skill_favorites::SkillFavoritesState& out, const Ctx& ctx);
    static Value write(const skill_favorites::SkillFavoritesState& s);
};

}  // namespace velmont_core::json
