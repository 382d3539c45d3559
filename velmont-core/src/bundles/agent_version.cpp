#include "bundles/agent_version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "api/api.hpp"
#include "base/fd_io.hpp"
#include "base/sha256.hpp"
#include "base/tree_walk.hpp"
#include "json/write.hpp"

namespace velmont_core::agent_version {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t read_buffer = 8192;

// The stream every part of the fingerprint is fed into: frames of a tag
// and a data field, each preceded by its length in 8 bytes big-endian.
class Stream {
public:
    void feed(std::string_view bytes) {
        hash_.update(bytes);
        if (!copy_) return;
        if (copy_->size() + bytes.size() > copy_limit_) {
            copy_ = nullptr;
            copy_whole_ = false;
        } else {
            copy_->append(bytes);
        }
    }
    // What is fed from now on is also copied into `into`, up to `limit`
    // bytes.
    void copy_into(std::string* into, std::size_t limit) {
        copy_ = into;
        copy_limit_ = limit;
        copy_whole_ = true;
    }
    // Whether everything fed since copy_into was copied.
    bool end_copy() {
        const bool whole = copy_ && copy_whole_;
        copy_ = nullptr;
        return whole;
    }
    void length(uint64_t n) {
        std::array<char, 8> be;
        for (int i = 7; i >= 0; --i, n >>= 8) be[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
        feed(std::string_view(be.data(), be.size()));
    }
    void frame(std::string_view tag, std::string_view data) {
        head(tag, data.size());
        feed(data);
    }
    // A frame whose data follows in pieces.
    void head(std::string_view tag, uint64_t data_size) {
        length(tag.size());
        feed(tag);
        length(data_size);
    }

    std::string hex_digest() { return sha256::hex(hash_.finish()); }

private:
    sha256::Hasher hash_;
    std::string* copy_ = nullptr;
    std::size_t copy_limit_ = 0;
    bool copy_whole_ = false;
};

std::string child_rel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// The content after a file's "bytes" head, through the one buffer. As in
// fd_io::read_all, a read that brings exactly the rest of the `size` the
// file's status gave, asked for one byte more, is its end: no further read
// is made to see it.
void stream_content(Stream& s, int fd, uint64_t size) {
    char buf[read_buffer];
    uint64_t left = size;
    for (;;) {
        const std::size_t ask = left < sizeof buf ? static_cast<std::size_t>(left) + 1 : sizeof buf;
        ssize_t n = ::read(fd, buf, ask);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            s.frame("unreadable", "");
            return;
        }
        if (n == 0) return;
        const auto got = static_cast<std::size_t>(n);
        s.feed(std::string_view(buf, got));
        if (got == left && got < ask) return;
        left -= std::min<uint64_t>(left, got);
    }
}

// Only regular files are opened: a pipe or a device found in a folder could
// block the read or never end; they hash as unreadable after their size.
// `known` is the file's status when the caller has just read it.
void hash_file(Stream& s, const fs::path& path, const std::string& rel, const struct stat* known = nullptr) {
    s.frame("file", rel);
    struct stat st {};
    if (known) st = *known;
    else if (::stat(path.c_str(), &st) != 0) {
        s.frame("unreadable", "");
        return;
    }
    s.head("bytes", static_cast<uint64_t>(st.st_size));
    if (!S_ISREG(st.st_mode)) {
        s.frame("unreadable", "");
        return;
    }
    fd_io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        s.frame("unreadable", "");
        return;
    }
    stream_content(s, fd.get(), static_cast<uint64_t>(st.st_size));
}

// A file that its folder's listing gave as a regular file, opened first and
// looked at through what was opened. One that cannot be opened (or is a
// link by now) feeds nothing: the caller examines it as any other entry,
// so that what is fed for it stays what the examination decides.
bool hash_listed_file(Stream& s, const fs::path& path, const std::string& rel) {
    fd_io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
    s.frame("file", rel);
    s.head("bytes", static_cast<uint64_t>(st.st_size));
    if (S_ISREG(st.st_mode)) stream_content(s, fd.get(), static_cast<uint64_t>(st.st_size));
    else s.frame("unreadable", "");
    return true;
}

void hash_entries(Stream& s, const fs::path& dir, const std::string& rel, const std::vector<tree_walk::Entry>& entries,
                  const tree_walk::Listings* listed);

// A folder's contents: the entries the scan kept for it, or its listing now.
void hash_dir(Stream& s, const fs::path& dir, const std::string& rel, const tree_walk::Listings* listed) {
    if (const auto* kept = listed ? listed->find(dir) : nullptr) return hash_entries(s, dir, rel, *kept, listed);
    std::vector<tree_walk::Entry> entries;
    {
        auto listing = tree_walk::Listing::open(dir);
        if (!listing) {
            s.frame("unreadable", rel);
            return;
        }
        while (auto entry = listing->next()) entries.push_back(std::move(*entry));
    }
    hash_entries(s, dir, rel, entries, listed);
}

// An entry whose listing did not settle what it is, looked at without
// following a link.
void hash_examined(Stream& s, const fs::path& child, const std::string& crel, const tree_walk::Listings* listed) {
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
        s.frame("unreadable", crel);
    } else if (S_ISDIR(st.st_mode)) {
        s.frame("dir", crel);
        hash_dir(s, child, crel, listed);
    } else if (S_ISLNK(st.st_mode)) {
        s.frame("link", crel);
        std::error_code ec;
        fs::path target = fs::read_symlink(child, ec);
        s.frame("target", ec ? std::string() : json::lossy_utf8(target.native()));
    } else {
        hash_file(s, child, crel);
    }
}

