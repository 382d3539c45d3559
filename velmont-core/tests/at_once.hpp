#pragma once
// Processes that start one piece of work at the same moment, as the app and
// a second program acting on one home do.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace vdeck_test {

// Runs `work(i)` for each i below `count`, each in a child process of its
// own, all held at a gate until the last is made; whether every child's
// work answered true.
inline bool in_processes_at_once(int count, const std::function<bool(int)>& work) {
    int gate[2];
    if (::pipe(gate) != 0) return false;
    std::vector<pid_t> children;
    bool all = true;
    for (int i = 0; i < count && all; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)!::read(gate[0], &c, 1);  // all start when the gate closes
            ::_exit(work(i) ? 0 : 1);
        }
        if (pid > 0) children.push_back(pid);
        else all = false;
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        const bool done = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        all = done && all;
    }
    return all;
}

}  // namespace vdeck_test
