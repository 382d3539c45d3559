#include "base/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "json/write.hpp"

namespace velmont_core::paths {

namespace {

std::optional<std::string> env_home(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::string s(v);
    if (!json::is_valid_utf8(s)) return std::nullopt;
    return s;
}

}  // namespace

fs::path home_dir() {
    if (auto h = env_home("HOME")) return fs::path(*h);
    if (auto h = env_home("USERPROFILE")) return fs::path(*h);
    return fs::path(".");
}

fs::path expand_tilde(std::string_view text) {
    if (text == "~") return home_dir();
    if (text.starts_with("~/")) return home_dir() / fs::path(std::string(text.substr(2)));
    return fs::path(std::string(text));
}

std::string tildify(const fs::path& p) { return tildify(p, home_dir()); }

std::string tildify(const fs::path& p, const fs::path& home) {
    auto hi = home.begin(), he = home.end();
    auto pi = p.begin(), pe = p.end();
    // Components compare whole; a trailing separator shows up as an empty
    // last component and is ignored on both sides.
    auto skip_empty_tail = [](fs::path::iterator& it, const fs::path::iterator& end) {
        return it != end && it->empty() && std::next(it) == end;
    };
    bool under = true;
    while (hi != he) {
        if (skip_empty_tail(hi, he)) break;
        if (pi == pe || *hi != *pi) {
            under = false;
            break;
        }
        ++hi;
        ++pi;
    }
    auto clean = [](std::string s) {
        s = json::lossy_utf8(s);
        for (char& c : s)
            if (c == '\\') c = '/';
        return s;
    };
    if (!under) return clean(p.string());
    std::string rest;
    for (; pi != pe; ++pi) {
        if (pi->empty()) continue;
        if (!rest.empty()) rest.push_back('/');
        rest += pi->native();
    }
    if (rest.empty()) return "~";
    return "~/" + clean(std::move(rest));
}

void back_up_dotfile(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) return;
    auto size = fs::file_size(p, ec);
    if (ec || size == 0) return;
    fs::path bak = p;
    bak += ".bak";
    fs::copy_file(p, bak, fs::copy_options::overwrite_existing, ec);
}

fs::path state_dir() { return home_dir() / ".velmont-deck"; }

bool ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return false;
    return ::chmod(dir.c_str(), 0700) == 0;
}

bool is_safe_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t slash = relative.find('/', start);
        std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

std::optional<fs::path> join_relative(const fs::path& base, std::string_view relative) {
    if (!is_safe_relative(relative)) return std::nullopt;
    return base / fs::path(std::string(relative));
}

bool is_within(const fs::path& root, const fs::path& p) {
    fs::path r = root.lexically_normal();
    fs::path q = p.lexically_normal();
    auto ri = r.begin(), re = r.end();
    auto qi = q.begin(), qe = q.end();
    for (; ri != re; ++ri) {
        if (ri->empty() && std::next(ri) == re) break;  // trailing separator
        if (qi == qe || *ri != *qi) return false;
        ++qi;
    }
    return true;
}

bool is_strictly_within(const fs::path& root, const fs::path& p) {
    if (!is_within(root, p)) return false;
    fs::path r = root.lexically_normal();
    fs::path q = p.lexically_normal();
    auto strip = [](fs::path x) {
        std::string s = x.string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    return strip(r) != strip(q);
}

std::string display(const fs::path& p) { return json::lossy_utf8(p.string()); }

}  // namespace velmont_core::paths
