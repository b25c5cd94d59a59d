// SPDX-License-Identifier: MIT
// The main() of every library suite that runs against the simulated SoC: GoogleTest's, plus the
// shared check that no test leaves a guest error behind. Each test starts with the diagnostics
// channel empty and must end with it empty, so every library test also catches a write without
// a password, a change while a clock is busy, a FIFO overflow and the rest. A test that provokes
// one on purpose takes it (soc().diagnostics().take()) and checks it.

#include <gtest/gtest.h>

#include "sorvel_sim/sim.hpp"

namespace {

class NoDiagnosticsLeft : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { sorvel_sim::diagnostics().clear(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        sorvel_sim::Diagnostics& d = sorvel_sim::diagnostics();
        if (!d.empty()) {
            ADD_FAILURE() << "the simulated SoC reported guest errors:\n" << d.summary();
            d.clear();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new NoDiagnosticsLeft);
    return RUN_ALL_TESTS();
}
