// SPDX-License-Identifier: MIT
// The fixture of the library suites that run against the in-process simulated SoC: the SoC at
// power-on and the library initialised on it for each test, released and reset again after it.
#pragma once

#include <gtest/gtest.h>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"

namespace sorvel_test {

class MappedSoc : public ::testing::Test {
  protected:
    void SetUp() override {
        sorvel_sim::soc().reset();
        ASSERT_EQ(sorvel_init(), 1);
    }
    void TearDown() override {
        sorvel_close();
        sorvel_sim::soc().reset();
    }
};

}  // namespace sorvel_test
