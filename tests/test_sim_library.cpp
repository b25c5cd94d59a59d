// SPDX-License-Identifier: MIT
// The library itself (unchanged, static or shared) against the simulated SoC, in-process: the
// worked example of the test API and the fault injection around sorvel_init.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

// Runs the library in the test process against the simulated SoC and checks both sides of each
// call: what the library returns or prints, and what soc() recorded as mappings, descriptors,
// register accesses and sleeps. The SoC is one object shared by the tests, so the fixture resets
// it before and after each of them. Faults and device tree changes must be set before the init
// call they are meant to affect. A log is cleared just before the operation whose entries are
// compared, since earlier calls leave theirs in it.
class Library : public ::testing::Test {
  protected:
    void SetUp() override { soc().reset(); }
    void TearDown() override {
        sorvel_close();
        soc().reset();
    }
};

// Returns the address of the library's pointer, not its value, because init and close change the
// pointers while the table is built only once. The entries must stay in the order of Block's
// enumerators, which index the table unchecked.
volatile std::uint32_t* const* pointer_of(Block b) {
    static volatile std::uint32_t* const* const table[] = {&sorvel_gpio, &sorvel_pwm,  &sorvel_clk,
                                                           &sorvel_pads, &sorvel_spi0, &sorvel_bsc0,
                                                           &sorvel_bsc1, &sorvel_st};
    return table[static_cast<std::size_t>(b)];
}

TEST_F(Library, InitMapsEveryBlockAndCloseReleasesThem) {
    ASSERT_EQ(sorvel_init(), 1);
    // A mapping outlives the descriptor it was made from, so the blocks counted below stay mapped
    // with nothing open.
    EXPECT_EQ(soc().open_descriptors(), 0) << "the descriptor is closed before sorvel_init returns";
    for (Block b : kAllBlocks) {
        EXPECT_EQ(soc().mappings(b), 1) << block_name(b);
        EXPECT_NE(*pointer_of(b), MAP_FAILED) << block_name(b);
    }
    EXPECT_EQ(sorvel_close(), 1);
    for (Block b : kAllBlocks) EXPECT_EQ(soc().mappings(b), 0) << block_name(b);
    EXPECT_TRUE(soc().bus_log().entries().empty()) << "init and close touch no register";
}

TEST_F(Library, SetDrivesThePinAndTheBusShowsTheDoubledWrite) {
    ASSERT_EQ(sorvel_init(), 1);
    sorvel_gpio_fsel(17, SORVEL_GPIO_FSEL_OUTP);
    // Drops the accesses of the function select, so that the comparison below sees the set alone.
    soc().bus_log().clear();
    sorvel_gpio_set(17);
    EXPECT_TRUE(soc().gpio().level(17));
    // Whole-vector equality also rules out a read or a third write.
    EXPECT_EQ(soc().bus_log().accesses(), (std::vector<Access>{{Block::gpio, 7, Dir::write, 1u << 17},
                                                               {Block::gpio, 7, Dir::write, 1u << 17}}));
    sorvel_gpio_clr(17);
    EXPECT_FALSE(soc().gpio().level(17));
}

TEST_F(Library, InputLevelComesFromTheModel) {
    ASSERT_EQ(sorvel_init(), 1);
    sorvel_gpio_fsel(4, SORVEL_GPIO_FSEL_INPT);
    soc().gpio().set_input(4, true);
    EXPECT_EQ(sorvel_gpio_lev(4), 1);
    soc().gpio().set_input(4, false);
    EXPECT_EQ(sorvel_gpio_lev(4), 0);
}

struct DelayCase {
    std::uint64_t micros;
    bool sleeps;
    long sleep_ns;
};

TEST_F(Library, DelayMicrosecondsSleepsAllButTheLast200us) {
    // 450 us is the longest case without a sleep. From 451 us on the sleep is the delay less 200
    // us: (451 - 200) * 1000 = 251000 ns, and (10000 - 200) * 1000 = 9800000 ns.
    const DelayCase cases[] = {{0, false, 0}, {450, false, 0}, {451, true, 251000}, {10000, true, 9800000}};
    ASSERT_EQ(sorvel_init(), 1);
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.micros);
        soc().sleep_log().clear();
        Time start = now();
        sorvel_delayMicroseconds(c.micros);
        std::vector<SleepRecord> sleeps = soc().sleep_log().entries();
        // Must be an ASSERT: sleeps[0] below needs an entry.
        ASSERT_EQ(sleeps.size(), c.sleeps ? 1u : 0u);
        if (c.sleeps) {
            EXPECT_EQ(sleeps[0].request.tv_sec, 0);
            EXPECT_EQ(sleeps[0].request.tv_nsec, c.sleep_ns);
        }
        // The sleep alone is 200 us too short, so this holds only if the library also waits out
        // the rest.
        EXPECT_GE(now() - start, c.micros * kMicrosecond);
    }
}

