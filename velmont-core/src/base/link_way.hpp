#pragma once
// Where a path's links take it. A library item that the user keeps where a
// tool reads it is a link (or lies behind one) that leads to the tool's
// own target, and only the places on its way tell so: its text names
// another path. A round asks about the same few folders for thousands of
// paths, so each folder is followed through its links, and read for which
// of its entries are links, once per round; only a path that is a link is
// followed further, and the rest costs no call of its own.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmont_core::link_way {

namespace fs = std::filesystem;

// Where a path's way meets another place.
struct Meeting {
    enum class Kind {
        Is,      // a place on the way is the other place
        Inside,  // a place on the way lies inside it
        Holds,   // a place on the way holds it
    };
    Kind kind = Kind::Is;
    // That place on the way, its folder followed through its links.
    fs::path place;
    bool operator==(const Meeting&) const = default;
};

// Texts looked up by views, without a string made for each look.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Folders as their links lead, and the names of their entries that are
// links: each looked at once, for every thread of a round. What it hands
// out stays where it is while others ask.
class Folders {
public:
    // A folder's text in normal form, followed through its links as far as
    // it is there, in normal form.
    const std::string& resolved(std::string_view text);
    // The names of a resolved folder's entries that are links, from one
    // listing; none when it cannot be listed.
    const std::optional<TextSet>& links(std::string_view folder);

private:
    std::mutex mutex_;
    TextMap<std::string> resolved_;
    TextMap<std::optional<TextSet>> links_;
};

// The ways of paths, each followed once. Not for more than one thread; the
// folders underneath may be shared, and each is asked for once.
class Ways {
public:
    explicit Ways(std::shared_ptr<Folders> folders = std::make_shared<Folders>());
    // Where the path stands: its folder followed through its links, its last
    // component as it is (a link is the place of the link itself).
    fs::path place(const fs::path& p);
    // The first place on the path's way (where it stands, then where each
    // link from there leads, a bounded number of them) that is `target`'s
    // place, lies inside it or holds it.
    std::optional<Meeting> meets(const fs::path& p, const fs::path& target);

private:
    std::string place_text(const fs::path& p);
    const std::string& resolved(std::string_view folder);
    bool is_link(std::string_view folder, std::string_view name);
    // The places on the way of a path that stands at `place` and is a link,
    // that place first; none when it is no link.
    const std::vector<std::string>* linked_way(const fs::path& p, const std::string& place);

    std::shared_ptr<Folders> folders_;
    TextMap<const std::string*> resolved_;
    TextMap<const std::optional<TextSet>*> links_;
    // Only of paths that are links: any other's way is its place alone.
    TextMap<std::vector<std::string>> ways_;
};

}  // namespace velmont_core::link_way
