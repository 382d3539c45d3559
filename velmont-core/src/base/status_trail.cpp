#include "base/status_trail.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/ascii_text.hpp"
#include "base/file_io.hpp"
#include "base/tree_walk.hpp"

namespace velmont_core::status_trail {

namespace {

using tree_walk::EntryType;
using tree_walk::FolderId;
using tree_walk::Listing;
using tree_walk::WalkPath;

constexpr uint32_t no_parent = UINT32_MAX;

// What a status says of the object at a path. The type last: a node's
// small fields take the room after it.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    off_t size = 0;
    mode_t type = 0;

    bool same_object(const Stamp& o) const { return dev == o.dev && ino == o.ino && type == o.type; }
    bool operator==(const Stamp&) const = default;
};

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

Stamp stamp_of(const struct stat& st) {
    return Stamp{.dev = st.st_dev,
                 .ino = st.st_ino,
                 .mtime_ns = ns_of(st.st_mtim),
                 .ctime_ns = ns_of(st.st_ctim),
                 .size = st.st_size,
                 .type = static_cast<mode_t>(st.st_mode & S_IFMT)};
}

int64_t realtime_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// File systems whose status may not show another machine's change.
bool is_network_fs(long type) {
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE (sshfs, rclone, virtiofs, ...)
        case 0x5346414F:  // AFS
        case 0x73757245:  // Coda
        case 0x564C:      // NCP
        case 0x00C36400:  // Ceph
        case 0x01021997:  // 9P
        case 0x7461636F:  // OCFS2
        case 0x01161970:  // GFS2
        case 0x0BD00BD0:  // Lustre
        case 0x20030528:  // OrangeFS
        case 0x786F4256:  // VirtualBox shared folders
            return true;
        default: return false;
    }
}

// What a file holds, for telling it changed; 0 when it cannot be read.
uint64_t digest_of(const fs::path& p) {
    auto bytes = file_io::read_bytes(p);
    return bytes ? std::hash<std::string_view>{}(*bytes) | 1 : 0;
}

// The path `p` resolves to, every link followed; "" when it does not.
std::string real_path(const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return {};
    std::string out(r);
    ::free(r);
    return out;
}

// The text of the link at `p`; "" when it is none.
std::string link_text(const fs::path& p) {
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return text;
}

std::string joined(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// Whether the entry `name` of `folder` is what the file system finds by the
// spelling `as`, as one that ignores case does.
bool found_as(const fs::path& folder, std::string_view name, const std::string& as) {
    struct stat by_name {};
    struct stat by_spelling {};
    return ::lstat((folder / name).c_str(), &by_name) == 0 && ::lstat((folder / as).c_str(), &by_spelling) == 0 &&
           by_name.st_dev == by_spelling.st_dev && by_name.st_ino == by_spelling.st_ino;
}

// What a node needs to be for an entry of a listed folder.
enum class Need { None, Folder, File, ContentFile, Other };

}  // namespace

struct Trail::State {
    enum class Kind : uint8_t { Folder, File, Other };

    // A root's or a link's: the link's text, and the path it resolves to
    // ("" when it does not), on which the canonical paths of all below
    // depend.
    struct Resolution {
        std::string text;
        std::string path;
    };

    // One for every entry that counts, hundreds of thousands in a large
    // tree: kept small.
    struct Node {
        // A root's node holds the root's path.
        std::string name;
        [[no_unique_address]] Stamp st;
        uint32_t parent = no_parent;
        uint16_t root = 0;
        uint8_t depth = 0;
        Kind kind = Kind::Other;
        // File: what it holds counts.
        bool content : 1 = false;
        // Folder: only the files counted with what they hold are looked at
        // (the depth bound, or a folder already on its walk's path).
        bool shallow : 1 = false;
        // Folder: false when it could not be listed; its children are then
        // the files counted with what they hold, looked up by name.
        bool listed : 1 = true;
        // Other: whether anything stood there.
        bool exists : 1 = true;
        bool racy : 1 = false;
        // Something below it (or it, for a file) counts.
        bool holds : 1 = false;
        // The entry is itself a link.
        bool link : 1 = false;
        // It is a link or lies below one.
        bool behind_link : 1 = false;
        // Other: a folder left out.
        bool left_out : 1 = false;
        // Let go of, its slot kept until the next compaction.
        bool gone : 1 = false;
        // File with content: what it held when its stamp was read.
        uint64_t digest = 0;
        std::vector<uint32_t> children;
        // Roots, and the links that lead to a folder or a file that counts.
        std::unique_ptr<Resolution> resolution;
    };

