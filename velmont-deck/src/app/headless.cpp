#include "app/headless.hpp"

#include <signal.h>

#include <cstdio>

#include "cli/cli.hpp"

namespace velmont_deck::headless {

int run(const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);
    ::flockfile(stdout);
    int code = velmont_core::cli::run_with(args, [] { return velmont_core::cli::CliContext::from_env(); }, stdout);
    // The document is only written once the buffer reaches the output: one
    // that cannot be written is a failure whatever the answer was.
    if (std::fflush(stdout) != 0) code = 1;
    ::funlockfile(stdout);
    return code;
}

}  // namespace velmont_deck::headless
