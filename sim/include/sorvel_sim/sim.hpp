// SPDX-License-Identifier: MIT
// The simulated SoC: the test API.
//
// A process that links `sorvel_sim` (or runs under the `sorvel-sim` runner) gets a simulated SoC
// in place of /dev/mem: opening "/dev/mem" yields a descriptor of its own, mapping one of the eight
// peripheral blocks from it yields an inaccessible page, and every 32-bit load or store the program
// makes there traps, is decoded, and becomes one read() or write() of the block's model, logged on
// the bus with its virtual time. `soc()` is the single instance; its models' public methods are the
// back door through which a test drives pins, attaches SPI and I2C devices and injects faults.
//
// A typical test:
//
//     TEST(Gpio, SetDrivesThePin) {
//         sorvel_sim::soc().reset();
//         ASSERT_EQ(sorvel_init(), 1);
//         sorvel_gpio_set(17);
//         EXPECT_EQ(sorvel_sim::soc().bus_log().accesses(sorvel_sim::Block::gpio),
//                   (std::vector<sorvel_sim::Access>{{Block::gpio, 7, Dir::write, 1u << 17},
//                                                    {Block::gpio, 7, Dir::write, 1u << 17}}));
//         sorvel_close();
//     }
//
// Thread safety: bus accesses from any thread are serialised by the bus; the configuration calls
// (reset, set_*, fail_*) are meant for the test's own thread while no other thread touches a block.
#pragma once

#include "sorvel_sim/block.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/device.hpp"
#include "sorvel_sim/devices/i2c_devices.hpp"
#include "sorvel_sim/devices/spi_devices.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/logs.hpp"
#include "sorvel_sim/soc.hpp"
