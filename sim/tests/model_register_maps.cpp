// SPDX-License-Identifier: MIT
// Every model against its own register map: the registers it has and their names, the value each
// reads at power-on, and the plain-storage registers reading back what they stored.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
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

// Checks register tables in two ways. A MapCase bundles a block name, a factory and an accessor
// for the map, so that one set of parameterised tests runs over all the listed models; the fixture
// builds a fresh model for each test and compares its answers with the rows of its map. The table
// base class is then tested by itself on a two-register device, where each access either falls on
// a storage row or is left to the device, and on row lists that its constructor must refuse.
struct MapCase {
    const char* block;
    // A factory instead of an object, so that no test sees registers changed by an earlier one.
    std::function<std::unique_ptr<Device>()> make;
    std::function<std::span<const RegisterInfo>(const Device&)> map;
    const char* other_words;  // name of every word outside the map that exists, or nullptr
};

// GoogleTest finds this overload by argument lookup and prints the block name in failures instead
// of the raw bytes of the struct.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.block; }

// The downcast in the map accessor is valid because the same case's factory builds an M; a map
// function must not be given a device from another case.
template <class M>
MapCase of(const char* block, const char* other_words = nullptr) {
    return {block, [] { return std::make_unique<M>(); },
            [](const Device& d) { return static_cast<const M&>(d).register_map(); }, other_words};
}

class RegisterMaps : public ::testing::TestWithParam<MapCase> {
  protected:
    void SetUp() override {
        set_now(0);
        model_ = GetParam().make();
        // map_ is a view obtained from the model, so the model is created first and is kept by the
        // fixture for the whole test.
        map_ = GetParam().map(*model_);
    }
    void TearDown() override { diagnostics().clear(); }  // power-on reads of write-only registers
    std::unique_ptr<Device> model_;
    std::span<const RegisterInfo> map_;
};

