#pragma once
// Reading files whole and the one atomic writer every file the program
// writes goes through.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmont_core::file_io {

namespace fs = std::filesystem;

CoreResult<std::string> read_bytes(const fs::path& p);

// The whole file as text; bytes that are not UTF-8 fail with the I/O error
// "stream did not contain valid UTF-8".
CoreResult<std::string> read_text(const fs::path& p);

struct WriteOptions {
    // Sibling that receives the bytes before the rename; empty means the
    // target's name with ".tmp" appended.
    fs::path temp;
    // Mode of a newly created file; a replaced file keeps its own mode.
    mode_t new_file_mode = 0644;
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
};

enum class WriteOutcome { Written, Unchanged };

// Writes the temporary, flushes it to disk, renames it over the target. On
// failure the temporary is removed and the target is left as it was.
CoreResult<WriteOutcome> write_atomic(const fs::path& target, std::string_view bytes, const WriteOptions& opts = {});

// Shorthand for the program's own state files (0600 in a 0700 folder).
CoreResult<WriteOutcome> write_state_file(const fs::path& target, std::string_view bytes, const fs::path& temp = {});

}  // namespace velmont_core::file_io