    std::vector<Root> roots;
    Options options;
    std::vector<Node> nodes;
    std::vector<uint32_t> root_nodes;
    // Nodes let go of (no longer reached from a root), freed but for their
    // slots until the next compaction.
    std::size_t dropped = 0;
    bool complete = true;
    bool local = true;
    std::unordered_map<dev_t, bool> network_devs;
    std::vector<FolderId> left_out_ids;
    // The trees of links left out for the bound: their paths, and what
    // those are now.
    std::vector<fs::path> bound_paths;
    std::vector<FolderId> bound_ids;
    // While recording, links to folders are followed after the folders the
    // roots hold without one, so that those always fit within the bound.
    bool deferring = false;
    std::deque<uint32_t> deferred;
    // Folders resolved during one record or check.
    std::unordered_map<std::string, std::string> real_dirs;
    int64_t now_ns = 0;

    std::size_t live() const { return nodes.size() - dropped; }
    bool full() const { return live() >= options.max_entries; }
    bool abandoned() const { return options.abandon && options.abandon->load(std::memory_order_relaxed); }

    static std::vector<FolderId> ids_of(const std::vector<fs::path>& paths) {
        std::vector<FolderId> ids;
        for (const fs::path& p : paths)
            if (auto id = tree_walk::folder_id(p)) ids.push_back(*id);
        return ids;
    }

    void begin() {
        now_ns = realtime_ns();
        real_dirs.clear();
        left_out_ids = ids_of(options.left_out);
        bound_ids = ids_of(bound_paths);
    }

    bool racy(const Stamp& st) const {
        const int64_t window = std::chrono::nanoseconds(options.clock_resolution).count();
        return std::max(st.mtime_ns, st.ctime_ns) >= now_ns - window;
    }