TEST_F(Library, OpenFailureIsReportedByInit) {
    soc().fail_open(EACCES);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sorvel_init(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "sorvel_init: Unable to open /dev/mem: Permission denied\n");
    for (Block b : kAllBlocks) EXPECT_EQ(soc().mappings(b), 0);
}

TEST_F(Library, MmapFailureOfOneBlockUnwindsTheOthers) {
    // The other blocks must be given back too, and their pointers must hold MAP_FAILED, not null,
    // as the mark of an unmapped block.
    soc().fail_mmap(Block::spi0, ENOMEM);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sorvel_init(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "sorvel_init: spi0 mmap failed: Cannot allocate memory\n");
    for (Block b : kAllBlocks) {
        EXPECT_EQ(soc().mappings(b), 0) << block_name(b);
        EXPECT_EQ(*pointer_of(b), MAP_FAILED) << block_name(b);
    }
    EXPECT_EQ(soc().open_descriptors(), 0);
}

// The device tree of a board the library does not know (peripherals at 0x40000000, RAM at
// 0x20000000): sorvel_init opens no /dev/mem, maps no block, and a device operation after it never
// reaches a register.
TEST_F(Library, UnknownBoardIsRefusedBeforeDevMemIsOpened) {
    // The three cells are bus address, physical address and size.
    soc().set_soc_ranges(soc_ranges_cells({0x7E000000, 0x40000000, 0x01000000}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sorvel_init(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    EXPECT_EQ(err.rfind("sorvel_init: ", 0), 0u) << err;
    EXPECT_NE(err.find("0x40000000"), std::string::npos) << err;
    EXPECT_EQ(soc().open_descriptors(), 0);
    for (Block b : kAllBlocks) {
        EXPECT_EQ(soc().mappings(b), 0) << block_name(b);
        EXPECT_EQ(*pointer_of(b), MAP_FAILED) << block_name(b);
    }
    EXPECT_TRUE(soc().bus_log().entries().empty());
}

// The GPIO-only init against the simulated board: /dev/gpiomem where it is served, else /dev/mem.
// Only the GPIO block is mapped; the other blocks' operations reach no register, and the timer
// runs on the host's clock.
TEST_F(Library, GpioOnlyInitMapsGpioAloneAndTheOtherBlocksStayUntouched) {
    ASSERT_EQ(sorvel_init_gpio(), 1);
    EXPECT_EQ(soc().open_descriptors(), 0);
    EXPECT_NE(sorvel_gpio, MAP_FAILED);
    for (Block b : kAllBlocks) {
        if (b != Block::gpio) {
            EXPECT_EQ(soc().mappings(b), 0) << block_name(b);
            EXPECT_EQ(*pointer_of(b), MAP_FAILED) << block_name(b);
        }
    }
    sorvel_gpio_fsel(17, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_set(17);
    EXPECT_TRUE(soc().gpio().level(17));
    soc().gpio().set_input(4, true);
    EXPECT_EQ(sorvel_gpio_lev(4), 1);

    // The GPIO calls above did reach registers; without this the empty-log check further down
    // would fail.
    soc().bus_log().clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sorvel_spi_begin(), 0);
    EXPECT_EQ(sorvel_i2c_begin(), 0);
    EXPECT_EQ(sorvel_i2c_write("ab", 2), SORVEL_I2C_REASON_ERROR_DATA);
    EXPECT_EQ(sorvel_spi_transfer(0x55), 0);
    sorvel_pwm_set_range(0, 100);
    sorvel_gpio_set_pad(0, SORVEL_PAD_DRIVE_2MA);
    EXPECT_EQ(sorvel_gpio_pad(0), 0u);
    (void)::testing::internal::GetCapturedStderr();
    soc().sleep_log().clear();
    sorvel_delayMicroseconds(100);  // no system timer: the whole delay is one sleep
    const std::vector<SleepRecord> sleeps = soc().sleep_log().entries();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0].request.tv_sec, 0);
    // 100 us is 100000 ns. After a full init a delay this short would not sleep at all.
    EXPECT_EQ(sleeps[0].request.tv_nsec, 100000);
    EXPECT_TRUE(soc().bus_log().entries().empty()) << "no register of another block, no system timer";
    // Passes while pin 17 is still high from the set above.
    EXPECT_FALSE(soc().gpio().level(17) == false) << "GPIO 17 untouched by the refused begins";

    EXPECT_EQ(sorvel_close(), 1);
    EXPECT_EQ(soc().mappings(Block::gpio), 0);
}

}  // namespace
}  // namespace sorvel_sim
