// SPDX-License-Identifier: MIT
// The built-in device kinds as the runner knows them: their descriptors, tables and factories.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sorvel_sim/devices/builtin.hpp"
#include "sorvel_sim/devices/i2c_devices.hpp"
#include "sorvel_sim/devices/spi_devices.hpp"

namespace sorvel_sim {
namespace {

// Every kind: found by its name on its bus only, its factory's device known as that kind, each row
// of its table well formed and its default taken by its own check.
TEST(BuiltinKinds, EachIsFoundMadeAndKnownBack) {
    ASSERT_EQ(builtin_kinds().size(), 7u);
    for (const BuiltinKind* k : builtin_kinds()) {
        SCOPED_TRACE(k->part.name);
        EXPECT_EQ(find_builtin(k->spi, k->part.name), k);
        EXPECT_EQ(k->part.abi_version, SORVEL_SIM_PART_ABI_VERSION);
        EXPECT_NE(k->part.summary, nullptr);
        EXPECT_EQ(k->make_spi != nullptr, k->spi);
        EXPECT_EQ(k->make_i2c != nullptr, !k->spi);
        for (std::uint32_t i = 0; i < k->part.param_count; ++i) {
            const sorvel_sim_param& row = k->part.params[i];
            SCOPED_TRACE(row.name);
            EXPECT_EQ(builtin_param_index(*k, row.name), static_cast<int>(i));
            EXPECT_NE(row.help, nullptr);
            if (row.type != SORVEL_SIM_PARAM_TEXT) {
                EXPECT_EQ(check_builtin_param(*k, i, row.default_value), std::nullopt);
            }
        }
        EXPECT_EQ(builtin_param_index(*k, "colour"), -1);
        if (k->spi) {
            auto dev = k->make_spi();
            EXPECT_EQ(builtin_kind_of(dev.get()), k);
        } else {
            auto dev = k->make_i2c();
            // "eeprom" makes a 24C32 known as "eeprom"; "eeprom24c32" makes the same chip.
            const BuiltinKind* back = builtin_kind_of(dev.get());
            EXPECT_EQ(back, k == &kI2cEeprom24c32Kind ? &kI2cEepromKind : k);
        }
    }
    EXPECT_EQ(find_builtin(true, "sensor"), nullptr);
    EXPECT_EQ(find_builtin(false, "adc"), nullptr);
    EXPECT_NE(find_builtin(true, "eeprom"), find_builtin(false, "eeprom"));
}

// A target whose kind() reads like a built-in kind's name is not taken for one: its contents are
// not read through the kind's model (a loaded part may well be called "eeprom").
struct LookAlike final : SpiTarget {
    [[nodiscard]] const char* kind() const override { return "eeprom"; }
    void reset() override {}
    void select(bool) override {}
    std::uint8_t transfer(std::uint8_t mosi) override { return mosi; }
};

TEST(BuiltinKinds, ATargetIsKnownByItsKindNotByItsName) {
    LookAlike look_alike;
    EXPECT_EQ(builtin_kind_of(&look_alike), nullptr);
    EXPECT_TRUE(target_contents(&look_alike).empty());
    EXPECT_EQ(builtin_kind_of(static_cast<SpiTarget*>(nullptr)), nullptr);
    // The two EEPROMs share a name, not a kind: each bus's model gives its own contents.
    SpiEeprom spi;
    auto i2c = I2cEeprom24::make_24c02();
    EXPECT_EQ(builtin_kind_of(&spi), &kSpiEepromKind);
    EXPECT_EQ(builtin_kind_of(i2c.get()), &kI2cEeprom24c02Kind);
    EXPECT_EQ(target_contents(&spi).size(), spi.memory().size());
    EXPECT_EQ(target_contents(i2c.get()).size(), 256u);
    SpiAdc adc;
    EXPECT_TRUE(target_contents(&adc).empty());
}

// A table's check in the kind's own words; set() applies what the check passed.
TEST(BuiltinKinds, ValuesAreCheckedInTheKindsWordsAndApplied) {
    const struct {
        const BuiltinKind* kind;
        const char* param;
        const char* value;
        const char* error;  // nullptr: taken
    } cases[] = {
        {&kSpiAdcKind, "ch3", "700", nullptr},
        {&kSpiAdcKind, "ch7", "0x3ff", nullptr},
        {&kSpiAdcKind, "ch0", "1024", "adc ch0 wants a code 0-1023, not '1024'"},
        {&kSpiAdcKind, "ch5", "2.5", "adc ch5 wants a code 0-1023, not '2.5'"},
        {&kI2cSensorKind, "temp", "-12.5", nullptr},
        {&kI2cSensorKind, "temp", "128", "sensor temp wants degrees from -128 to 127.9375, not '128'"},
        {&kI2cSensorKind, "temp", "warm", "sensor temp wants degrees from -128 to 127.9375, not 'warm'"},
        {&kSpiEepromKind, "image", "", "image wants a file name"},
        {&kI2cEeprom24c02Kind, "image", "", "image wants a file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind->part.name) + " " + c.param + "=" + c.value);
        const int i = builtin_param_index(*c.kind, c.param);
        ASSERT_GE(i, 0);
        const auto error = check_builtin_param(*c.kind, static_cast<unsigned>(i), c.value);
        if (c.error != nullptr) {
            EXPECT_EQ(error, std::string(c.error));
        } else {
            EXPECT_EQ(error, std::nullopt);
        }
    }
    SpiAdc adc;
    EXPECT_EQ(kSpiAdcKind.set(adc, 3, "700"), std::nullopt);
    EXPECT_EQ(kSpiAdcKind.set(adc, 7, "0x3ff"), std::nullopt);
    EXPECT_EQ(adc.channel(3), 700);
    EXPECT_EQ(adc.channel(7), 1023);
    I2cRegisterSensor sensor;
    EXPECT_EQ(kI2cSensorKind.set(sensor, 0, "-12.5"), std::nullopt);
    EXPECT_EQ(sensor.reg(I2cRegisterSensor::kTempMsb), 0xF3);  // -12.5 = -200/16: 0xF38 << 4
    EXPECT_EQ(sensor.reg(I2cRegisterSensor::kTempLsb), 0x80);
}

}  // namespace
}  // namespace sorvel_sim
