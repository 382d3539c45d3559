#pragma once
// A command line run to its end, for black-box tests of the executable.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace vdeck_test {

struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit
    std::string out;
};

// Through the shell, with its standard output (and whatever the command
// sends there) collected.
inline Ran run_command(const std::string& command) {
    Ran r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace vdeck_test
