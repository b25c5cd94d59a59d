// SPDX-License-Identifier: MIT
// Whether a file to be executed can carry the simulator's preload: a statically linked program
// has no dynamic loader, so LD_PRELOAD never reaches it and its /dev/mem would be the machine's.
// Used by the runner for PROGRAM and by the preload for every exec of a simulated process. The
// checks allocate nothing (they may run in a vfork child).
#pragma once

#include <cstddef>

namespace sorvel_sim {

/// Why `path` cannot run simulated, or nullptr if it can: an ELF executable without a program
/// interpreter (static, or static-pie; the dynamic loader itself, "ld.so PROG", is not one) or of
/// another class or machine; a set-user-ID, set-group-ID or file-capability program (it would run
/// without its privileges); or a "#!" script whose interpreter, followed as deep as the kernel
/// follows them, is one. Files that cannot be read are not judged (the exec reports them).
const char* unsimulatable_reason(const char* path) noexcept;

/// Whether linking the sorvel_sim library into the program would simulate it (a static or
/// foreign program), for a reason unsimulatable_reason() gave.
bool linking_helps(const char* why) noexcept;

/// The file execveat(dirfd, path, ..., flags) runs, named so that open() finds it: `path` if it is
/// absolute or relative to the working directory, else under dirfd's /proc/self/fd name (the
/// name alone with AT_EMPTY_PATH and an empty path). False if it does not fit or names nothing.
bool exec_target(int dirfd, const char* path, int flags, char* out, std::size_t size) noexcept;

/// Resolves a command name as execvp() does (a name with a '/' is taken as it is; otherwise the
/// first executable file in PATH, or in "/bin:/usr/bin" without PATH) into `out`. False if none.
bool resolve_command(const char* file, char* out, std::size_t size) noexcept;

}  // namespace sorvel_sim