    bool left_out(const Stamp& st, bool behind_link) const {
        const FolderId id{st.dev, st.ino};
        auto among = [&id](const std::vector<FolderId>& ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
        return among(left_out_ids) || (behind_link && among(bound_ids));
    }

    void note_device(const fs::path& folder, dev_t dev) {
        auto [at, added] = network_devs.try_emplace(dev, false);
        if (added) {
            struct statfs fs_info {};
            at->second = ::statfs(folder.c_str(), &fs_info) == 0 && is_network_fs(fs_info.f_type);
        }
        if (at->second) local = false;
    }

    // The need of the entry `name` of `folder`.
    Need need_of(const Rules& rules, bool shallow, const fs::path& folder, std::string_view name, EntryType type,
                 std::optional<bool> is_link) const {
        // A file system that does not say may hold a link there.
        const bool link = is_link.value_or(true);
        const auto& names = rules.content_names;
        const bool named_content =
            std::find(names.begin(), names.end(), name) != names.end() ||
            std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return ascii_text::iequals(n, name) && found_as(folder, name, n);
            });
        if (shallow && !named_content) return Need::None;
        switch (type) {
            case EntryType::Folder: {
                if (shallow) return link ? Need::Other : Need::None;
                const bool skipped = std::find(options.skipped_names.begin(), options.skipped_names.end(), name) !=
                                     options.skipped_names.end();
                return skipped ? Need::None : Need::Folder;
            }
            case EntryType::File: {
                if (named_content) return Need::ContentFile;
                const std::string_view ext = ascii_text::extension_of(name);
                const bool named = !ext.empty() && std::any_of(rules.extensions.begin(), rules.extensions.end(),
                                                               [&](const std::string& e) { return ascii_text::iequals(e, ext); });
                if (named) return Need::File;
                return link ? Need::Other : Need::None;
            }
            case EntryType::Other: return link ? Need::Other : Need::None;
        }
        return Need::None;
    }

    static bool fits(const Node& n, Need need) {
        switch (need) {
            case Need::Folder: return n.kind == Kind::Folder;
            // Or a file that the listing names and that cannot be looked at.
            case Need::File: return n.kind == Kind::File ? !n.content : n.kind == Kind::Other && n.holds;
            case Need::ContentFile: return n.kind == Kind::File && n.content;
            case Need::Other: return n.kind == Kind::Other;
            case Need::None: return false;
        }
        return false;
    }

    // The need of what stands at `path` now, for the node `at` stood for,
    // and whether it is a link.
    std::pair<Need, bool> need_now(uint32_t at, const fs::path& path) const {
        const Node& n = nodes[at];
        struct stat st {};
        const bool there = ::stat(path.c_str(), &st) == 0;
        if (n.parent == no_parent) return {there && S_ISDIR(st.st_mode) ? Need::Folder : Need::Other, false};
        struct stat lst {};
        const bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        const EntryType type = !there ? EntryType::Other
                               : S_ISDIR(st.st_mode) ? EntryType::Folder
                               : S_ISREG(st.st_mode) ? EntryType::File
                                                     : EntryType::Other;
        const Node& parent = nodes[n.parent];
        return {need_of(roots[n.root].rules, parent.shallow, path.parent_path(), n.name, type, link), link};
    }

    // --- what links resolve to -------------------------------------------

    // The path the node `at` resolves to, every link followed.
    std::string canonical_of(uint32_t at) const {
        std::vector<const std::string*> names;
        for (; !nodes[at].resolution; at = nodes[at].parent) names.push_back(&nodes[at].name);
        std::string out = nodes[at].resolution->path;
        if (out.empty()) return out;
        for (auto name = names.rbegin(); name != names.rend(); ++name) out = joined(out, **name);
        return out;
    }

    // What a link of the text in the folder node `parent` resolves to: as
    // realpath would say, the folder it names resolved once per record or
    // check for all the links into it.
    std::string resolve_link(const std::string& text, uint32_t parent) {
        if (text.empty()) return {};
        std::string target;
        if (text.front() == '/') {
            target = text;
        } else {
            const std::string dir = canonical_of(parent);
            if (dir.empty()) return {};
            target = joined(dir, text);
        }
        const std::size_t slash = target.rfind('/');
        const std::string_view base = std::string_view(target).substr(slash + 1);
        if (base.empty() || base == "." || base == "..") return real_path(target);
        auto [dir, added] = real_dirs.try_emplace(slash == 0 ? std::string("/") : target.substr(0, slash));
        if (added) dir->second = real_path(dir->first);
        if (dir->second.empty()) return {};
        std::string candidate = joined(dir->second, base);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) return {};
        return S_ISLNK(st.st_mode) ? real_path(candidate) : candidate;
    }

    std::string resolved_now(uint32_t at, const fs::path& path) {
        const Node& n = nodes[at];
        return n.parent == no_parent ? real_path(path.string()) : resolve_link(n.resolution->text, n.parent);
    }

    // --- the record ---------------------------------------------------------

    // Adds the node of what stands at `path`, named `name` in `parent`
    // (of `root` at `depth`), with all it holds; none when nothing there
    // counts, or the bound is reached. `is_link` as the listing says.
    std::optional<uint32_t> add(uint32_t parent, uint16_t root, unsigned depth, std::string name, const fs::path& path,
                                Need need, std::optional<bool> is_link, WalkPath& on_path) {
        if (need == Need::None) return std::nullopt;
        if (full() || abandoned()) {
            complete = false;
            return std::nullopt;
        }
        Node n;
        n.name = std::move(name);
        n.parent = parent;
        n.root = root;
        n.depth = static_cast<uint8_t>(std::min(depth, 255u));
        if (parent != no_parent) {
            struct stat lst {};
            n.link = is_link ? *is_link : ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
            n.behind_link = n.link || nodes[parent].behind_link;
        }
        struct stat st {};
        const bool there = ::stat(path.c_str(), &st) == 0;
        // A file the listing says is one, yet that cannot be looked at (in a
        // folder that can be read but not searched): a walk that takes files
        // by their names from the listing has it all the same.
        const bool unseen_file = need == Need::File && !there;
        if (need == Need::Folder && (!there || !S_ISDIR(st.st_mode))) need = Need::Other;
        if ((need == Need::File || need == Need::ContentFile) && (!there || !S_ISREG(st.st_mode))) need = Need::Other;
        if (there) n.st = stamp_of(st);
        n.racy = there && racy(n.st);
        // Nothing in a folder left out counts, yet what stands there does.
        if (need == Need::Folder && left_out(n.st, n.behind_link)) {
            need = Need::Other;
            n.left_out = true;
        }
        n.holds = unseen_file;
        switch (need) {
            case Need::Other:
                n.kind = Kind::Other;
                n.exists = there;
                break;
            case Need::File:
            case Need::ContentFile:
                n.kind = Kind::File;
                n.content = need == Need::ContentFile;
                n.holds = true;
                // Read after its stamp: a change since shows in one or the other.
                if (n.content) n.digest = digest_of(path);
                break;
            case Need::Folder:
                n.kind = Kind::Folder;
                note_device(path, st.st_dev);
                break;
            case Need::None: return std::nullopt;
        }
        if (n.kind != Kind::Other && (parent == no_parent || n.link)) {
            n.resolution = std::make_unique<Resolution>();
            if (parent == no_parent) {
                n.resolution->path = real_path(path.string());
            } else {
                n.resolution->text = link_text(path);
                n.resolution->path = resolve_link(n.resolution->text, parent);
            }
        }
        const auto at = static_cast<uint32_t>(nodes.size());
        nodes.push_back(std::move(n));
        if (nodes[at].kind == Kind::Folder) {
            if (deferring && nodes[at].link) deferred.push_back(at);
            else list(at, path, on_path);
        }
        return at;
    }

    // The folder node `at` cannot be listed: a walk still finds the files
    // counted with what they hold by their names, as a search permission
    // alone lets it. Adds those it does not hold yet; whether one of them
    // counts.
    bool add_named_files(uint32_t at, const fs::path& path, WalkPath& on_path) {
        nodes[at].listed = false;
        bool counts = false;
        for (const std::string& name : roots[nodes[at].root].rules.content_names) {
            const auto& held = nodes[at].children;
            if (std::any_of(held.begin(), held.end(), [&](uint32_t c) { return nodes[c].name == name; })) continue;
            auto child = add(at, nodes[at].root, nodes[at].depth + 1u, name, path / name, Need::ContentFile, false, on_path);
            if (!child) continue;
            nodes[at].children.push_back(*child);
            if (nodes[*child].holds) nodes[at].holds = counts = true;
        }
        return counts;
    }

    // Lists the folder node `at` into new children.
    void list(uint32_t at, const fs::path& path, WalkPath& on_path) {
        auto listing = Listing::open(path);
        if (!listing) {
            add_named_files(at, path, on_path);
            return;
        }
        // The status the listing was read under.
        nodes[at].st = stamp_of(listing->own_status());
        nodes[at].racy = racy(nodes[at].st);
        std::optional<WalkPath::Step> step =
            nodes[at].shallow ? std::optional<WalkPath::Step>() : on_path.enter(listing->id());
        // A folder already on its walk's path: a walk does not enter it
        // again, yet looks for a marker file in it.
        if (!step) nodes[at].shallow = true;
        if (nodes[at].depth > options.max_depth) nodes[at].shallow = true;
        const uint16_t root = nodes[at].root;
        const unsigned depth = nodes[at].depth + 1u;
        while (auto entry = listing->next()) {
            if (!complete) return;
            if (!entry->utf8_name) continue;
            const Need need = need_of(roots[root].rules, nodes[at].shallow, path, entry->name, entry->type, entry->is_link);
            auto child = add(at, root, depth, entry->name, path / entry->name, need, entry->is_link, on_path);
            if (!child) continue;
            nodes[at].children.push_back(*child);
            if (nodes[*child].holds) nodes[at].holds = true;
        }
    }

    fs::path path_of(uint32_t at) const {
        std::vector<const std::string*> names;
        for (; nodes[at].parent != no_parent; at = nodes[at].parent) names.push_back(&nodes[at].name);
        fs::path out(nodes[at].name);
        for (auto name = names.rbegin(); name != names.rend(); ++name) out /= **name;
        return out;
    }

    // Walks the tree of the deferred link `link`, from the walk path of the
    // folders above it; a tree that would pass the bound is left out whole,
    // wherever a link leads to it, as a walk leaves it out.
    void follow(uint32_t link) {
        // Let go of, or left out since it was met.
        if (nodes[link].gone || nodes[link].kind != Kind::Folder) return;
        const std::size_t start = nodes.size();
        const bool was_local = local;
        {
            std::vector<uint32_t> above;
            for (uint32_t a = nodes[link].parent; a != no_parent; a = nodes[a].parent) above.push_back(a);
            WalkPath on_path;
            std::vector<WalkPath::Step> steps;
            for (auto a = above.rbegin(); a != above.rend(); ++a)
                if (auto step = on_path.enter(FolderId{nodes[*a].st.dev, nodes[*a].st.ino})) steps.push_back(std::move(*step));
            list(link, path_of(link), on_path);
        }
        if (abandoned()) return;
        if (!complete) {
            nodes.resize(start);
            std::erase_if(deferred, [start](uint32_t d) { return d >= start; });
            nodes[link].children.clear();
            const FolderId tree{nodes[link].st.dev, nodes[link].st.ino};
            bound_paths.emplace_back(nodes[link].resolution->path);
            bound_ids.push_back(tree);
            for (uint32_t at = 0; at < start; ++at) {
                const Node& n = nodes[at];
                if (n.kind == Kind::Folder && n.behind_link && !n.gone && FolderId{n.st.dev, n.st.ino} == tree) leave_out(at);
            }
            complete = true;
            local = was_local;
            return;
        }
        if (!nodes[link].holds) return;
        for (uint32_t a = nodes[link].parent; a != no_parent && !nodes[a].holds; a = nodes[a].parent) nodes[a].holds = true;
    }

    // The folder node `at`, behind a link, is left out for the bound: what
    // was recorded of it is let go, and counts no more above it.
    void leave_out(uint32_t at) {
        for (uint32_t child : nodes[at].children) drop(child);
        Node& n = nodes[at];
        n.kind = Kind::Other;
        n.left_out = true;
        n.children.clear();
        n.holds = false;
        n.shallow = false;
        n.resolution.reset();
        for (uint32_t a = n.parent; a != no_parent; a = nodes[a].parent) {
            const std::vector<uint32_t>& c = nodes[a].children;
            const bool holds = std::any_of(c.begin(), c.end(), [this](uint32_t x) { return nodes[x].holds; });
            if (holds == nodes[a].holds) break;
            nodes[a].holds = holds;
        }
    }

    // Lets go of the node `at` and all below it: freed now, their slots at
    // the next compaction.
    void drop(uint32_t at) {
        std::vector<uint32_t> going{at};
        while (!going.empty()) {
            Node& n = nodes[going.back()];
            going.pop_back();
            ++dropped;
            n.gone = true;
            going.insert(going.end(), n.children.begin(), n.children.end());
            std::vector<uint32_t>().swap(n.children);
            std::string().swap(n.name);
            n.resolution.reset();
        }
    }

    // Keeps only the nodes reached from the roots.
    void compact() {
        std::vector<Node> kept;
        kept.reserve(live() + live() / 4 + 1);
        auto copy = [&](auto& self, uint32_t at, uint32_t parent) -> uint32_t {
            const auto to = static_cast<uint32_t>(kept.size());
            kept.push_back(std::move(nodes[at]));
            kept[to].parent = parent;
            std::vector<uint32_t> children = std::move(kept[to].children);
            for (uint32_t& child : children) child = self(self, child, to);
            kept[to].children = std::move(children);
            return to;
        };
        for (uint32_t& root : root_nodes) root = copy(copy, root, no_parent);
        nodes = std::move(kept);
        dropped = 0;
    }

    // --- the check ----------------------------------------------------------

    Verdict check_node(uint32_t at, const fs::path& path, WalkPath& on_path) {
        if (abandoned()) {
            complete = false;
            return Verdict::Unknown;
        }
        struct stat st {};
        const bool there = ::stat(path.c_str(), &st) == 0;
        const Stamp now = there ? stamp_of(st) : Stamp{};
        // Every canonical path below follows what a root or a link resolves
        // to, even where that changed outside the trail.
        if (nodes[at].resolution && resolved_now(at, path) != nodes[at].resolution->path)
            return replace(at, path, on_path);
        // What is left out follows what the folders left out are now.
        const bool left_out_now = there && S_ISDIR(st.st_mode) && left_out(now, nodes[at].behind_link);
        if (nodes[at].left_out != left_out_now && (nodes[at].left_out || nodes[at].kind == Kind::Folder))
            return replace(at, path, on_path);
        Node& n = nodes[at];
        switch (n.kind) {
            case Kind::File: {
                if (!there || !S_ISREG(st.st_mode)) return Verdict::Changed;
                // Counted by what it is: another file in its place is none.
                if (!n.content) return Verdict::Unchanged;
                if (now == n.st && !n.racy) return Verdict::Unchanged;
                // Written anew, touched, given another mode or a second name:
                // what it holds tells.
                if (digest_of(path) != n.digest) return Verdict::Changed;
                n.st = now;
                n.racy = racy(now);
                return Verdict::Unchanged;
            }
            case Kind::Other:
                if (there == n.exists && (!there || now.same_object(n.st))) return Verdict::Unchanged;
                return replace(at, path, on_path);
            case Kind::Folder: break;
        }
        if (!there || !S_ISDIR(st.st_mode) || !now.same_object(n.st)) return replace(at, path, on_path);
        if (!n.listed) {
            // While it still cannot be listed, a walk finds in it only what
            // its children are, each checked below.
            if (now != n.st || n.racy) {
                if (Listing::open(path)) return replace(at, path, on_path);
                n.st = now;
                n.racy = racy(now);
            }
        } else if (now != n.st || n.racy) {
            if (Verdict v = relist(at, path, on_path); v != Verdict::Unchanged) return v;
        }
        std::optional<WalkPath::Step> step =
            nodes[at].shallow ? std::optional<WalkPath::Step>() : on_path.enter(FolderId{now.dev, now.ino});
        const std::vector<uint32_t> children = nodes[at].children;
        for (uint32_t child : children)
            if (Verdict v = check_node(child, path / nodes[child].name, on_path); v != Verdict::Unchanged) return v;
        return Verdict::Unchanged;
    }

    // Something else stands where the node `at` stood.
    Verdict replace(uint32_t at, const fs::path& path, WalkPath& on_path) {
        if (nodes[at].holds) return Verdict::Changed;
        const auto [need, link] = need_now(at, path);
        const uint32_t parent = nodes[at].parent;
        auto fresh = add(parent, nodes[at].root, nodes[at].depth, nodes[at].name, path, need, link, on_path);
        if (!complete) return Verdict::Unknown;
        if (fresh && nodes[*fresh].holds) return Verdict::Changed;
        auto& slots = parent == no_parent ? root_nodes : nodes[parent].children;
        auto slot = std::find(slots.begin(), slots.end(), at);
        if (fresh) *slot = *fresh;
        else slots.erase(slot);
        drop(at);
        return Verdict::Unchanged;
    }

    // Whether the kept node `child` still stands for the entry of the
    // listing: the same kind, a link as it was and, if its text changed,
    // leading to the same place, and not left out since.
    bool still_stands(uint32_t at, uint32_t child, const Listing& listing, const tree_walk::Entry& entry, Need need,
                      const fs::path& path) {
        if (!fits(nodes[child], need) || nodes[child].link != listing.is_link(entry)) return false;
        if (nodes[child].resolution && nodes[child].link) {
            std::string text = link_text(path);
            if (text != nodes[child].resolution->text) {
                if (resolve_link(text, at) != nodes[child].resolution->path) return false;
                nodes[child].resolution->text = std::move(text);
            }
        }
        if (need != Need::Folder) return true;
        struct stat st {};
        return !(listing.status_of(entry.name.c_str(), st) &&
                 left_out(stamp_of(st), nodes[at].behind_link || nodes[child].link));
    }

    // Lists the folder node `at` again: its entries that count are still
    // those it had, or came or went holding nothing that counts.
    Verdict relist(uint32_t at, const fs::path& path, WalkPath& on_path) {
        auto listing = Listing::open(path);
        if (!listing) {
            // A walk still finds the files counted with what they hold by
            // their names, and nothing else here.
            const auto& names = roots[nodes[at].root].rules.content_names;
            std::vector<uint32_t> named;
            for (uint32_t child : nodes[at].children) {
                const Node& c = nodes[child];
                if (c.kind == Kind::File && c.content && std::find(names.begin(), names.end(), c.name) != names.end()) {
                    named.push_back(child);
                    continue;
                }
                if (c.holds) return Verdict::Changed;
                drop(child);
            }
            nodes[at].children = std::move(named);
            const bool more = add_named_files(at, path, on_path);
            if (!complete) return Verdict::Unknown;
            return more ? Verdict::Changed : Verdict::Unchanged;
        }
        const Stamp own = stamp_of(listing->own_status());
        if (!own.same_object(nodes[at].st)) return Verdict::Changed;
        // Copies: the nodes move as new ones are added.
        std::unordered_map<std::string, uint32_t> by_name;
        for (uint32_t child : nodes[at].children) by_name.emplace(nodes[child].name, child);
        std::optional<WalkPath::Step> step =
            nodes[at].shallow ? std::optional<WalkPath::Step>() : on_path.enter(listing->id());
        const uint16_t root = nodes[at].root;
        const unsigned depth = nodes[at].depth + 1u;
        std::vector<uint32_t> kept;
        while (auto entry = listing->next()) {
            if (!entry->utf8_name) continue;
            const Need need = need_of(roots[root].rules, nodes[at].shallow, path, entry->name, entry->type, entry->is_link);
            if (need == Need::None) continue;
            const fs::path entry_path = path / entry->name;
            if (auto had = by_name.find(entry->name); had != by_name.end()) {
                const uint32_t child = had->second;
                by_name.erase(had);
                if (still_stands(at, child, *listing, *entry, need, entry_path)) {
                    kept.push_back(child);
                    continue;
                }
                if (nodes[child].holds) return Verdict::Changed;
                drop(child);
            }
            auto fresh = add(at, root, depth, entry->name, entry_path, need, entry->is_link, on_path);
            if (!complete) return Verdict::Unknown;
            if (!fresh) continue;
            if (nodes[*fresh].holds) return Verdict::Changed;
            kept.push_back(*fresh);
        }
        for (const auto& [name, child] : by_name) {
            if (nodes[child].holds) return Verdict::Changed;
            drop(child);
        }
        nodes[at].children = std::move(kept);
        nodes[at].st = own;
        nodes[at].racy = racy(own);
        return Verdict::Unchanged;
    }

    // --- a check of a few entries -----------------------------------------

    // Whether the node `at`, at `path`, stands as recorded, changing
    // nothing. A folder's status must be what it was, so that an entry
    // added, removed, renamed or replaced by a link in it shows.
    Verdict look_at(uint32_t at, const std::string& path) const {
        const Node& n = nodes[at];
        struct stat st {};
        const bool there = ::stat(path.c_str(), &st) == 0;
        const Stamp now = there ? stamp_of(st) : Stamp{};
        if (n.kind == Kind::Other)
            return there == n.exists && (!there || now.same_object(n.st)) ? Verdict::Unchanged : Verdict::Changed;
        if (!there || !now.same_object(n.st)) return Verdict::Changed;
        if (n.resolution && real_path(path) != n.resolution->path) return Verdict::Changed;
        if (n.kind == Kind::File) {
            if (!n.content) return Verdict::Unchanged;
            if (!n.racy) return now == n.st ? Verdict::Unchanged : Verdict::Changed;
            return digest_of(path) == n.digest ? Verdict::Unchanged : Verdict::Changed;
        }
        if (now != n.st) return Verdict::Changed;
        return !n.racy || lists_as_recorded(at, path) ? Verdict::Unchanged : Verdict::Changed;
    }

    // Whether the folder node `at` lists now the entries that count as it
    // did, changing nothing: for a status read too soon after its change
    // to vouch for what it was read with.
    bool lists_as_recorded(uint32_t at, const std::string& path) const {
        const Node& n = nodes[at];
        auto listing = Listing::open(path);
        if (!n.listed || !listing || !stamp_of(listing->own_status()).same_object(n.st)) return false;
        std::unordered_map<std::string_view, uint32_t> by_name;
        for (uint32_t child : n.children) by_name.emplace(nodes[child].name, child);
        std::size_t found = 0;
        while (auto entry = listing->next()) {
            if (!entry->utf8_name) continue;
            const Need need =
                need_of(roots[n.root].rules, n.shallow, fs::path(path), entry->name, entry->type, entry->is_link);
            if (need == Need::None) continue;
            auto had = by_name.find(entry->name);
            if (had == by_name.end()) return false;
            const Node& child = nodes[had->second];
            const bool fitting = fits(child, need) || (child.left_out && need == Need::Folder);
            if (!fitting || child.link != listing->is_link(*entry)) return false;
            if (child.link && child.resolution && link_text(joined(path, entry->name)) != child.resolution->text)
                return false;
            ++found;
        }
        return found == n.children.size();
    }

    // What follows `base` in `path` when `path` lies below it.
    static std::optional<std::string_view> below(const std::string& base, std::string_view path) {
        if (base.empty() || !path.starts_with(base)) return std::nullopt;
        std::string_view rest = path.substr(base.size());
        if (!rest.empty() && rest.front() != '/' && base.back() != '/') return std::nullopt;
        return rest;
    }

    // The child of the node `at` named `name`.
    std::optional<uint32_t> child_named(uint32_t at, std::string_view name) const {
        for (uint32_t child : nodes[at].children)
            if (nodes[child].name == name) return child;
        return std::nullopt;
    }

    // The entries on the way from a root down to `file`, each at its path
    // as the walk met it; empty when the trail holds no such way.
    std::vector<std::pair<uint32_t, std::string>> way_to(std::string_view file) const {
        for (uint32_t root : root_nodes) {
            const Node& r = nodes[root];
            const std::string* resolved = r.resolution ? &r.resolution->path : nullptr;
            for (const std::string* base : {&r.name, resolved}) {
                if (!base) continue;
                auto rest = below(*base, file);
                if (!rest) continue;
                std::vector<std::pair<uint32_t, std::string>> way{{root, r.name}};
                bool whole = true;
                for (std::size_t at = 0; whole && at < rest->size();) {
                    std::size_t end = rest->find('/', at);
                    if (end == std::string_view::npos) end = rest->size();
                    const std::string_view name = rest->substr(at, end - at);
                    at = end + 1;
                    if (name.empty() || name == ".") continue;
                    auto child = child_named(way.back().first, name);
                    whole = child.has_value();
                    if (whole) way.emplace_back(*child, joined(way.back().second, name));
                }
                if (whole && way.size() > 1) return way;
            }
        }
        return {};
    }

    // Whether the folder `n` is an item of its root's tree: it holds a
    // marker.
    bool holds_marker(const Node& n) const {
        const std::vector<std::string>& markers = roots[n.root].rules.markers;
        return std::any_of(n.children.begin(), n.children.end(), [&](uint32_t c) {
            const Node& child = nodes[c];
            return child.kind == Kind::File && child.content &&
                   std::any_of(markers.begin(), markers.end(),
                               [&](const std::string& m) { return ascii_text::iequals(m, child.name); });
        });
    }

    // The files of the folder node `at` counted with what they hold.
    Verdict look_at_beside(uint32_t at, const std::string& path) const {
        for (uint32_t c : nodes[at].children)
            if (nodes[c].kind == Kind::File && nodes[c].content)
                if (Verdict v = look_at(c, joined(path, nodes[c].name)); v != Verdict::Unchanged) return v;
        return Verdict::Unchanged;
    }

    // The root `root`'s places for a new item: the root and its folders
    // that hold no marker, no link on the way, each with the files counted
    // with what they hold beside it.
    Verdict look_at_places(uint32_t root) const {
        std::vector<std::pair<uint32_t, std::string>> folders{{root, nodes[root].name}};
        while (!folders.empty()) {
            auto [at, path] = std::move(folders.back());
            folders.pop_back();
            if (Verdict v = look_at(at, path); v != Verdict::Unchanged) return v;
            if (Verdict v = look_at_beside(at, path); v != Verdict::Unchanged) return v;
            const Node& n = nodes[at];
            if (n.kind != Kind::Folder || n.shallow) continue;
            for (uint32_t c : n.children) {
                const Node& child = nodes[c];
                if (child.kind == Kind::Folder && !child.link && !holds_marker(child))
                    folders.emplace_back(c, joined(path, child.name));
            }
        }
        return Verdict::Unchanged;
    }
};