// Links inside are hashed as links, never followed, so the walk cannot loop.
// What the listing says an entry is saves looking at it again; whenever
// that does not carry through, the entry is examined as it is now.
void hash_entries(Stream& s, const fs::path& dir, const std::string& rel, const std::vector<tree_walk::Entry>& entries,
                  const tree_walk::Listings* listed) {
    std::vector<std::pair<std::string, const tree_walk::Entry*>> names;  // shown name, entry
    for (const tree_walk::Entry& entry : entries) {
        std::string shown = json::lossy_utf8(entry.name);
        if (shown != ".DS_Store") names.emplace_back(std::move(shown), &entry);
    }
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->name < b.second->name;
    });
    for (const auto& [shown, entry] : names) {
        const fs::path child = dir / entry->name;
        const std::string crel = child_rel(rel, shown);
        const bool link = entry->is_link.value_or(false);
        const bool itself = entry->is_link.has_value() && !link;  // the type is the entry's own
        if (itself && entry->type == tree_walk::EntryType::File && hash_listed_file(s, child, crel)) continue;
        if (itself && entry->type == tree_walk::EntryType::Folder && listed) {
            if (const auto* kept = listed->find(child)) {
                s.frame("dir", crel);
                hash_entries(s, child, crel, *kept, listed);
                continue;
            }
        }
        if (link) {
            std::error_code ec;
            fs::path target = fs::read_symlink(child, ec);
            if (!ec) {
                s.frame("link", crel);
                s.frame("target", json::lossy_utf8(target.native()));
                continue;
            }
        }
        hash_examined(s, child, crel, listed);
    }
}

// A capability's content, following a link at its own path.
void hash_capability(Stream& s, const fs::path& path, const tree_walk::Listings* listed) {
    if (const auto* kept = listed ? listed->find(path) : nullptr) return hash_entries(s, path, "", *kept, listed);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) s.frame("unreadable", "");
    else if (S_ISDIR(st.st_mode)) hash_dir(s, path, "", listed);
    else hash_file(s, path, "", &st);
}

}  // namespace

std::vector<ResolvedCap> resolve_caps(const SuiteDefinition& suite, const std::vector<CapabilityItem>& items) {
    // The items by id, equal ids in the items' order (a scan's come so), for
    // each reference to look only at those of its own id.
    std::vector<const CapabilityItem*> by_id;
    by_id.reserve(items.size());
    for (const CapabilityItem& item : items) by_id.push_back(&item);
    auto id_less = [](const CapabilityItem* a, const CapabilityItem* b) { return a->id < b->id; };
    if (!std::is_sorted(by_id.begin(), by_id.end(), id_less)) std::stable_sort(by_id.begin(), by_id.end(), id_less);

    // Each reference with its match, by id and then in the suite's order, so
    // that the first reference of an id that matched gives the entry's item.
    struct Found {
        const std::string* id;
        const CapabilityItem* item;
    };
    std::vector<Found> found;
    found.reserve(suite.capabilities.size());
    for (const SuiteCapabilityRef& ref : suite.capabilities) {
        auto it = std::lower_bound(by_id.begin(), by_id.end(), ref.cap,
                                   [](const CapabilityItem* item, const std::string& id) { return item->id < id; });
        while (it != by_id.end() && (*it)->id == ref.cap && !api::reference_matches(ref, **it)) ++it;
        found.push_back({&ref.cap, it != by_id.end() && (*it)->id == ref.cap ? *it : nullptr});
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return *a.id < *b.id; });

    std::vector<ResolvedCap> out;
    out.reserve(found.size());
    for (const Found& f : found) {
        if (out.empty() || out.back().id != *f.id) out.push_back(ResolvedCap{*f.id, f.item});
        else if (!out.back().item) out.back().item = f.item;
    }
    return out;
}

std::string canonical_json(const json::Value& v) {
    auto text = json::write_sorted(v);
    return text ? std::move(*text) : std::string();
}

std::string agent_version(const SuiteDefinition& suite, const std::vector<CapabilityItem>& items,
                          Fingerprints* shared) {
    return agent_version(suite, resolve_caps(suite, items), shared);
}

std::string agent_version(const SuiteDefinition& suite, const std::vector<ResolvedCap>& caps, Fingerprints* shared) {
    Stream s;
    s.frame("layout", std::string_view("\0\0\0\1", 4));

    json::Value identity = json::Value::object();
    identity.push("id", suite.id);
    identity.push("name", suite.name);
    identity.push("description", json::to_value(suite.description));
    identity.push("agent", agent_value(suite.agent));
    s.frame("suite", canonical_json(identity));

    for (const ResolvedCap& cap : caps) {
        if (!cap.item) {
            s.frame("cap", "missing:" + cap.id);
            continue;
        }
        s.frame("cap", cap.id);
        const fs::path& path = cap.item->source_path;
        if (!shared) {
            hash_capability(s, path, nullptr);
            continue;
        }
        if (auto kept = shared->kept_.find(path.native()); kept != shared->kept_.end()) {
            s.feed(kept->second);
            continue;
        }
        constexpr std::size_t most_kept = std::size_t{16} << 20;
        std::string frames;
        s.copy_into(&frames, most_kept - shared->kept_bytes_);
        hash_capability(s, path, shared->listed_);
        if (!s.end_copy()) continue;
        shared->kept_bytes_ += frames.size();
        shared->kept_.emplace(path.native(), std::move(frames));
    }
    return s.hex_digest().substr(0, 12);
}

}  // namespace velmont_core::agent_version
