// SPDX-License-Identifier: MIT
// The time units of the simulator's text formats: pin scripts ("250us") and value change dumps
// ("$timescale 1ns"). One parser, so both accept the same units and say the same when refusing.
#pragma once

#include "sorvel_common/numbers.hpp"
#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

/// The units, as error messages list them, and the nanoseconds in one of them ("ns", "us", "ms",
/// "s"; nullopt for any other text): the tools' one time grammar (common/sorvel_common/).
using sorvel_common::kTimeUnitList;
using sorvel_common::ns_per_unit;

}  // namespace sorvel_sim
