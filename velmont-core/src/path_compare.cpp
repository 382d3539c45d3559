/*
 * Compares paths by their components as text, so a doubled or trailing slash makes no difference;
 * only no_link_between asks the disk.
 */
#include "path_compare.hpp"

#include <vector>

namespace velmont_core::path_compare {

namespace {

// A "." is kept only in front: "a//b/./c/" gives a, b, c, while "./a" gives ".", "a" and so
// differs from "a".
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const fs::path& c : p) {
        std::string s = c.string();
        if (s.empty()) continue;
        if (s == "." && !out.empty()) continue;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

std::string normal_text(const fs::path& p) {
    std::string out;
    for (const std::string& c : components(p)) {
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out += c;
    }
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::optional<std::string> relative_under(const fs::path& root, const fs::path& p) {
    auto r = components(root);
    auto c = components(p);
    // Strictly under: a path equal to the root gives none, so a result holds at least one
    // component, which std::prev in no_link_between relies on.
    if (c.size() <= r.size()) return std::nullopt;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != c[i]) return std::nullopt;
    std::string out;
    for (std::size_t i = r.size(); i < c.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out += c[i];
    }
    return out;
}

bool has_parent_step(const fs::path& p) {
    for (const fs::path& c : p)
        if (c == "..") return true;
    return false;
}

bool no_link_between(const fs::path& root, const fs::path& p) {
    auto rel = relative_under(root, p);
    if (!rel) return false;
    fs::path dir = root;
    fs::path rest(*rel);
    // The last component is not looked at: for root "/r" and path "/r/a/b" only "/r/a" is checked,
    // and "b" may itself be a link.
    auto last = std::prev(rest.end());
    for (auto it = rest.begin(); it != last; ++it) {
        dir /= *it;
        std::error_code ec;
        auto st = fs::symlink_status(dir, ec);
        if (ec || st.type() == fs::file_type::not_found) return true;
        if (st.type() == fs::file_type::symlink) return false;
    }
    return true;
}

}  // namespace velmont_core::path_compare