Trail::Trail() : state_(std::make_unique<State>()) { state_->complete = false; }
Trail::Trail(std::unique_ptr<State> state) : state_(std::move(state)) {}
Trail::~Trail() = default;
Trail::Trail(Trail&&) noexcept = default;
Trail& Trail::operator=(Trail&&) noexcept = default;

Trail Trail::record(std::vector<Root> roots, Options options) {
    auto s = std::make_unique<State>();
    s->roots = std::move(roots);
    s->options = std::move(options);
    s->bound_paths = s->options.links_left_out;
    s->begin();
    s->deferring = true;
    for (std::size_t r = 0; r < s->roots.size() && r <= UINT16_MAX; ++r) {
        const fs::path& path = s->roots[r].path;
        struct stat st {};
        const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        WalkPath on_path;
        auto at = s->add(no_parent, static_cast<uint16_t>(r), 0, path.string(), path,
                         folder ? Need::Folder : Need::Other, false, on_path);
        if (at) s->root_nodes.push_back(*at);
    }
    while (s->complete && !s->deferred.empty()) {
        const uint32_t link = s->deferred.front();
        s->deferred.pop_front();
        s->follow(link);
    }
    if (s->abandoned()) s->complete = false;
    // A tree left out was walked up to the bound first.
    if (s->nodes.capacity() > 2 * s->nodes.size() + 1024) s->nodes.shrink_to_fit();
    s->deferring = false;
    s->deferred.clear();
    s->options.abandon = nullptr;
    return Trail(std::move(s));
}

