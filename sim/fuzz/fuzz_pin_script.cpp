// SPDX-License-Identifier: MIT
// libFuzzer target: the pin-script parser. Any input either parses or is refused with a
// PinScriptError; nothing else may escape, crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorvel_sim/io/pin_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const sorvel_sim::PinScript s = sorvel_sim::PinScript::parse(text);
        for (const sorvel_sim::PinEvent& e : s.events()) {
            if (e.pin >= 54) __builtin_trap();  // a parsed pin is always a GPIO
        }
    } catch (const sorvel_sim::PinScriptError&) {
    }
    return 0;
}
