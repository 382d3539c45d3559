#pragma once
// Reading files whole and the one atomic writer every file the program
// writes goes through.
//
// Reads refuse anything that is not a regular file at once, so a pipe or a
// device placed where a document is expected cannot hang a command. Every
// temporary is a sibling of the file written (for a file kept as a link,
// of the file the link leads to) named ".<name>.vd-<random>.tmp", created
// exclusively: a user's file of any name is never opened through, truncated
// or removed by the writer.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmont_core::file_io {

namespace fs = std::filesystem;

// The whole regular file at `p` (a link is followed). A folder fails with
// the system's "Is a directory"; a pipe, socket or device with "not a
// regular file", without waiting for it.
CoreResult<std::string> read_bytes(const fs::path& p);

// The whole file as text; bytes that are not UTF-8 fail with the I/O error
// "stream did not contain valid UTF-8".
CoreResult<std::string> read_text(const fs::path& p);

// Bytes already read, as read_text gives them.
CoreResult<std::string> as_text(CoreResult<std::string> bytes);

struct WriteOptions {
    // Mode asked for a newly created file; the umask applies to it. A
    // replaced file keeps its own mode, unless `mode_as_new`.
    mode_t new_file_mode = 0666;
    // A replaced file gets `new_file_mode` less the umask too, as a new one
    // does (a copy whose mode follows its source's); `skip_if_unchanged`
    // then leaves only a file alone whose mode is that one as well.
    bool mode_as_new = false;
    // The file is executable for its owner at least (a script the user
    // runs), new or replaced, whatever the umask.
    bool owner_executable = false;
    // The program's own state: the file is 0600, also when it replaces an
    // older one, and its folders inside ~/.velmont-deck are 0700.
    bool private_state = false;
    // Create missing parent folders.
    bool create_parents = true;
    // Leave the file alone when it already holds exactly these bytes.
    bool skip_if_unchanged = false;
    // For files the user owns: when the temporary cannot be created at all
    // (no write access to the folder), write the target in place instead.
    // Never taken on a full disk or an I/O error.
    bool direct_write_fallback = false;
    // A link standing at the target is how the user keeps the file
    // elsewhere (a dotfiles folder): the file at the end of its chain of
    // links is written, the temporary beside it, and the link stays. A
    // chain that ends in a folder that does not exist fails and leaves the
    // link alone. Off for a caller that has judged what stands at the
    // target and puts a file of its own there (a managed copy over its own
    // link, a backup copy): a link there is replaced, never written through.
    bool through_links = true;
};

enum class WriteOutcome { Written, Unchanged };

// Writes a fresh temporary, flushes it to disk, renames it over the target
// (over the file a link there leads to, as `through_links` says). On
// failure the temporary is removed and the target is left as it was.
CoreResult<WriteOutcome> write_atomic(const fs::path& target, std::string_view bytes, const WriteOptions& opts = {});

// The file a write to `target` lands on when links are written through:
// `target` itself when no link stands there, else the end of the chain of
// links standing there, each relative text read against its link's folder.
// A chain that ends where no folder is, one that does not end, and any
// path that ends on something other than a regular file or nothing (a
// FIFO, a device, a folder) fail, saying why.
CoreResult<fs::path> written_file(const fs::path& target);

// The umask of this process, read once: the program never sets its own.
// A file made with a mode asked gets that mode less it, so it tells what
// mode a copy written now would have.
mode_t process_umask();

// Shorthand for the program's own state files (0600 in a 0700 folder).
CoreResult<WriteOutcome> write_state_file(const fs::path& target, std::string_view bytes);

// A name for a temporary sibling of `target` that no user file is expected
// to carry: ".<name>.vd-<16 random hex digits>.tmp" in the same folder.
// Whoever creates it must do so exclusively (O_EXCL) and try a fresh name
// when it already exists: make_temp_sibling does both.
fs::path temp_sibling(const fs::path& target);

// Makes something of this call's own at a fresh temp_sibling of `target`:
// `make` creates it exclusively at the name it is handed and answers 0, or
// the errno of its failure. A name that is taken (EEXIST) is someone else's,
// and another is tried, 16 in all. The name made, or the error of the last
// try.
CoreResult<fs::path> make_temp_sibling(const fs::path& target, const std::function<int(const fs::path& name)>& make);

}  // namespace velmont_core::file_io
