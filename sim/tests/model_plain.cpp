// SPDX-License-Identifier: MIT
// PlainRegisters: a block of storage registers (BSC0).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sorvel_sim/models/plain.hpp"

namespace sorvel_sim {
namespace {

// ---- plain registers (BSC0) -----------------------------------------------------------------

TEST(PlainRegistersTest, Bsc0HasEightStorageRegisters) {
    PlainRegisters bsc0;
    EXPECT_STREQ(bsc0.name(), "bsc0");
    EXPECT_TRUE(bsc0.has_register(7));
    EXPECT_FALSE(bsc0.has_register(8));
    EXPECT_STREQ(bsc0.register_name(5), "DIV");
    EXPECT_EQ(bsc0.read(5, 0), 0x5DCu);
    bsc0.write(2, 0xDEADBEEF, 0);
    EXPECT_EQ(bsc0.read(2, 0), 0xDEADBEEFu);
    // The two reads and the write count; the name and has_register() queries do not.
    EXPECT_EQ(bsc0.accesses(), 3u);
    bsc0.reset();
    // value() looks at the register without counting as an access, so the counter checked next is
    // still 0 after the reset.
    EXPECT_EQ(bsc0.value(2), 0u);
    EXPECT_EQ(bsc0.accesses(), 0u);
}

}  // namespace
}  // namespace sorvel_sim
