// SPDX-License-Identifier: MIT
// What the exported control functions (control.cpp, sorvel_sim/control.h) need of the preload.
#pragma once

#include <string>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/io/pin_script.hpp"

namespace sorvel_sim {

/// Schedules `script`'s device inputs and pin changes at `start` + their times, as the runner's
/// --pins file is scheduled (the caller holds the bus lock). Throws std::runtime_error naming
/// `origin` and the line for a device that is not attached, before anything is scheduled.
void schedule_script(const PinScript& script, const std::string& origin, Time start);

}  // namespace sorvel_sim
