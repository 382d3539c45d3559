#pragma once
// The program entry's choice between the headless command line and the
// desktop application, made from the process arguments alone.

#include <optional>
#include <string>
#include <vector>

namespace velmont_deck::headless {

// The process arguments as texts, each invalid UTF-8 sequence replaced by
// U+FFFD; the executable's name or path as invoked first.
std::vector<std::string> process_arguments(int argc, char** argv);

// The arguments for the headless command line, or none for the desktop:
// everything after the first argument when its file name is exactly "vdeck"
// or "vdeck.exe" (the ~/.velmont-deck/bin/vdeck link); else everything after
// the second when that one is exactly "vdeck"; else none. A first argument
// without a file name (empty, "/", ending in "..") gives none.
std::optional<std::vector<std::string>> vdeck_args(const std::vector<std::string>& args);

}  // namespace velmont_deck::headless
