// SPDX-License-Identifier: MIT
// libFuzzer target: the value change dump reader and its use as a stimulus. Any input either
// parses, with every signal's changes in time order, or is refused with an exception derived
// from std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/io/vcd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const sorvel_sim::VcdData d = sorvel_sim::parse_vcd(text, "fuzz");
        for (const sorvel_sim::VcdSignal& s : d.signals) {
            for (std::size_t i = 1; i < s.changes.size(); ++i) {
                if (s.changes[i].time < s.changes[i - 1].time) __builtin_trap();
            }
        }
    } catch (const std::runtime_error&) {
    }
    try {
        (void)sorvel_sim::PinScript::from_vcd(text, "fuzz");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
