// SPDX-License-Identifier: MIT
// Every pin value 0-255 through every GPIO and pull operation, and every pad group 0-255 through
// both pad operations, against the simulated SoC: each access lands in its block at the word
// that the register formulas give, and the simulator meets no register that it does not have
// (it would stop the process with a fault report naming the register).

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"

namespace {

using sorvel_sim::Access;
using sorvel_sim::Block;
using sorvel_sim::Dir;
using sorvel_sim::soc;

// An access without its value where the value is not fixed by the operation (register reads).
struct Expected {
    // Together with word this names a register: word counts 32-bit registers from the block's
    // start, so GPIO word 7 is byte offset 0x1C.
    Block block;
    std::uint32_t word;
    Dir dir;
    // When false, the sweep skips the comparison of value, and the 0 stored there is only a
    // filler, not an expectation.
    bool check_value;
    std::uint32_t value;
};

// The mask of a pin within its bank's register: pin 40 gives 1 << 8, and pin 255 gives bit 31.
std::uint32_t bit(std::uint8_t pin) { return 1u << (pin % 32); }
// Not limited to the banks that have pins: the result runs from 0 to 7, so pin 255 turns "set"
// into word 7 + 7 = 14.
std::uint32_t bank(std::uint8_t pin) { return pin / 32u; }

// One library read shows up on the bus as two identical accesses, hence the two equal entries.
// Their value depends on the register's state and stays unchecked.
std::vector<Expected> reads(Block b, std::uint32_t word) {
    return {{b, word, Dir::read, false, 0}, {b, word, Dir::read, false, 0}};
}
// Writes are doubled on the bus as well, and here both copies must carry exactly this value.
std::vector<Expected> writes(Block b, std::uint32_t word, std::uint32_t value) {
    return {{b, word, Dir::write, true, value}, {b, word, Dir::write, true, value}};
}
// Joins access lists in bus order. The left list is taken by value, so the append changes only
// this function's own copy.
std::vector<Expected> operator+(std::vector<Expected> a, const std::vector<Expected>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<Expected> gr(std::uint32_t word) { return reads(Block::gpio, word); }
std::vector<Expected> gw(std::uint32_t word, std::uint32_t value) { return writes(Block::gpio, word, value); }

// A read-modify-write of a detect-enable register; the written value depends on what was read.
std::vector<Expected> rmw(std::uint32_t word) {
    // Four entries in all: the read pair, then the write pair. That shape is also what makes the
    // sweep compare the copies within each pair.
    return gr(word) + std::vector<Expected>{{Block::gpio, word, Dir::write, false, 0},
                                            {Block::gpio, word, Dir::write, false, 0}};
}

// The two members op and expected are plain function pointers, so the lambdas in the table must
// not capture anything.
struct SweepCase {
    // Also becomes the suffix of the generated test name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    void (*op)(std::uint8_t);                         // called with every value 0-255
    std::vector<Expected> (*expected)(std::uint8_t);  // its accesses, timer accesses left out
    bool waits;                                       // makes timer waits between its GPIO accesses
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failing parameter would be shown as raw bytes.
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class Sweep : public ::testing::TestWithParam<SweepCase> {
  protected:
    // The reset comes first so that registers changed by an earlier case do not carry over. A
    // failed init is fatal here, and GoogleTest then skips the test body but still runs TearDown.
    void SetUp() override {
        soc().reset();
        ASSERT_EQ(sorvel_init(), 1);
    }
    void TearDown() override {
        sorvel_close();
        soc().reset();
    }
};

TEST_P(Sweep, EveryValueLandsOnItsFormulasWord) {
    const SweepCase& c = GetParam();
    // The counter is wider than the pin type on purpose: a uint8_t would wrap from 255 to 0 and
    // the loop would never end.
    for (unsigned v = 0; v < 256; ++v) {
        const auto value = static_cast<std::uint8_t>(v);
        // Only the log is cleared between values. Register contents build up over the 256 calls,
        // which is why what a read-modify-write reads and writes is not predicted.
        soc().bus_log().clear();
        c.op(value);
        std::vector<Access> got;
        for (const Access& a : soc().bus_log().accesses()) {
            ASSERT_LT(a.word, sorvel_sim::kBlockWords);
            // Timer reads are checked here and then dropped, because their number depends on how
            // long a wait polls. Words 1 and 2 are the low and high halves of the counter.
            if (a.block == Block::st) {
                EXPECT_TRUE(c.waits) << c.name << "(" << v << ") read the timer";
                EXPECT_TRUE(a.dir == Dir::read && (a.word == 1 || a.word == 2)) << a;
                continue;
            }
            got.push_back(a);
        }
        const std::vector<Expected> want = c.expected(value);
        // Fatal on a mismatch, since the loop below indexes both lists with the same i. For a pad
        // group above 2 both must be empty.
        ASSERT_EQ(got.size(), want.size()) << c.name << "(" << v << ")";
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].block, want[i].block) << c.name << "(" << v << ") access " << i;
            EXPECT_EQ(got[i].word, want[i].word) << c.name << "(" << v << ") access " << i;
            EXPECT_EQ(got[i].dir, want[i].dir) << c.name << "(" << v << ") access " << i;
            if (want[i].check_value) {
                EXPECT_EQ(got[i].value, want[i].value) << c.name << "(" << v << ") access " << i;
            }
        }
        // Read-modify-writes write back what they read outside the pin's bits.
        if (got.size() == 4 && got[0].dir == Dir::read && got[2].dir == Dir::write) {
            // Of the table's cases, fsel and the detect enables have this shape; setPud has eight
            // accesses and starts with a write. The two reads must agree with each other, and so
            // must the two writes.
            EXPECT_EQ(got[0].value, got[1].value);
            EXPECT_EQ(got[2].value, got[3].value);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllValues, Sweep,
    ::testing::Values(
        SweepCase{"fsel", [](std::uint8_t p) { sorvel_gpio_fsel(p, p % 8); },
                  [](std::uint8_t p) {
                      // Ten pins share a function-select register, so pin 57 lands on word 5 and
                      // pin 255 on word 25.
                      return gr(p / 10u) +
                             std::vector<Expected>{{Block::gpio, p / 10u, Dir::write, false, 0},
                                                   {Block::gpio, p / 10u, Dir::write, false, 0}};
                  },
                  false},
        SweepCase{"set", [](std::uint8_t p) { sorvel_gpio_set(p); },
                  [](std::uint8_t p) { return gw(7 + bank(p), bit(p)); }, false},
        SweepCase{"clr", [](std::uint8_t p) { sorvel_gpio_clr(p); },
                  [](std::uint8_t p) { return gw(10 + bank(p), bit(p)); }, false},
        SweepCase{"writeOn", [](std::uint8_t p) { sorvel_gpio_write(p, 1); },
                  [](std::uint8_t p) { return gw(7 + bank(p), bit(p)); }, false},
        SweepCase{"writeOff", [](std::uint8_t p) { sorvel_gpio_write(p, 0); },
                  [](std::uint8_t p) { return gw(10 + bank(p), bit(p)); }, false},
        SweepCase{"lev", [](std::uint8_t p) { (void)sorvel_gpio_lev(p); },
                  [](std::uint8_t p) { return gr(13 + bank(p)); }, false},
        SweepCase{"eds", [](std::uint8_t p) { (void)sorvel_gpio_eds(p); },
                  [](std::uint8_t p) { return gr(16 + bank(p)); }, false},
        SweepCase{"setEds", [](std::uint8_t p) { sorvel_gpio_set_eds(p); },
                  [](std::uint8_t p) { return gw(16 + bank(p), bit(p)); }, false},
        SweepCase{"ren", sorvel_gpio_ren, [](std::uint8_t p) { return rmw(19 + bank(p)); }, false},
        SweepCase{"clrRen", sorvel_gpio_clr_ren, [](std::uint8_t p) { return rmw(19 + bank(p)); }, false},
        SweepCase{"fen", sorvel_gpio_fen, [](std::uint8_t p) { return rmw(22 + bank(p)); }, false},
        SweepCase{"clrFen", sorvel_gpio_clr_fen, [](std::uint8_t p) { return rmw(22 + bank(p)); }, false},
        SweepCase{"hen", sorvel_gpio_hen, [](std::uint8_t p) { return rmw(25 + bank(p)); }, false},
        SweepCase{"clrHen", sorvel_gpio_clr_hen, [](std::uint8_t p) { return rmw(25 + bank(p)); }, false},
        SweepCase{"len", sorvel_gpio_len, [](std::uint8_t p) { return rmw(28 + bank(p)); }, false},
        SweepCase{"clrLen", sorvel_gpio_clr_len, [](std::uint8_t p) { return rmw(28 + bank(p)); }, false},
        SweepCase{"aren", sorvel_gpio_aren, [](std::uint8_t p) { return rmw(31 + bank(p)); }, false},
        SweepCase{"clrAren", sorvel_gpio_clr_aren, [](std::uint8_t p) { return rmw(31 + bank(p)); }, false},
        SweepCase{"afen", sorvel_gpio_afen, [](std::uint8_t p) { return rmw(34 + bank(p)); }, false},
        SweepCase{"clrAfen", sorvel_gpio_clr_afen, [](std::uint8_t p) { return rmw(34 + bank(p)); }, false},
        SweepCase{"pud", [](std::uint8_t v) { sorvel_gpio_pud(v); }, [](std::uint8_t v) { return gw(37, v); },
                  false},
        SweepCase{"pudclkOn", [](std::uint8_t p) { sorvel_gpio_pudclk(p, 1); },
                  [](std::uint8_t p) { return gw(38 + bank(p), bit(p)); }, false},
        SweepCase{"pudclkOff", [](std::uint8_t p) { sorvel_gpio_pudclk(p, 0); },
                  [](std::uint8_t p) { return gw(38 + bank(p), 0); }, false},
        SweepCase{"setPud", [](std::uint8_t p) { sorvel_gpio_set_pud(p, p % 3); },
                  [](std::uint8_t p) {
                      // Mode, clock bit, mode 0, clock 0, each doubled, for eight accesses. Pin 40
                      // gives 40 % 3 = 1 in word 37, then 0x100 in word 39, then 0 in both. The
                      // timer waits between them have already been filtered out.
                      return gw(37, p % 3u) + gw(38 + bank(p), bit(p)) + gw(37, 0) + gw(38 + bank(p), 0);
                  },
                  true},
        // Pad groups 0-2 are the consecutive words 0x2C-0x34; any other group makes no access.
        SweepCase{
            "pad", [](std::uint8_t g) { (void)sorvel_gpio_pad(g); },
            [](std::uint8_t g) { return g < 3 ? reads(Block::pads, 11u + g) : std::vector<Expected>{}; },
            false},
        SweepCase{"setPad", [](std::uint8_t g) { sorvel_gpio_set_pad(g, g); },
                  [](std::uint8_t g) {
                      // The group number doubles as the control value, so group 2 must write
                      // 0x5A000002 to word 13. From group 3 up the empty list demands that nothing
                      // reaches the bus.
                      return g < 3 ? writes(Block::pads, 11u + g, 0x5A000000u | g) : std::vector<Expected>{};
                  },
                  false}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
