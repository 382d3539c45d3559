/*
 * Looks up an embedded UI file by its exact path with a binary search, which needs all() to stay
 * sorted by path.
 */
#include "platform/gtk/assets.hpp"

#include <algorithm>

namespace velmont_deck::gtk::assets {

const Asset* find(std::string_view path) {
    auto table = all();
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != table.end() && it->path == path ? &*it : nullptr;
}

}  // namespace velmont_deck::gtk::assets
