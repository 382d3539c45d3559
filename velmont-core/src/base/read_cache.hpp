#pragma once
// Whole-file reads that a projection round repeats: the same rule files go
// into every tool's rules block, and the same skill files are hashed for
// every check of a managed copy, each file of a copied folder among them. Each call still looks at the file (one
// stat); its bytes are taken from memory only while its device, inode,
// size, mode and modification and change times are what they were when it
// was read, and only when that read came well after the file last changed,
// so that a write in the same clock tick as the read cannot go unseen. A
// change time cannot be set back by anyone but the clock, so a changed
// file always reads anew.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace velmont_core::read_cache {

namespace fs = std::filesystem;

// file_io::read_bytes, with the same results and errors.
CoreResult<std::string> read_bytes(const fs::path& p);

// file_io::read_text, with the same results and errors.
CoreResult<std::string> read_text(const fs::path& p);

// The lower-case hexadecimal SHA-256 of the file's bytes (a link is
// followed), by the same rule: from memory only while the file's status is
// what it was at a hash that came well after its last change. Any size of
// file: only the hash is kept. Errors as read_bytes gives them.
CoreResult<std::string> sha256_hex(const fs::path& p);

// read_bytes without a copy: while the file is unchanged and kept, every
// call hands out the same object, so a caller may keep what it made of the
// bytes along with them and know it is still what the file holds as long
// as the next call hands out the object it kept. A file that is not kept
// (large, just changed) gives a new object every time.
CoreResult<std::shared_ptr<const std::string>> read_shared(const fs::path& p);

// How many times a call here was asked for a file's bytes or hash in this
// process, from memory or not: what a round that should need no file's
// content is checked by.
uint64_t files_asked();

}  // namespace velmont_core::read_cache
