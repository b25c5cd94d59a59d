// SPDX-License-Identifier: MIT
// The time units of the simulator's text formats: pin scripts ("250us") and value change dumps
// ("$timescale 1ns"). One parser, so both accept the same units and say the same when refusing.
#pragma once

#include <optional>
#include <string_view>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

/// The units, as error messages list them.
inline constexpr const char* kTimeUnitList = "ns, us, ms or s";

/// Nanoseconds in one `unit` ("ns", "us", "ms", "s"); nullopt for any other text.
[[nodiscard]] constexpr std::optional<Time> ns_per_unit(std::string_view unit) {
    if (unit == "ns") return Time{1};
    if (unit == "us") return kMicrosecond;
    if (unit == "ms") return kMillisecond;
    if (unit == "s") return 1000 * kMillisecond;
    return std::nullopt;
}

}  // namespace sorvel_sim
