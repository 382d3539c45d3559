// The skills directory: its search, the check that its installer runs, and
// the starred skills.

#include <mutex>

#include "commands/commands.hpp"
#include "settings/settings.hpp"
#include "skills/skill_favorites.hpp"
#include "skills/skill_source.hpp"

namespace velmont_deck::commands {

namespace core = velmont_core;
namespace skill_source = core::skill_source;
using core::skill_favorites::SkillFavorite;
using core::skill_favorites::SkillFavoritesState;
using core::skill_favorites::SkillFavoritesStore;

// Answers the UI's requests about skills. A search or installer check first looks up the named
// provider and fails before anything else if there is none; a search then goes out through the
// platform's HTTP call. The favourites commands open a store on the path in freshly loaded
// settings, and those that change it hold one process-wide mutex while they do. Input records are
// decoded by the codecs below, and registration at the end binds each handler to its command name.
struct SearchSkillsInput {
    std::string provider;
    std::string query;
    // Absent means the default limit; a supplied 0 is passed on as 0, because only a missing value
    // is replaced.
    std::optional<uint32_t> limit;
};

struct SkillProviderInput {
    std::string provider;
};

// A favourite is addressed by provider and id together; both keys are required.
struct RemoveFavoriteInput {
    std::string provider;
    std::string id;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {
// The specialisations stand before the handlers and their registration because C++ requires one to
// be declared before any use that would instantiate the template.
template <>
struct Codec<velmont_deck::commands::SearchSkillsInput> {
    static Status read(const Value& v, velmont_deck::commands::SearchSkillsInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct SearchSkillsInput")
            .required("provider", out.provider)
            .required("query", out.query)
            .optional("limit", out.limit)
            .finish();
    }
};
template <>
struct Codec<velmont_deck::commands::SkillProviderInput> {
    static Status read(const Value& v, velmont_deck::commands::SkillProviderInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct SkillProviderInput").required("provider", out.provider).finish();
    }
};
template <>
struct Codec<velmont_deck::commands::RemoveFavoriteInput> {
    static Status read(const Value& v, velmont_deck::commands::RemoveFavoriteInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct RemoveFavoriteInput")
            .required("provider", out.provider)
            .required("id", out.id)
            .finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

// The directory's answer is a page of hits; anything far larger is not one.
constexpr std::size_t max_search_bytes = 8u << 20;

IpcError unknown_provider() { return IpcError("unknown_provider", "Unknown skill source provider"); }

// The store takes no lock; every read-change-write of the favourites file
// in this process goes through this one, so two stars never lose each other.
std::mutex& favorites_mutex() {
    // Being a function-local static, it is built once, on first use, even when several threads
    // arrive together.
    static std::mutex mu;
    return mu;
}

// The store on the path the current settings give.
IpcResult<SkillFavoritesStore> skill_favorites_store() {
    // Loaded on every call, so a changed favourites path takes effect with the next command.
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    return SkillFavoritesStore(settings->resolved_favorites_path());
}

IpcResult<std::vector<skill_source::SkillSearchHit>> cmd_search_skills(const dispatch::Call& call,
                                                                       SearchSkillsInput input) {
    auto provider = skill_source::provider_for(input.provider);
    if (!provider) return std::unexpected(unknown_provider());
    platform::Platform& platform = call.app().platform();
    // The provider chooses the URL and the time limit; this adapter adds the size cap of 8 << 20 =
    // 8,388,608 bytes. It holds the platform by reference, so it must not outlive it.
    skill_source::HttpGet get = [&platform](const skill_source::HttpRequest& request) {
        return platform.http_get(request.url, max_search_bytes, request.time_limit);
    };
    return from_core(provider->search(input.query, input.limit.value_or(skill_source::default_search_limit), get));
}

IpcResult<skill_source::SkillCliStatus> cmd_skill_cli_check(const dispatch::Call&, SkillProviderInput input) {
    auto provider = skill_source::provider_for(input.provider);
    if (!provider) return std::unexpected(unknown_provider());
    return provider->cli_check();
}

IpcResult<SkillFavoritesState> cmd_list_skill_favorites(const dispatch::Call&) {
    auto store = skill_favorites_store();
    if (!store) return std::unexpected(std::move(store.error()));
    return from_core(store->read());
}

IpcResult<SkillFavorite> cmd_add_skill_favorite(const dispatch::Call&, SkillFavorite favorite) {
    auto store = skill_favorites_store();
    if (!store) return std::unexpected(std::move(store.error()));
    // Taken only once the store is open, so loading settings never holds up another change. The
    // return expression is evaluated before the guard is destroyed, so the whole add runs under
    // the lock.
    std::lock_guard lock(favorites_mutex());
    return from_core(store->add(std::move(favorite)));
}

IpcResult<void> cmd_remove_skill_favorite(const dispatch::Call&, RemoveFavoriteInput input) {
    auto store = skill_favorites_store();
    if (!store) return std::unexpected(std::move(store.error()));
    std::lock_guard lock(favorites_mutex());
    return from_core(store->remove(input.provider, input.id));
}

}  // namespace

void register_skill_commands(dispatch::CommandTable& table) {
    // The last string names the argument decoded into the handler's second parameter, so it must
    // match what the UI sends: "favorite" for an add, "input" for the others that take one.
    table.add_blocking("cmd_search_skills", cmd_search_skills, "input");
    table.add_blocking("cmd_skill_cli_check", cmd_skill_cli_check, "input");
    table.add("cmd_list_skill_favorites", cmd_list_skill_favorites);
    table.add("cmd_add_skill_favorite", cmd_add_skill_favorite, "favorite");
    table.add("cmd_remove_skill_favorite", cmd_remove_skill_favorite, "input");
}

}  // namespace velmont_deck::commands
