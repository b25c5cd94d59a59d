// SPDX-License-Identifier: MIT
// The preload follows the program into every process it starts: exec and posix_spawn are
// interposed so that the new program's environment carries LD_PRELOAD with this library and the
// runner's options, whatever environment the caller passes (env -i, a cleared environ, a shim).
// A program the preload cannot follow (static, or not x86-64) is refused: the exec fails with
// EACCES after one line on stderr, so it never runs against the machine's real /dev/mem.
#pragma once

namespace sorvel_sim {

/// Sets what every exec passes on: this library's path and the options variable's value.
/// Called once by the preload's constructor, before the program runs.
void set_exec_environment(const char* preload_path, const char* options_value);

}  // namespace sorvel_sim
