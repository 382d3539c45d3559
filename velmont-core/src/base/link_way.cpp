#include "base/link_way.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/path_compare.hpp"
#include "base/tree_walk.hpp"

namespace velmont_core::link_way {

namespace {

// As the system follows links: at most so many on one way.
constexpr int max_links = 40;

// Both in normal form, so the texts compare as their components do.
bool under(std::string_view root, std::string_view p) {
    return p.size() > root.size() && p.starts_with(root) && (root == "/" || p[root.size()] == '/');
}

std::string joined(std::string_view folder, std::string_view leaf) {
    std::string out;
    out.reserve(folder.size() + 1 + leaf.size());
    out += folder;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += leaf;
    return out;
}

}  // namespace

// Looked at outside the lock, so that no thread waits on another's calls;
// two threads that look at one folder at once keep the first answer. A
// folder that is no link lies where its parent does: one look each, its
// parents' shared by every folder beside it.
const std::string& Folders::resolved(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = resolved_.find(text); it != resolved_.end()) return it->second;
    }
    std::string found;
    const std::size_t slash = text.rfind('/');
    struct stat st {};
    if (text == "/") {
        found = text;
    } else if (slash != std::string_view::npos && text.front() == '/' && !path_compare::has_parent_step(fs::path(text)) &&
               ::lstat(std::string(text).c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        found = joined(resolved(slash == 0 ? std::string_view("/") : text.substr(0, slash)), text.substr(slash + 1));
    } else {
        std::error_code ec;
        fs::path folder = fs::weakly_canonical(fs::path(text), ec);
        found = ec ? std::string(text) : path_compare::normal_text(folder);
    }
    std::lock_guard lock(mutex_);
    return resolved_.try_emplace(std::string(text), std::move(found)).first->second;
}

const std::optional<TextSet>& Folders::links(std::string_view folder) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = links_.find(folder); it != links_.end()) return it->second;
    }
    std::optional<TextSet> names;
    if (auto listing = tree_walk::Listing::open(fs::path(folder))) {
        names.emplace();
        while (auto entry = listing->next())
            if (listing->is_link(*entry)) names->insert(std::move(entry->name));
    }
    std::lock_guard lock(mutex_);
    return links_.try_emplace(std::string(folder), std::move(names)).first->second;
}

Ways::Ways(std::shared_ptr<Folders> folders) : folders_(std::move(folders)) {}

const std::string& Ways::resolved(std::string_view folder) {
    auto it = resolved_.find(folder);
    if (it == resolved_.end()) it = resolved_.emplace(folder, &folders_->resolved(folder)).first;
    return *it->second;
}

bool Ways::is_link(std::string_view folder, std::string_view name) {
    auto it = links_.find(folder);
    if (it == links_.end()) it = links_.emplace(folder, &folders_->links(folder)).first;
    // A folder that cannot be listed may still be passed through: its
    // entries are asked one by one.
    if (!*it->second) return path_compare::link_text(joined(folder, name)).has_value();
    return (*it->second)->contains(name);
}

std::string Ways::place_text(const fs::path& p) {
    // The planner's and the adapters' texts are mostly normal already.
    std::string copy;
    std::string_view text = p.native();
    if (!path_compare::is_normal(p)) text = copy = path_compare::normal_text(p);
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return std::string(text);
    const std::string_view leaf = text.substr(slash + 1);
    // A last ".." names a folder above, known only once followed.
    if (leaf.empty() || leaf == "..") return resolved(text);
    return joined(resolved(slash == 0 ? std::string_view("/") : text.substr(0, slash)), leaf);
}

fs::path Ways::place(const fs::path& p) { return place_text(p); }

const std::vector<std::string>* Ways::linked_way(const fs::path& p, const std::string& place) {
    const std::string_view at = place;
    const std::size_t slash = at.rfind('/');
    // The folder's listing tells a path that is no link, the usual case.
    if (slash == std::string_view::npos) return nullptr;
    if (!is_link(at.substr(0, std::max<std::size_t>(slash, 1)), at.substr(slash + 1))) return nullptr;
    auto it = ways_.find(p.native());
    if (it != ways_.end()) return &it->second;
    std::vector<std::string>& places = ways_.emplace(p.native(), std::vector<std::string>{place}).first->second;
    for (int links = 0; links < max_links; ++links) {
        const fs::path at = places.back();
        auto text = path_compare::link_text(at);
        if (!text) break;
        std::string next = place_text(text->is_absolute() ? *text : at.parent_path() / *text);
        for (const std::string& seen : places)
            if (seen == next) return &places;
        places.push_back(std::move(next));
    }
    return &places;
}

std::optional<Meeting> Ways::meets(const fs::path& p, const fs::path& target) {
    const std::string there = place_text(target);
    auto meeting = [&](const std::string& at) -> std::optional<Meeting> {
        if (at == there) return Meeting{Meeting::Kind::Is, at};
        if (under(there, at)) return Meeting{Meeting::Kind::Inside, at};
        if (under(at, there)) return Meeting{Meeting::Kind::Holds, at};
        return std::nullopt;
    };
    const std::string here = place_text(p);
    if (auto met = meeting(here)) return met;
    if (const std::vector<std::string>* way = linked_way(p, here))
        for (std::size_t i = 1; i < way->size(); ++i)
            if (auto met = meeting((*way)[i])) return met;
    return std::nullopt;
}

}  // namespace velmont_core::link_way
