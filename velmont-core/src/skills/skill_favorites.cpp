/*
 * Keeps the list of starred skills in one JSON file and converts it to and from its records.
 * Adding and removing both follow the same path: read the whole document, change the list in
 * memory, write it all back. The store holds only the file's path and caches nothing, so each call
 * sees what is on disk at that moment. The codecs at the end define the key names that reading and
 * writing share.
 */
#include "skills/skill_favorites.hpp"

#include <algorithm>
#include <cerrno>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "settings/settings.hpp"

namespace velmont_core::skill_favorites {

fs::path default_path() { return Settings::defaults().resolved_favorites_path(); }

CoreResult<SkillFavoritesState> SkillFavoritesStore::read() const {
    auto text = file_io::read_text(file_);
    if (!text) {
        // Only a missing file counts as an empty list. If other failures did too, the next add
        // would replace an existing list with a single entry.
        if (text.error().os_error() == ENOENT) return SkillFavoritesState{};
        return std::unexpected(std::move(text.error()));
    }
    auto state = json::from_text<SkillFavoritesState>(*text);
    if (!state) return std::unexpected(CoreError::state_parse(state.error().text()));
    return std::move(*state);
}

CoreResult<void> SkillFavoritesStore::write(const SkillFavoritesState& state) const {
    auto text = json::to_text(state, json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    std::error_code ec;
    // A bare file name has an empty parent path, which leaves no folder to create.
    if (file_.has_parent_path()) {
        fs::create_directories(file_.parent_path(), ec);
        if (ec) return std::unexpected(CoreError::io(ec));
    }
    // The backup has to come before the write, because afterwards the old content is no longer in
    // the file.
    paths::back_up_dotfile(file_);
    auto written = file_io::write_state_file(file_, *text);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

CoreResult<SkillFavorite> SkillFavoritesStore::add(SkillFavorite favorite) const {
    // Replaces whatever time the caller put in the record.
    favorite.starred_at = managed_copy::now_iso8601();
    auto state = read();
    if (!state) return std::unexpected(std::move(state.error()));
    // Erasing comes before inserting, or the new entry would be erased with the old one. Starring
    // B again in [A, B, C] gives [B, A, C].
    std::erase_if(state->favorites, [&](const SkillFavorite& f) {
        return f.provider == favorite.provider && f.id == favorite.id;
    });
    // The entry is copied in, not moved, because `favorite` is still returned below.
    state->favorites.insert(state->favorites.begin(), favorite);
    if (auto written = write(*state); !written) return std::unexpected(std::move(written.error()));
    return favorite;
}

CoreResult<void> SkillFavoritesStore::remove(std::string_view provider, std::string_view id) const {
    auto state = read();
    if (!state) return std::unexpected(std::move(state.error()));
    std::erase_if(state->favorites, [&](const SkillFavorite& f) { return f.provider == provider && f.id == id; });
    // With no file yet, the read gives an empty list and this write creates the file.
    return write(*state);
}

}  // namespace velmont_core::skill_favorites

namespace velmont_core::json {

using skill_favorites::SkillFavorite;
using skill_favorites::SkillFavoritesState;

Status Codec<SkillFavorite>::read(const Value& v, SkillFavorite& out, const Ctx& ctx) {
    // The two links and the time stamp may be left off, also in the array form.
    return RecordReader(v, ctx, "struct SkillFavorite")
        .required("provider", out.provider)
        .required("id", out.id)
        .required("slug", out.slug)
        .required("name", out.name)
        .required("source", out.source)
        .required("installRef", out.install_ref)
        .defaulted("githubUrl", out.github_url)
        .defaulted("pageUrl", out.page_url)
        .defaulted("starredAt", out.starred_at)
        .finish();
}

// The keys must stay the same as those the reader above asks for; a renamed required key would
// make saved lists unreadable.
Value Codec<SkillFavorite>::write(const SkillFavorite& f) {
    Value o = Value::object(9);
    o.push("provider", f.provider);
    o.push("id", f.id);
    o.push("slug", f.slug);
    o.push("name", f.name);
    o.push("source", f.source);
    o.push("installRef", f.install_ref);
    o.push("githubUrl", to_value(f.github_url));
    o.push("pageUrl", to_value(f.page_url));
    o.push("starredAt", f.starred_at);
    return o;
}

Status Codec<SkillFavoritesState>::read(const Value& v, SkillFavoritesState& out, const Ctx& ctx) {
    // An object without "favorites" is accepted and leaves the list empty.
    return RecordReader(v, ctx, "struct SkillFavoritesState").defaulted("favorites", out.favorites).finish();
}

Value Codec<SkillFavoritesState>::write(const SkillFavoritesState& s) {
    Value o = Value::object(1);
    o.push("favorites", to_value(s.favorites));
    return o;
}

}  // namespace velmont_core::json
