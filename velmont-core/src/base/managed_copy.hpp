#pragma once
// Content fingerprints, time stamps, and the removal and copying of whatever
// occupies a projection target.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_look.hpp"
#include "base/quiet_folders.hpp"

namespace velmont_core::managed_copy {

namespace fs = std::filesystem;

// Lower-case hexadecimal SHA-256 of exactly these bytes; the hashes of
// small inputs are kept for when the same bytes come again.
std::string hash_bytes(std::string_view bytes);
// The same for bytes that do not come again (a key made of ids), which
// would only push the kept hashes out.
std::string hash_unique_bytes(std::string_view bytes);

// The hash of a file, or of the SKILL.md inside a folder (links followed);
// none when that cannot be read.
std::optional<std::string> content_hash(const fs::path& p);
// The same, for a caller that has already looked at what `p` is.
std::optional<std::string> content_hash(const fs::path& p, bool is_folder);

// Now, as "YYYY-MM-DDTHH:MM:SSZ" in UTC; a clock before 1970 counts as 1970.
std::string now_iso8601();
// Now in the basic form "YYYYMMDDTHHMMSSZ", fit for a file name.
std::string now_iso8601_basic();
// The same form for a count of seconds since the epoch; before 1970 counts
// as 1970.
std::string format_iso8601(int64_t seconds_since_epoch);
// The same form for any count of seconds, also before 1970 (proleptic
// Gregorian calendar, the year at least four digits).
std::string format_utc_iso8601(int64_t seconds_since_epoch);

// Removes what is at `p` without following a link: a real folder with all it
// holds, anything else as one entry. Nothing there is success.
CoreResult<void> remove_existing(const fs::path& p);

// The most one folder copy takes: links inside a tree can make a small
// tree copy as a huge one.
struct CopyLimits {
    std::size_t max_entries = 100'000;
    uint64_t max_bytes = uint64_t{2} << 30;
};

// A file as a copy wrote it: the lower-case hexadecimal SHA-256 of its
// bytes and its permission bits as the file has them (its source's less
// the umask). With them, what a look can check instead of reading: the
// copy's file as written (`look`), and the source's file as it was read
// for it (`from`), each vouching for the hash only while the file still
// looks so and had settled when looked at.
struct WrittenFile {
    std::string sha256;
    uint32_t mode = 0;
    std::optional<file_look::Look> look = {};
    std::optional<file_look::Look> from = {};
    bool operator==(const WrittenFile&) const = default;
};

// The files of a folder copy by their path in it, "/"-separated, a name
// that is not UTF-8 spelled with U+FFFD. A folder the copy made that holds
// no file is there too, so that it is known as the program's: its path
// ends in "/", with no hash and no mode (a copy makes its folders as the
// umask has them, whatever its source's).
using WrittenFiles = std::map<std::string, WrittenFile>;

// Copies the folder `source` into `dest` (created with missing parents),
// content and the permission bits asked at creation (the umask applies),
// replacing files of the same name (each by a fresh temporary renamed over
// it) and keeping other files in `dest`. A link inside the tree is
// followed only when what it resolves to lies inside `link_root`; other
// links are skipped. Nothing standing in the destination is followed: a
// link (or a file where a folder goes, a folder where a file goes) there
// ends the copy with an error. A folder met again on the current copy path
// (a link loop), and a copy past its limits, end it too. The first error
// ends the copy and removes what it created; files it replaced stay
// replaced.
CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root,
                          const CopyLimits& limits = {});

// What a managed copy of a folder wrote.
struct FolderCopy {
    // Every file, hashed as its bytes passed through (no file is read
    // twice), with its look once in place and its source's as it was read,
    // and every folder it left without a file.
    WrittenFiles files;
    // Each link it left out because it leads out of `link_root`, by its
    // path below the source, "/"-separated.
    std::vector<std::string> links_left_out;
    // Each folder it wrote into that stood there already, not made by it:
    // "" for `dest` itself, else its path ending in "/".
    std::vector<std::string> folders_found;
};
// A managed copy: copy_dir's, leaving out every `.git` (a folder or a
// file, at any depth: a copy is the skill's content, not its history) and
// naming the links it leaves out. On failure `out` is empty.
CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root, FolderCopy& out,
                          const CopyLimits& limits = {});

// The files a managed copy of `source` (copy_dir with a FolderCopy) would
// write, by the same rules (the links it follows, what it leaves out, the
// entries it refuses, its limits), each with the mode it would have in a
// copy made now, without writing anything; each file's hash comes from
// memory while the file is unchanged (`read_cache`), or from `known` (what
// a copy wrote, its looks taken from `known.at` on) while the source's file
// looks as it did when that copy read it, and had settled by then. Each file's `from` is its look
// now. Fails where the copy would. The one place that says what a copy of
// a library item writes.
// With `marks`, each folder walked is marked before it is read.
struct KnownFiles {
    const WrittenFiles* files = nullptr;
    int64_t at = 0;
};
CoreResult<WrittenFiles> files_a_copy_writes(const fs::path& source, const fs::path& link_root,
                                             const CopyLimits& limits = {}, KnownFiles known = {},
                                             quiet_folders::Marks* marks = nullptr);

// What a copy that publishes a tree (an agent bundle) leaves out, and says.
// Such a copy also leaves out every link to a folder: a link to a file
// inside the tree is copied as that file.
struct CopyFilter {
    // Entries with exactly this name are not copied, at any depth.
    std::string_view leave_out_name;
    // Every link that is not followed (it leads out of `link_root`, or
    // nowhere) is appended here, as its path below `source` with "/"
    // separators, instead of being skipped unseen or failing the copy.
    // Entries that are neither folders nor files are left out.
    std::vector<std::string>* links_left_out = nullptr;
};
// The same copy with a filter.
CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root,
                          const CopyFilter& filter);

}  // namespace velmont_core::managed_copy
