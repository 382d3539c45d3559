/*
 * Decides whether a link or path chosen by the UI may be opened. Links are judged on their text
 * alone, while paths are resolved on disk and compared with the roots taken from the settings and
 * the caller. is_openable only asks whether openable_path found a result, so both give the same
 * answer.
 */
#include "library/open_targets.hpp"

#include <optional>
#include <system_error>

#include "base/ascii_text.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/text_trim.hpp"

namespace velmont_core::open_targets {

namespace {

std::optional<fs::path> canonical_of(const fs::path& p) {
    if (p.empty()) return std::nullopt;
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// A root that is stored relative would be read against whatever folder the
// program happens to run in, so it allows nothing.
std::optional<fs::path> canonical_root(const fs::path& p) {
    if (!p.is_absolute()) return std::nullopt;
    return canonical_of(p);
}

}  // namespace

bool is_safe_external_url(std::string_view url) {
    std::string_view u = text_trim::trim(url);
    auto sep = u.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = u.substr(0, sep);
    if (!ascii_text::iequals(scheme, "http") && !ascii_text::iequals(scheme, "https")) return false;
    std::string_view rest = u.substr(sep + 3);
    return !rest.empty() && rest.find_first_of("/?#") != 0;
}

bool is_openable(const fs::path& target, const Settings& settings, const std::vector<fs::path>& extra_roots) {
    return openable_path(target, settings, extra_roots).has_value();
}

std::optional<fs::path> openable_path(const fs::path& target, const Settings& settings,
                                      const std::vector<fs::path>& extra_roots) {
    auto resolved = canonical_of(target);
    // Canonicalising needs the path to exist, so a missing target ends here.
    if (!resolved) return std::nullopt;

    std::vector<fs::path> folders;
    for (const SourceConfig& s : settings.resolve_sources()) folders.push_back(s.path);
    std::vector<fs::path> files;
    for (ToolId tool : all_tools) {
        const ToolSettings& t = settings.tools.get(tool);
        folders.push_back(t.skills_path);
        folders.push_back(t.agents_path);
        folders.push_back(t.rules_path);
        if (t.commands_path) folders.push_back(*t.commands_path);
        if (t.hooks_dir) folders.push_back(*t.hooks_dir);
        if (t.instructions_path) files.push_back(*t.instructions_path);
        if (t.hooks_file) files.push_back(*t.hooks_file);
    }
    folders.insert(folders.end(), extra_roots.begin(), extra_roots.end());

    // Roots are resolved too, or a linked root would not match: with /lib linking to /data/lib,
    // the target /lib/x resolves to /data/lib/x.
    for (const fs::path& folder : folders)
        if (auto root = canonical_root(folder); root && path_compare::is_at_or_under(*root, *resolved)) return resolved;
    // Files match only as a whole, so their neighbours stay closed.
    for (const fs::path& file : files)
        if (auto f = canonical_root(file); f && *f == *resolved) return resolved;
    return std::nullopt;
}

}  // namespace velmont_core::open_targets
