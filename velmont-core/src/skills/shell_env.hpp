#pragma once
// The PATH of the user's login shell, for every external program the
// program starts. An application started from a desktop launcher has a bare
// PATH; the tools the user installed (npx through nvm, probed CLIs) are on
// the one their shell start-up files build. The shells are asked once per
// process; the answer, found or not, is kept until the process ends.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"

namespace velmont_core::shell_env {

// Printed by the probe before and after the value of $PATH, so that what
// the start-up files print around it is ignored.
inline constexpr std::string_view marker = "__VELMONT_DECK_PATH__";

// How long one shell may take to answer before it is killed.
inline constexpr std::chrono::milliseconds probe_time_limit{5000};

// printf '<marker>%s<marker>' "$PATH"
std::string probe_script();

// $SHELL (when set and not empty), then /bin/zsh, /bin/bash and /bin/sh,
// each once.
std::vector<std::string> candidate_shells(const char* shell_variable);

// The trimmed text between the first two markers; none when a marker is
// missing or the text is blank.
std::optional<std::string> extract_marked_path(std::string_view output);

// Asks each shell in turn (`-ilc` with the probe script, standard error
// discarded) and returns the first PATH one gives. A shell that is missing,
// cannot start, or does not answer within the time limit is passed over.
std::optional<std::string> probe_login_path(const std::vector<std::string>& shells,
                                            std::chrono::milliseconds time_limit = probe_time_limit);

// The probe over the candidates of the current $SHELL.
std::optional<std::string> resolve_login_path();

// The cached login PATH: the first call resolves it on the calling thread
// (others wait for it), later calls only read it.
const std::optional<std::string>& login_path();

// A command for the program whose PATH is the login PATH when one was
// found, and the program's own otherwise; a bare program name is looked up
// on that PATH. Nothing else is set.
child_process::Command command_with_login_path(std::string program);

}  // namespace velmont_core::shell_env
