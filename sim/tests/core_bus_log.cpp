// SPDX-License-Identifier: MIT
// The bus log: every access in program order with block, word, direction, value and time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

// Checks the bus log that soc() shares between tests, filled in two ways: by loads and stores on
// mapped register pages, and by direct pushes. Each test starts from a reset Soc with a RAM device
// on bsc0 and an empty log, so that entry indexes and times can be given exactly. The device is a
// member of the fixture while the Soc outlives it, so it is detached before it is destroyed.
class BusLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        soc().reset();
        soc().set_device(Block::bsc0, &ram_);
        soc().bus_log().clear();
    }
    void TearDown() override { soc().set_device(Block::bsc0, nullptr); }
    testing::RamDevice ram_;
};

TEST_F(BusLogTest, EntriesAreInProgramOrderWithTimes) {
    testing::MappedBlock gpio(Block::gpio);
    testing::MappedBlock bsc0(Block::bsc0);
    bsc0.regs()[1] = 0x11;
    (void)gpio.regs()[13];  // GPLEV0
    (void)bsc0.regs()[1];
    std::vector<BusAccess> all = soc().bus_log().entries();
    ASSERT_EQ(all.size(), 3u);
    // An entry carries the time after its own cost is added: the first store is logged at 25, not
    // at 0.
    EXPECT_EQ(all[0], (BusAccess{Block::bsc0, 1, Dir::write, 0x11, 25}));
    EXPECT_EQ(all[1].block, Block::gpio);
    EXPECT_EQ(all[1].word, 13u);
    EXPECT_EQ(all[1].dir, Dir::read);
    EXPECT_EQ(all[1].time, 125u);  // a store costs 25 ns, a load 100 ns
    EXPECT_EQ(all[2], (BusAccess{Block::bsc0, 1, Dir::read, 0x11, 225}));
    EXPECT_EQ(soc().bus_log().accesses(Block::bsc0),
              (std::vector<Access>{{Block::bsc0, 1, Dir::write, 0x11}, {Block::bsc0, 1, Dir::read, 0x11}}));
    EXPECT_EQ(soc().bus_log().entries(Block::st).size(), 0u);
}

TEST_F(BusLogTest, ClearEmptiesTheLog) {
    testing::MappedBlock b(Block::bsc0);
    b.regs()[0] = 1;
    EXPECT_EQ(soc().bus_log().total(), 1u);
    soc().bus_log().clear();
    EXPECT_EQ(soc().bus_log().size(), 0u);
    EXPECT_TRUE(soc().bus_log().entries().empty());
}

TEST_F(BusLogTest, PrintShowsOneLinePerAccessWithRegisterNames) {
    testing::MappedBlock gpio(Block::gpio);
    // Word 7 is byte offset 7 * 4 = 0x1c in the printed line.
    gpio.regs()[7] = 0x00020000;
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    soc().bus_log().print(fileno(f));
    // print() wrote through the descriptor, which shares its file offset with the stream, so the
    // reading has to start over from the beginning.
    std::rewind(f);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_EQ(std::string(line), format_access(soc().bus_log().entries()[0]) + "\n");
    EXPECT_EQ(std::string(line), "          25 ns  gpio +0x01c GPSET0     W 0x00020000\n");
}

TEST_F(BusLogTest, RingKeepsTheNewestAndCountsTheDropped) {
    BusLog& log = soc().bus_log();
    // The value is the push's index, so an entry shows its age: the five dropped are 0 to 4.
    for (std::size_t i = 0; i < BusLog::kCapacity + 5; ++i) {
        log.push(Block::st, 1, Dir::read, static_cast<std::uint32_t>(i), i);
    }
    EXPECT_EQ(log.size(), BusLog::kCapacity);
    EXPECT_EQ(log.dropped(), 5u);
    EXPECT_EQ(log.total(), BusLog::kCapacity + 5);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    log.print(fileno(f), 1);
    std::rewind(f);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    // The newest value is kCapacity + 4, so this text also pins the capacity at 0x400000 entries.
    EXPECT_NE(std::string(line).find(" R 0x00400004"), std::string::npos) << line;
    log.clear();
}

}  // namespace
}  // namespace sorvel_sim
