// SPDX-License-Identifier: MIT
// The debug trace as tests expect it: one line per register access, built from the register's
// physical address and the value written, both as eight upper-case hex digits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "hex.hpp"
#include "sorvel.h"

namespace sorvel_test {

inline std::string rd(std::string_view addr) { return "sorvel_peri_read  paddr " + std::string(addr) + "\n"; }
inline std::string rd_nb(std::string_view addr) {
    return "sorvel_peri_read_nb  paddr " + std::string(addr) + "\n";
}
inline std::string wr(std::string_view addr, std::string_view value) {
    return "sorvel_peri_write paddr " + std::string(addr) + ", value " + std::string(value) + "\n";
}
inline std::string wr_nb(std::string_view addr, std::string_view value) {
    return "sorvel_peri_write_nb paddr " + std::string(addr) + ", value " + std::string(value) + "\n";
}

/// Debug mode on and a debug-mode sorvel_init() for each test, so that the block pointers hold
/// the physical addresses; both undone afterwards.
class DebugTrace : public ::testing::Test {
  protected:
    void SetUp() override {
        sorvel_set_debug(1);
        ASSERT_EQ(sorvel_init(), 1);
    }
    void TearDown() override {
        sorvel_close();
        sorvel_set_debug(0);
    }
};

}  // namespace sorvel_test
