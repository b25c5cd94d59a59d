// SPDX-License-Identifier: MIT
// Every model against its own register map: the registers it has and their names, the value each
// reads at power-on, and the plain-storage registers reading back what they stored.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/bsc.hpp"
#include "sorvel_sim/models/clock_manager.hpp"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/pads.hpp"
#include "sorvel_sim/models/plain.hpp"
#include "sorvel_sim/models/pwm.hpp"
#include "sorvel_sim/models/spi.hpp"
#include "sorvel_sim/models/systimer.hpp"

namespace sorvel_sim {
namespace {

// make builds a fresh model for each test. map takes the device because PlainRegisters gives its
// map through an object, while the other models have a static one and ignore the argument.
struct MapCase {
    const char* block;
    std::function<std::unique_ptr<Device>()> make;
    std::function<std::span<const RegisterInfo>(const Device&)> map;
    const char* other_words;  // name of every word outside the map that exists, or nullptr
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of MapCase.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.block; }

template <class M>
MapCase of(const char* block, const char* other_words = nullptr) {
    return {block, [] { return std::make_unique<M>(); }, [](const Device&) { return M::register_map(); },
            other_words};
}

class RegisterMaps : public ::testing::TestWithParam<MapCase> {
  protected:
    void SetUp() override {
        set_now(0);
        // The model comes first, since the map is asked from it and the span does not own its
        // rows.
        model_ = GetParam().make();
        map_ = GetParam().map(*model_);
    }
    void TearDown() override { diagnostics().clear(); }  // power-on reads of write-only registers
    std::unique_ptr<Device> model_;
    std::span<const RegisterInfo> map_;
};

TEST_P(RegisterMaps, TheRegistersAndTheirNamesAreTheMapsAlone) {
    EXPECT_STREQ(model_->name(), GetParam().block);
    // Walks the whole block and not just the map, so a register the model has but the map lacks is
    // found too.
    for (std::uint32_t word = 0; word < kBlockWords; ++word) {
        const RegisterInfo* row = nullptr;
        // A null row means that the map does not list this word. Then the word must not exist, or
        // must have the block's common name, as "PM" for the pads.
        for (const RegisterInfo& r : map_) row = r.word == word ? &r : row;
        if (row != nullptr) {
            EXPECT_TRUE(model_->has_register(word)) << row->name;
            EXPECT_STREQ(model_->register_name(word), row->name);
        } else if (GetParam().other_words != nullptr) {
            EXPECT_TRUE(model_->has_register(word)) << word;
            EXPECT_STREQ(model_->register_name(word), GetParam().other_words) << word;
        } else {
            EXPECT_FALSE(model_->has_register(word)) << word;
        }
    }
}

TEST_P(RegisterMaps, EveryRegisterReadsItsPowerOnValue) {
    for (const RegisterInfo& r : map_) EXPECT_EQ(model_->read(r.word, 0), r.reset) << r.name;
}

TEST_P(RegisterMaps, StorageRegistersReadBackTheirWritableBits) {
    std::size_t storage = 0;
    for (const RegisterInfo& r : map_) {
        // Other registers may act on a write or change by themselves, so reading back proves
        // nothing for them.
        if (!r.storage) continue;
        ++storage;
        // All ones shows which bits are kept, and the zero after it shows that each of those can
        // be cleared again.
        model_->write(r.word, 0xFFFFFFFF, 0);
        EXPECT_EQ(model_->read(r.word, 0), r.writable) << r.name;
        model_->write(r.word, 0, 0);
        EXPECT_EQ(model_->read(r.word, 0), 0u) << r.name;
    }
    // Without this check, a map with no storage rows would pass having tested nothing. The two
    // exceptions take writes only with a password, so their registers are not plain storage.
    if (std::string(GetParam().block) != "clk" && std::string(GetParam().block) != "pads") {
        EXPECT_NE(storage, 0u) << "a block without plain storage";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, RegisterMaps,
    ::testing::Values(of<GpioModel>("gpio"), of<PwmModel>("pwm"), of<ClockManagerModel>("clk"),
                      of<PadsModel>("pads", "PM"), of<Spi0Model>("spi0"),
                      MapCase{"bsc0", [] { return std::make_unique<PlainRegisters>(); },
                              [](const Device& d) {
                                  // The cast holds because make in this same case builds a
                                  // PlainRegisters.
                                  return static_cast<const PlainRegisters&>(d).register_map();
                              },
                              nullptr},
                      of<Bsc1Model>("bsc1"), of<SysTimerModel>("st")),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.block); });

}  // namespace
}  // namespace sorvel_sim
