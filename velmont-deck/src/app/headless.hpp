#pragma once
// The headless run of the executable: `vdeck ...` answered with one JSON
// line on standard output and an exit code. It loads no GUI library and
// starts no runtime, window or thread of its own.

#include <string>
#include <vector>

namespace velmont_deck::headless {

// Runs the command line on the arguments (those after the mode choice) and
// returns the exit code; a write or flush of standard output that fails
// makes it 1 whatever the answer, and a closed output ends with 1 instead
// of a SIGPIPE.
int run(const std::vector<std::string>& args);

}  // namespace velmont_deck::headless
