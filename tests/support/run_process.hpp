// SPDX-License-Identifier: MIT
// Running a program as a user runs it, for the process tests: fork, exec, wait, with its standard
// output and error caught. Header-only and free of the simulator's code, so the library's tests
// that start the runner include it as well as the simulator's own.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sorvel_sim::testing {

/// How a process ended, and what it wrote.
struct Outcome {
    int status = -1;  ///< the exit status, or -N when signal N ended it
    std::string out;
    std::string err;
};

/// All of `fd`'s file from its start.
inline std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n = 0;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

/// Runs `argv` (argv[0] the program's path, not looked up on PATH) and waits for it. With
/// `as_uid` >= 0 the child first drops to that user and group (status 125 if it cannot); a
/// program that cannot be started gives status 126.
inline Outcome run_process(std::vector<std::string> argv, int as_uid = -1) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome r;
    if (out == nullptr || err == nullptr) {
        if (out != nullptr) std::fclose(out);
        if (err != nullptr) std::fclose(err);
        r.err = "run_process: no temporary file";
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (as_uid >= 0) {
            const auto id = static_cast<uid_t>(as_uid);
            if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
                _exit(125);
            }
        }
        std::vector<char*> a;
        for (std::string& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(126);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    r.out = slurp(fileno(out));
    r.err = slurp(fileno(err));
    std::fclose(out);
    std::fclose(err);
    return r;
}

}  // namespace sorvel_sim::testing
