// SPDX-License-Identifier: MIT
// Whether a file to be executed can carry the simulator's preload: a statically linked program
// has no dynamic loader, so LD_PRELOAD never reaches it and its /dev/mem would be the machine's.
// Used by the runner for PROGRAM and by the preload for every exec of a simulated process. The
// checks allocate nothing (they may run in a vfork child).
#pragma once

#include <cstddef>

namespace sorvel_sim {

/// Why the preload could not follow into `path`, or nullptr if it can: an ELF executable without
/// a program interpreter (static, or static-pie) or of another class or machine, or a "#!" script
/// whose interpreter is one. Files that cannot be read are not judged (the exec reports them).
const char* unsimulatable_reason(const char* path) noexcept;

/// Resolves a command name as execvp() does (a name with a '/' is taken as it is; otherwise the
/// first executable file in PATH, or in "/bin:/usr/bin" without PATH) into `out`. False if none.
bool resolve_command(const char* file, char* out, std::size_t size) noexcept;

}  // namespace sorvel_sim
