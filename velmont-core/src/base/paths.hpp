#pragma once
// Home-folder paths and the checks that keep outside text inside the folder
// it is meant for.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmont_core::paths {

namespace fs = std::filesystem;

// HOME, else USERPROFILE (each when set, valid UTF-8 and not empty), else ".".
fs::path home_dir();

// "~" and "~/rest" under the home folder; anything else unchanged.
fs::path expand_tilde(std::string_view text);
// The same against a home folder the caller looked up once for many texts.
fs::path expand_tilde(std::string_view text, const fs::path& home);

// "~" or "~/rest" for paths at or under the home folder (compared as
// path_compare does, so "." and repeated or trailing separators in either
// make no difference), the path's own text otherwise; invalid UTF-8 becomes
// U+FFFD, "\" becomes "/".
std::string tildify(const fs::path& p);
// The same against a home folder the caller looked up once for many paths.
std::string tildify(const fs::path& p, const fs::path& home);

// Copies a non-empty regular file (links followed) to "<name>.bak" before it
// is rewritten, through the atomic writer. The copy lies beside the name
// the program uses: for a file kept as a link, beside the link, never in
// the folder the link leads to. A link standing at the ".bak" is replaced,
// never written through. Every failure is ignored.
void back_up_dotfile(const fs::path& p);

// The program's own state folder, ~/.velmont-deck.
fs::path state_dir();

// Creates `dir` (and missing parents) and makes it 0700; the error of the
// call that failed.
CoreResult<void> ensure_private_dir(const fs::path& dir);

// `base` joined with a relative text taken from outside. Refused (none) when
// the text is empty, absolute, or has an empty, "." or ".." component, so
// the result always lies strictly inside `base`.
std::optional<fs::path> join_relative(const fs::path& base, std::string_view relative);

// True when `relative` is usable by `join_relative`.
bool is_safe_relative(std::string_view relative);

// The path's text with invalid UTF-8 replaced, for messages.
std::string display(const fs::path& p);

// The name of the user who owns `uid` (their login name, else "user <uid>"),
// for a message about a file another user left in this user's folders.
std::string user_name(unsigned uid);

}  // namespace velmont_core::paths
