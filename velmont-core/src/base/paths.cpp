/*
 * Finds the home folder from the environment, turns paths to and from their "~" form, checks
 * relative text before joining it to a folder, and does a few small jobs on disk. The overloads
 * taking `home` do the work; the others look it up and pass it on.
 */
#include "base/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file_io.hpp"
#include "base/path_compare.hpp"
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
    // Text without the prefix returns before the environment is read; "~name" is such text and
    // stays as it is.
    if (text != "~" && !text.starts_with("~/")) return fs::path(std::string(text));
    return expand_tilde(text, home_dir());
}

fs::path expand_tilde(std::string_view text, const fs::path& home) {
    if (text == "~") return home;
    if (text.starts_with("~/")) return home / fs::path(std::string(text.substr(2)));
    return fs::path(std::string(text));
}

std::string tildify(const fs::path& p) { return tildify(p, home_dir()); }

std::string tildify(const fs::path& p, const fs::path& home) {
    auto clean = [](std::string s) {
        s = json::lossy_utf8(s);
        for (char& c : s)
            if (c == '\\') c = '/';
        return s;
    };
    // Usually under the home folder: the rest is looked for first.
    if (auto rest = path_compare::relative_under(home, p)) return "~/" + clean(std::move(*rest));
    // relative_under gives none for the home folder itself, so that case is caught here.
    if (path_compare::same_path(p, home)) return "~";
    return clean(p.string());
}

void back_up_dotfile(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
    auto bytes = file_io::read_bytes(p);
    if (!bytes || bytes->empty()) return;
    fs::path bak = p;
    bak += ".bak";
    file_io::WriteOptions opts;
    // Only the permission bits go along: a mode of 0100600 gives 0600, and set-id and sticky bits
    // are dropped.
    opts.new_file_mode = st.st_mode & 0777;
    opts.through_links = false;
    (void)file_io::write_atomic(bak, *bytes, opts);
}

fs::path state_dir() { return home_dir() / ".velmont-deck"; }

CoreResult<void> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    // A folder that already exists is no error above, so its mode is set here as well; parents are
    // left alone.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(CoreError::io_errno(errno));
    return {};
}

bool is_safe_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return false;
    std::size_t start = 0;
    // The "<=" lets a trailing slash be seen: for "a/" the second round starts at 2, the text's
    // length, and finds an empty part.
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
    // The check must come first, as joining an absolute path would replace `base` altogether.
    if (!is_safe_relative(relative)) return std::nullopt;
    return base / fs::path(std::string(relative));
}

std::string display(const fs::path& p) { return json::lossy_utf8(p.string()); }

std::string user_name(unsigned uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buf[1024];
    // An unknown uid can return 0 with `found` null, and an entry too big for the buffer returns
    // an error; both fall back to the number.
    if (::getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
        return json::lossy_utf8(found->pw_name);
    return "user " + std::to_string(uid);
}

}  // namespace velmont_core::paths
