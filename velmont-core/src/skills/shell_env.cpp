/*
 * Finds the PATH that the user's login shell builds and gives it to commands started from here.
 * Candidate shells are tried in order; each runs a printf that frames $PATH with markers, and the
 * text between the markers is cut from its output. The first usable answer ends the search. The
 * outcome, even an empty one, stays in a function-local static, so no shell is asked again.
 */
#include "skills/shell_env.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/text_trim.hpp"
#include "base/utf8.hpp"

namespace velmont_core::shell_env {

// $PATH is an argument of printf and not part of its format, so a percent sign in it prints
// unchanged; the double quotes keep a value with spaces in one piece.
std::string probe_script() { return "printf '" + std::string(marker) + "%s" + std::string(marker) + "' \"$PATH\""; }

std::vector<std::string> candidate_shells(const char* shell_variable) {
    std::vector<std::string> out;
    // The null test must come first: getenv gives null for an unset variable. With "/bin/bash" the
    // list becomes /bin/bash, /bin/zsh, /bin/sh.
    if (shell_variable && *shell_variable && utf8::is_valid(shell_variable)) out.emplace_back(shell_variable);
    for (const char* fallback : {"/bin/zsh", "/bin/bash", "/bin/sh"})
        if (std::find(out.begin(), out.end(), fallback) == out.end()) out.emplace_back(fallback);
    return out;
}

std::optional<std::string> extract_marked_path(std::string_view output) {
    std::size_t first = output.find(marker);
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t begin = first + marker.size();
    // Searching from `begin` keeps the first marker from being found a second time.
    std::size_t second = output.find(marker, begin);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view value = text_trim::trim(output.substr(begin, second - begin));
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> probe_login_path(const std::vector<std::string>& shells,
                                            std::chrono::milliseconds time_limit) {
    const std::string script = probe_script();
    // The limit applies to each shell, not to the loop: four candidates at the default 5 s can
    // hold the first caller for about 20 s.
    for (const std::string& shell : shells) {
        struct stat st {};
        if (::stat(shell.c_str(), &st) != 0) continue;
        child_process::Command probe(shell);
        probe.arg("-ilc").arg(script);
        probe.stdin_to(child_process::Stdio::Null)
            .stdout_to(child_process::Stdio::Pipe)
            .stderr_to(child_process::Stdio::Null);
        auto ran = child_process::run(probe, time_limit);
        if (!ran || !*ran) continue;
        // Whatever the exit status: a start-up file that fails late does
        // not make the PATH it printed wrong.
        if (auto path = extract_marked_path(utf8::lossy((*ran)->out))) return path;
    }
    return std::nullopt;
}

std::optional<std::string> resolve_login_path() { return probe_login_path(candidate_shells(std::getenv("SHELL"))); }

const std::optional<std::string>& login_path() {
    // A function-local static is initialised once, and concurrent first
    // callers wait for it.
    static const std::optional<std::string> cached = resolve_login_path();
    return cached;
}

child_process::Command command_with_login_path(std::string program) {
    child_process::Command command(std::move(program));
    if (const auto& path = login_path()) command.env("PATH", *path);
    return command;
}

}  // namespace velmont_core::shell_env