TEST_P(RegisterMaps, TheRegistersAndTheirNamesAreTheMapsAlone) {
    EXPECT_STREQ(model_->name(), GetParam().block);
    for (std::uint32_t word = 0; word < kBlockWords; ++word) {
        const RegisterInfo* row = nullptr;
        // Keeps scanning after a match, leaving row null when the word is not in the map. That
        // null picks between the last two branches: a named filler word, as for the pads block
        // with "PM", or no register at all.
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

// Nothing is written beforehand, so registers whose value is computed must also give the reset
// column at time 0.
TEST_P(RegisterMaps, EveryRegisterReadsItsPowerOnValue) {
    for (const RegisterInfo& r : map_) EXPECT_EQ(model_->read(r.word, 0), r.reset) << r.name;
}

TEST_P(RegisterMaps, StorageRegistersReadBackTheirWritableBits) {
    std::size_t storage = 0;
    for (const RegisterInfo& r : map_) {
        if (!r.storage) continue;
        ++storage;
        // All ones must come back as the writable mask, and zero as zero, so a storage row cannot
        // hold a read-only bit that reads 1. A mask of 0xFF, for example, turns 0xFFFFFFFF into
        // 0xFF.
        model_->write(r.word, 0xFFFFFFFF, 0);
        EXPECT_EQ(model_->read(r.word, 0), r.writable) << r.name;
        model_->write(r.word, 0, 0);
        EXPECT_EQ(model_->read(r.word, 0), 0u) << r.name;
    }
    // Keeps the loop from passing without having tested anything; the two named blocks are allowed
    // to have no storage rows.
    if (std::string(GetParam().block) != "clk" && std::string(GetParam().block) != "pads") {
        EXPECT_NE(storage, 0u) << "a block without plain storage";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RegisterMaps,
                         ::testing::Values(of<GpioModel>("gpio"), of<PwmModel>("pwm"),
                                           of<ClockManagerModel>("clk"), of<PadsModel>("pads", "PM"),
                                           of<Spi0Model>("spi0"), of<PlainRegisters>("bsc0"),
                                           of<Bsc1Model>("bsc1"), of<SysTimerModel>("st")),
                         [](const ::testing::TestParamInfo<MapCase>& info) {
                             // Becomes the suffix of the test name, so block names must be unique
                             // and limited to letters, digits and underscores.
                             return std::string(info.param.block);
                         });

// The table's own work, on a block of two registers: STAT (the model's) and CFG (storage of its low
// byte), with a documented gap at word 2.
class TwoRegisters final : public RegisterTableDevice {
  public:
    // The columns are word, name, power-on value, writable mask and whether the table stores it.
    // The array is static, so it outlives any device that refers to it.
    static constexpr RegisterInfo kRows[] = {{0, "STAT", 0x11, 0, false}, {1, "CFG", 0xA5, 0xFF, true}};
    TwoRegisters() : RegisterTableDevice(kRows) {}
    [[nodiscard]] const char* name() const override { return "two"; }
    // Gives word 2 a name for messages without making it a register: has_register() still denies
    // it.
    [[nodiscard]] const char* documented_word(std::uint32_t word) const override {
        return word == 2 ? "reserved" : nullptr;
    }
    std::uint32_t read(std::uint32_t word, Time /*now*/) override {
        // Preset to STAT's value, which read_storage() replaces when the word is a storage row.
        std::uint32_t value = 0x11;  // STAT
        (void)read_storage(word, value);
        return value;
    }
    void write(std::uint32_t word, std::uint32_t value, Time /*now*/) override {
        // write_storage() tells whether it took the write; a refusal is counted as one meant for
        // the model.
        stat_writes_ += write_storage(word, value) ? 0 : 1;
    }
    void reset() override { reset_storage(); }
    unsigned stat_writes_ = 0;
};

TEST(RegisterTable, ServesStorageRowsAndLeavesTheOthersToTheModel) {
    TwoRegisters two;
    EXPECT_TRUE(two.has_register(0));
    EXPECT_TRUE(two.has_register(1));
    EXPECT_FALSE(two.has_register(2));  // documented, not a register of the model
    EXPECT_FALSE(two.has_register(kBlockWords));
    EXPECT_STREQ(two.register_name(1), "CFG");
    EXPECT_STREQ(two.register_name(2), "reserved");
    // Word 3 is neither a row nor documented, so it gets the placeholder name.
    EXPECT_STREQ(two.register_name(3), "?");
    EXPECT_EQ(two.read(1, 0), 0xA5u);  // the power-on value
    // The mask 0xFF cuts 0x1234 down to 0x34.
    two.write(1, 0x1234, 0);
    EXPECT_EQ(two.read(1, 0), 0x34u);  // the writable bits only
    two.write(0, 0x1234, 0);
    EXPECT_EQ(two.stat_writes_, 1u);  // a row that is not storage is the model's
    EXPECT_EQ(two.read(0, 0), 0x11u);
    two.reset();
    EXPECT_EQ(two.read(1, 0), 0xA5u);
}

TEST(RegisterTable, RefusesAWordListedTwiceOrOutsideTheBlock) {
    // The same word under two names would make the lookup ambiguous.
    const RegisterInfo twice[] = {{1, "A", 0, 0, true}, {1, "B", 0, 0, true}};
    EXPECT_NO_THROW(PlainRegisters("x", {}));  // no rows: a block of none
    // Overrides just what the base class demands and does nothing itself, so an exception can come
    // from the table constructor alone.
    struct Bad final : RegisterTableDevice {
        explicit Bad(std::span<const RegisterInfo> rows) : RegisterTableDevice(rows) {}
        [[nodiscard]] const char* name() const override { return "bad"; }
        std::uint32_t read(std::uint32_t, Time) override { return 0; }
        void write(std::uint32_t, std::uint32_t, Time) override {}
        void reset() override {}
    };
    EXPECT_THROW(Bad{twice}, std::logic_error);
    // Word numbers start at 0, so kBlockWords is the first one out of range.
    const RegisterInfo outside[] = {{kBlockWords, "X", 0, 0, true}};
    EXPECT_THROW(Bad{outside}, std::logic_error);
}

}  // namespace
}  // namespace sorvel_sim
