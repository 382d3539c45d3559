#pragma once
// The one rule by which the program tells whether two paths name the same
// place, or one lies inside another. Paths compare by whole components as
// written, so that "a//b", "a/b/" and "a/./b" name the same place while
// nothing is resolved on disk (links, ".." and relative texts stay as they
// are, and a relative link text never equals an absolute source path). A
// path that climbs with ".." below a folder is never inside it.

#include <filesystem>
#include <optional>
#include <string>

namespace velmont_core::path_compare {

namespace fs = std::filesystem;

// The path's text with empty components and "." components after the
// first dropped; equal texts mean equal paths.
std::string normal_text(const fs::path& p);
// The same text appended to `out`, for callers that reuse one buffer.
void append_normal_text(std::string& out, const fs::path& p);

bool same_path(const fs::path& a, const fs::path& b);

// Orders paths by their components (negative, zero, positive), so that the
// paths same_path calls equal sort next to each other.
int compare(const fs::path& a, const fs::path& b);

// Whether the path's text already is its normal text, so that comparing
// the texts byte for byte tells what comparing components would.
bool is_normal(const fs::path& p);

// The components of `p` after those of `root`, joined with "/", when `p`
// lies under `root` (strictly) and none of them is ".."; none otherwise.
std::optional<std::string> relative_under(const fs::path& root, const fs::path& p);

// Whether `p` lies strictly under `root`, as relative_under tells, without
// building the relative text.
bool is_under(const fs::path& root, const fs::path& p);

// Whether `p` names `root` itself or lies under it.
bool is_at_or_under(const fs::path& root, const fs::path& p);

// Whether some component is "..".
bool has_parent_step(const fs::path& p);

// Whether no component between `root` (exclusive) and `p` (exclusive) is a
// link, so acting on `p` cannot reach out of `root` through a link the user
// placed inside it. `p` must lie under `root`.
bool no_link_between(const fs::path& root, const fs::path& p);

// The first component between `root` (exclusive) and `p` (exclusive) that
// is a link, as `root` joined with the components up to it; none when
// there is none (or `p` does not lie under `root`). Looking stops at a
// component that is not there or cannot be looked at.
std::optional<fs::path> first_link_between(const fs::path& root, const fs::path& p);

// What stands at the path itself, a link not followed: not_found when
// nothing is there or it cannot be looked at.
fs::file_type type_at(const fs::path& p);

// The text of the link at the path, read in one call; none when it is no
// link or cannot be read.
std::optional<fs::path> link_text(const fs::path& p);

// What stands where a link is expected, found with a single call when it
// is a link or nothing at all, the two usual cases: the link's text is read
// straight away and only a failure that says neither is looked at again.
struct LinkLook {
    enum class Kind { Missing, NotLink, Link };
    Kind kind = Kind::Missing;
    // For a link: its text, or none when it cannot be read.
    std::optional<fs::path> text;
};
LinkLook look_for_link(const fs::path& p);

}  // namespace velmont_core::path_compare
