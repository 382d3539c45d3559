#pragma once
// Reading a text file line by line through a fixed buffer, so that a file
// of any size costs memory for its longest line only. For the logs other
// programs keep appending to, such as the tools' session transcripts.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace velmont_core::line_reader {

namespace fs = std::filesystem;

// Hands each line of the regular file at `p` (links followed) to `on_line`
// in file order, without its "\n", until `on_line` returns false; a last
// line without one counts too, an empty file has none. Fails with the system's error when the file cannot
// be opened or read, when it is not a regular file (a folder, a pipe, a
// device: nothing is read from it), and with the I/O error "stream did not
// contain valid UTF-8" at the first line that is not UTF-8. Lines handed
// over before a failure stay handed over; the caller drops what it built.
CoreResult<void> for_each_line(const fs::path& p, const std::function<bool(std::string_view line)>& on_line);

}  // namespace velmont_core::line_reader