Verdict Trail::check(const std::atomic<bool>* abandon) {
    State& s = *state_;
    if (!vouches()) return Verdict::Unknown;
    s.options.abandon = abandon;
    s.begin();
    const std::vector<uint32_t> roots = s.root_nodes;
    Verdict v = Verdict::Unchanged;
    for (uint32_t at : roots) {
        WalkPath on_path;
        v = s.check_node(at, fs::path(s.nodes[at].name), on_path);
        if (v != Verdict::Unchanged) break;
    }
    s.options.abandon = nullptr;
    if (v != Verdict::Unchanged) return v;
    if (!vouches()) return Verdict::Unknown;
    if (s.dropped > s.live() / 4) s.compact();
    return Verdict::Unchanged;
}

Verdict Trail::check_parts(const std::vector<fs::path>& files, bool places) const {
    const State& s = *state_;
    if (!vouches()) return Verdict::Unknown;
    for (const fs::path& file : files) {
        const auto way = s.way_to(file.native());
        if (way.empty()) return Verdict::Unknown;
        for (std::size_t n = 0; n < way.size(); ++n) {
            const auto& [at, path] = way[n];
            if (Verdict v = s.look_at(at, path); v != Verdict::Unchanged) return v;
            // What a folder on the way holds beside its entries (a record of
            // the copies in it) may change what stands there.
            if (n + 1 < way.size())
                if (Verdict v = s.look_at_beside(at, path); v != Verdict::Unchanged) return v;
        }
    }
    if (places)
        for (uint32_t root : s.root_nodes)
            if (Verdict v = s.look_at_places(root); v != Verdict::Unchanged) return v;
    return Verdict::Unchanged;
}

bool Trail::vouches() const { return state_->complete && state_->local; }

std::size_t Trail::entries() const { return state_->live(); }

const std::vector<fs::path>& Trail::links_left_out() const { return state_->bound_paths; }

}  // namespace velmont_core::status_trail
