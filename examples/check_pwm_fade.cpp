// SPDX-License-Identifier: MIT
// Checks the fade that pwm_fade left in a value change dump of its pin: in the middle of every
// step the pin's duty cycle must be that step's data / FADE_RANGE, and its period FADE_RANGE ticks
// of the PWM clock. The fade starts at the pin's first rising edge (the channel is enabled with
// the first step's data); step i then lasts from i * FADE_HOLD_MS on, give or take the few
// microseconds of register accesses per step, which is why only the middle half of each step is
// measured. A step of data 0 or FADE_RANGE shows as a constant level.
//
// Usage: check_pwm_fade VCD_FILE
// Exit status 0 if every step is right, 1 with a message otherwise.

#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "pwm_fade.h"
#include "sorvel_sim/io/vcd.hpp"

namespace {

using sorvel_sim::Time;
using sorvel_sim::VcdChange;

int fail(const std::string& message) {
    std::cerr << "check_pwm_fade: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: check_pwm_fade VCD_FILE");
    sorvel_sim::VcdData vcd;
    try {
        vcd = sorvel_sim::read_vcd(argv[1]);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    const std::string name = "gpio" + std::to_string(FADE_PIN);
    const sorvel_sim::VcdSignal* pin = vcd.find(name);
    if (pin == nullptr) return fail("no signal " + name + " in " + argv[1]);
    const std::vector<VcdChange>& ch = pin->changes;

    std::size_t first = 0;
    while (first < ch.size() && ch[first].value != '1') ++first;
    if (first == ch.size()) return fail(name + " never goes high");
    const Time t0 = ch[first].time;

    const double tick = 1e9 * FADE_DIVISOR / FADE_OSCILLATOR_HZ;
    const double period = tick * FADE_RANGE;
    const Time hold = Time{FADE_HOLD_MS} * sorvel_sim::kMillisecond;
    int bad = 0;
    for (unsigned i = 0; i < FADE_STEPS; ++i) {
        const std::uint32_t data = fade_data(i);
        const Time from = t0 + i * hold + hold / 4;
        const Time to = t0 + i * hold + 3 * hold / 4;
        // Rising edges inside the window, and the fall after each.
        std::vector<std::size_t> rises;
        for (std::size_t k = first; k < ch.size() && ch[k].time < to; ++k) {
            if (ch[k].time >= from && ch[k].value == '1') rises.push_back(k);
        }
        double duty = 0;
        if (rises.size() < 2) {
            // No full period inside: a constant level.
            const char level = vcd.value_at(name, from);
            duty = level == '1' ? 1.0 : 0.0;
            if (!rises.empty() || vcd.value_at(name, to) != level) {
                return fail("step " + std::to_string(i) + ": too few edges to measure");
            }
        } else {
            const std::size_t last = rises.back();
            double high = 0;
            for (std::size_t r : rises) {
                if (r == last) break;
                if (r + 1 >= ch.size() || ch[r + 1].value != '0') return fail("rise without a fall");
                high += static_cast<double>(ch[r + 1].time - ch[r].time);
            }
            const double span = static_cast<double>(ch[last].time - ch[rises.front()].time);
            const double measured_period = span / static_cast<double>(rises.size() - 1);
            if (std::fabs(measured_period - period) > 0.001 * period) {
                std::fprintf(stderr, "check_pwm_fade: step %u: period %.0f ns, expected %.0f ns\n", i,
                             measured_period, period);
                ++bad;
            }
            duty = high / span;
        }
        const double expected = static_cast<double>(data) / FADE_RANGE;
        // Half a tick per period of rounding in the dump's nanosecond times.
        const bool ok = std::fabs(duty - expected) <= 0.5 / FADE_RANGE;
        std::printf("step %2u: data %4u, duty %.4f (expected %.4f) %s\n", i, static_cast<unsigned>(data),
                    duty, expected, ok ? "ok" : "WRONG");
        if (!ok) ++bad;
    }
    // After the fade the channel is off and the pin low.
    if (ch.back().value != '0') return fail(name + " does not end low");
    if (bad != 0) return fail(std::to_string(bad) + " steps wrong");
    std::printf("check_pwm_fade: %u steps, %zu changes of %s: ok\n", static_cast<unsigned>(FADE_STEPS),
                ch.size(), name.c_str());
    return 0;
}
