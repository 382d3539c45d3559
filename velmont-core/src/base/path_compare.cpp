/*
 * Tells how paths relate by the components of their text, and looks at what stands at a path on
 * disk. Several of the text functions step one Components walker per path side by side, while
 * is_normal and plain scan the raw text. relative_under supplies the steps that first_link_between
 * looks at one by one, and no_link_between builds on its answer. The disk functions do not follow
 * a link in the last component.
 */
#include "base/path_compare.hpp"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace velmont_core::path_compare {

namespace {

// Walks the components of a path's text without allocating: a leading "/"
// is a component of its own, empty components are skipped, and so are "."
// components after the first.
class Components {
public:
    explicit Components(std::string_view text) : s_(text) {}

    bool next(std::string_view& out) {
        // Only the first slash is a component: "//a" gives "/" and then "a", as "/a" does, because
        // the empty part between the slashes is skipped below.
        if (at_ == 0 && !s_.empty() && s_.front() == '/') {
            at_ = 1;
            ++count_;
            out = s_.substr(0, 1);
            return true;
        }
        while (at_ < s_.size()) {
            std::size_t slash = s_.find('/', at_);
            std::size_t end = slash == std::string_view::npos ? s_.size() : slash;
            std::string_view part = s_.substr(at_, end - at_);
            at_ = end + 1;
            // Since count_ includes the leading "/", "/./a" loses its "." and equals "/a", while
            // "./a" keeps it and differs from "a".
            if (part.empty() || (part == "." && count_ > 0)) continue;
            ++count_;
            out = part;
            return true;
        }
        return false;
    }

private:
    std::string_view s_;
    std::size_t at_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

void append_normal_text(std::string& out, const fs::path& p) {
    const std::size_t start = out.size();
    Components c(p.native());
    for (std::string_view part; c.next(part);) {
        // Text already in `out` gets no separator after it. The root part ends in "/" itself, so
        // "/" and "a" join as "/a", not "//a".
        if (out.size() > start && out.back() != '/') out.push_back('/');
        out += part;
    }
}

std::string normal_text(const fs::path& p) {
    std::string out;
    out.reserve(p.native().size());
    append_normal_text(out, p);
    return out;
}

int compare(const fs::path& a, const fs::path& b) {
    Components ca(a.native()), cb(b.native());
    std::string_view x, y;
    for (;;) {
        bool more_a = ca.next(x);
        bool more_b = cb.next(y);
        if (!more_a || !more_b) return more_a == more_b ? 0 : (more_a ? 1 : -1);
        // Order goes by component, not by raw bytes: "a/b" sorts before "a-b" because "a" is a
        // prefix of "a-b", though "-" is a smaller byte than "/".
        if (int c = x.compare(y); c != 0) return c;
    }
}

bool same_path(const fs::path& a, const fs::path& b) {
    // The same text names the same place; only different texts need their
    // components compared.
    return a.native() == b.native() || compare(a, b) == 0;
}

bool is_normal(const fs::path& p) {
    std::string_view s = p.native();
    // Both are settled here because front() needs a character, and the loop would take the nothing
    // after a lone "/" for an empty part.
    if (s.empty() || s == "/") return true;
    std::size_t at = s.front() == '/' ? 1 : 0;
    // A leading "." is a component of its own; later ones are dropped.
    bool first = at == 0;
    for (;;) {
        std::size_t slash = s.find('/', at);
        std::string_view part = s.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part.empty() || (part == "." && !first)) return false;
        if (slash == std::string_view::npos) return true;
        first = false;
        at = slash + 1;
    }
}

std::optional<std::string> relative_under(const fs::path& root, const fs::path& p) {
    Components cr(root.native()), cp(p.native());
    std::string_view x, y;
    while (cr.next(x)) {
        if (!cp.next(y) || x != y) return std::nullopt;
    }
    std::string out;
    out.reserve(p.native().size());
    while (cp.next(y)) {
        // Refused even where the climb would stay inside, as in "/r/a/../b" under "/r"; a ".."
        // within the root's own components only has to match.
        if (y == "..") return std::nullopt;
        if (!out.empty()) out.push_back('/');
        out += y;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

namespace {

// Whether the text's components are just its "/"-separated parts: none is
// empty, "." or "..", and no "/" ends it (but for "/" itself).
bool plain(std::string_view s) {
    if (s.empty()) return false;
    if (s == "/") return true;
    if (s.back() == '/') return false;
    for (std::size_t at = s.front() == '/' ? 1 : 0;;) {
        const std::size_t slash = s.find('/', at);
        const std::size_t len = (slash == std::string_view::npos ? s.size() : slash) - at;
        // The length test comes first so that s[at] is not read for an empty part. Names such as
        // ".git" and "..." pass.
        if (len == 0 || (s[at] == '.' && (len == 1 || (len == 2 && s[at + 1] == '.')))) return false;
        if (slash == std::string_view::npos) return true;
        at = slash + 1;
    }
}

// 0: `p` is not at or under `root`; 1: it names `root`; 2: it lies under it.
int placement(const fs::path& root, const fs::path& p) {
    // Plain texts compare as text: a part boundary is a "/".
    if (const std::string_view r = root.native(), t = p.native(); plain(r) && plain(t)) {
        if (r == t) return 1;
        // This root already ends in the boundary, so the test below would look one character too
        // far: in "/a" it would find "a".
        if (r == "/") return t.front() == '/' ? 2 : 0;
        // With root "/a/b", index 4 decides: "/" in "/a/b/c" gives 2, "c" in "/a/bc" gives 0. The
        // size test keeps that index in range.
        return t.size() > r.size() && t[r.size()] == '/' && t.starts_with(r) ? 2 : 0;
    }
    Components cr(root.native()), cp(p.native());
    std::string_view x, y;
    while (cr.next(x)) {
        if (!cp.next(y) || x != y) return 0;
    }
    bool below = false;
    while (cp.next(y)) {
        if (y == "..") return 0;
        below = true;
    }
    return below ? 2 : 1;
}

}  // namespace

bool is_under(const fs::path& root, const fs::path& p) { return placement(root, p) == 2; }

bool is_at_or_under(const fs::path& root, const fs::path& p) { return placement(root, p) != 0; }

bool has_parent_step(const fs::path& p) {
    if (p.native().find("..") == std::string::npos) return false;
    Components c(p.native());
    for (std::string_view part; c.next(part);)
        if (part == "..") return true;
    return false;
}

bool no_link_between(const fs::path& root, const fs::path& p) {
    // is_under is asked first because first_link_between also answers none for a path outside
    // `root`.
    return is_under(root, p) && !first_link_between(root, p);
}

std::optional<fs::path> first_link_between(const fs::path& root, const fs::path& p) {
    auto rel = relative_under(root, p);
    if (!rel) return std::nullopt;
    fs::path dir = root;
    std::string_view rest = *rel;
    // Only parts followed by a slash are looked at: for "a/b/c" that is root/a and root/a/b, while
    // neither `root` nor `p` itself is checked.
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        dir /= std::string(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        std::error_code ec;
        auto st = fs::symlink_status(dir, ec);
        if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
        if (st.type() == fs::file_type::symlink) return dir;
    }
    return std::nullopt;
}

fs::file_type type_at(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fs::file_type::not_found;
    if (S_ISLNK(st.st_mode)) return fs::file_type::symlink;
    if (S_ISDIR(st.st_mode)) return fs::file_type::directory;
    if (S_ISREG(st.st_mode)) return fs::file_type::regular;
    return fs::file_type::unknown;
}

LinkLook look_for_link(const fs::path& p) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n >= 0) {
        // readlink cuts a long text silently, so a full buffer may hold only part of it; the link
        // is reported without text.
        if (static_cast<std::size_t>(n) == sizeof buf) return {LinkLook::Kind::Link, std::nullopt};
        return {LinkLook::Kind::Link, fs::path(std::string(buf, static_cast<std::size_t>(n)))};
    }
    // ENOTDIR means a parent is not a folder, so nothing can stand at the path.
    if (errno == ENOENT || errno == ENOTDIR) return {LinkLook::Kind::Missing, std::nullopt};
    if (errno == EINVAL) return {LinkLook::Kind::NotLink, std::nullopt};
    // Anything else (no access, an I/O error) is judged as type_at would.
    switch (type_at(p)) {
        case fs::file_type::not_found: return {LinkLook::Kind::Missing, std::nullopt};
        case fs::file_type::symlink: return {LinkLook::Kind::Link, std::nullopt};
        default: return {LinkLook::Kind::NotLink, std::nullopt};
    }
}

std::optional<fs::path> link_text(const fs::path& p) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    // A full buffer may hold a cut text, which would name another place, so it counts as
    // unreadable.
    if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
    return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace velmont_core::path_compare
