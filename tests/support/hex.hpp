// SPDX-License-Identifier: MIT
// The one hex form of the suites: eight upper-case digits, as the debug trace prints registers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sorvel_test {

/// `v` as "%08X".
inline std::string hex(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
    return buf;
}

}  // namespace sorvel_test
