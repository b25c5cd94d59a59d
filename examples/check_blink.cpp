// SPDX-License-Identifier: MIT
// Checks the square wave that the blink example left in a value change dump: the pin starts low,
// changes exactly TOGGLES times, high first, and every level lasts the half period (less by at
// most the system timer's 1 us tick, and more by no more than a small slack for the register
// accesses between two edges).
//
// Usage: check_blink VCD_FILE PIN TOGGLES HALF_PERIOD_US
// Exit status 0 if the wave is right, 1 with a message otherwise.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "sorvel_sim/io/vcd.hpp"

namespace {

// Time between two edges beyond the half period: the level write, the delay's start read and the
// last poll of the timer, a few microseconds of simulated register accesses.
constexpr sorvel_sim::Time kSlackNs = 50 * sorvel_sim::kMicrosecond;
// A delay counts whole ticks of the 1 MHz system timer from wherever in a tick it starts: with
// the board's access costs (a fraction of a microsecond) it can end up to one tick early.
constexpr sorvel_sim::Time kTickNs = sorvel_sim::kMicrosecond;

int fail(const std::string& message) {
    std::cerr << "check_blink: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: check_blink VCD_FILE PIN TOGGLES HALF_PERIOD_US");
    const std::string path = argv[1];
    const std::string name = std::string("gpio") + argv[2];
    const unsigned long toggles = std::strtoul(argv[3], nullptr, 10);
    const sorvel_sim::Time half = std::strtoull(argv[4], nullptr, 10) * sorvel_sim::kMicrosecond;

    sorvel_sim::VcdData vcd;
    try {
        vcd = sorvel_sim::read_vcd(path);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    const sorvel_sim::VcdSignal* signal = vcd.find(name);
    if (signal == nullptr) return fail(path + " has no signal " + name);

    // The dump opens with the level unknown ('x'); the first known level is the one when
    // recording began, and every later record is an edge.
    auto first = signal->changes.begin();
    while (first != signal->changes.end() && first->value == 'x') ++first;
    if (first == signal->changes.end() || first->value != '0') return fail(name + " does not start low");
    const std::vector<sorvel_sim::VcdChange> edges(first + 1, signal->changes.end());
    if (edges.size() != toggles) {
        return fail(name + " has " + std::to_string(edges.size()) + " edges, expected " +
                    std::to_string(toggles));
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const char want = i % 2 == 0 ? '1' : '0';
        if (edges[i].value != want)
            return fail("edge " + std::to_string(i + 1) + " goes to " + edges[i].value);
    }
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const sorvel_sim::Time held = edges[i].time - edges[i - 1].time;
        if (held + kTickNs <= half || held > half + kSlackNs) {
            return fail("level " + std::to_string(i) + " held " + std::to_string(held) + " ns, expected " +
                        std::to_string(half) + " ns");
        }
    }
    // Whole periods: from one rising edge to the next.
    for (std::size_t i = 2; i < edges.size(); i += 2) {
        const sorvel_sim::Time period = edges[i].time - edges[i - 2].time;
        std::cout << "check_blink: period " << (i / 2) << ": " << period << " ns\n";
    }
    std::cout << "check_blink: " << name << ": " << edges.size() << " edges, every level held " << half
              << " ns (- less than " << kTickNs << " ns, + at most " << kSlackNs << " ns)\n";
    return 0;
}
