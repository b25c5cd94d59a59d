// SPDX-License-Identifier: MIT
// Options of the sorvel-sim runner. The runner parses and checks them, then hands them to the
// preload library in the environment variable kOptionsVariable (encode_arguments()), where the
// preload parses them again. Nothing else reads that variable.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/devices.hpp"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {

inline constexpr const char* kOptionsVariable = "SORVEL_SIM_OPTIONS";

/// The runner's arguments in one environment value that no argument can break: each argument as
/// its decimal length, ':' and its bytes.
std::string encode_arguments(const std::vector<std::string>& args);
/// The arguments back; nullopt if `text` is not such an encoding.
std::optional<std::vector<std::string>> decode_arguments(std::string_view text);

struct RunnerOptions {
    std::vector<std::pair<unsigned, DeviceConfig>> spi;      // chip select, peripheral
    std::vector<std::pair<std::uint8_t, DeviceConfig>> i2c;  // 7-bit address, device
    std::vector<DeviceConfig> parts;                         // --part: parts on pins
    std::string pins_file;
    std::string vcd_file;
    std::vector<unsigned> vcd_pins;
    std::vector<std::string> vcd_names;  // for each of vcd_pins: its signal name, or empty
    Time vcd_timescale = 1000;           // ns per unit of the dump
    bool vcd_timescale_set = false;
    bool bus_log = false;
    std::string bus_log_file;  // empty: standard error
    bool real_time = false;
    bool no_patch = false;         // register accesses stay on the trap (no fast path)
    bool all_diagnostics = false;  // echo every diagnostic, not only the first of each kind
    std::optional<Time> access_cost;
    std::optional<std::uint64_t> hang_bound;
    Board board = Board::forty_pin;                    // --board
    std::vector<std::pair<unsigned, unsigned>> wires;  // --wire A,B
    std::uint32_t core_clock = 0;                      // --core-clock, Hz; 0: the board's
    bool bare_chip = false;                            // --bare-chip: the power-on state, not the booted one
    bool bare_metal = false;                           // --bare-metal: no kernel or GPU collisions to warn of
    bool fast_waits = false;                           // --fast-waits: a stalled poll jumps to the next event
    int fail_open = 0;
    std::vector<std::pair<Block, int>> fail_mmap;
    bool soc_ranges_set = false;                          // --soc-ranges given
    std::optional<std::vector<std::uint8_t>> soc_ranges;  // nullopt: no such file
    // --dtparam: the kernel's driver bound to SPI0 / BSC1 (index: KernelController)
    bool kernel_bound[std::size(kKernelControllers)] = {};
    std::vector<KernelController> locks_held;  // --lock-held: held by the runner for the whole run
    std::vector<std::uint8_t> i2c_held;        // --i2c-held: addresses a kernel driver holds on bus 1
    // The part arguments as given (--spi, --i2c, --part: the option and its value): their pins are
    // taken up to GPIO 57 as they come and checked against the board's GPIOs once --board is known.
    std::vector<std::pair<std::string, std::string>> part_args;
    bool gpio_v1_only = false;     // --gpio-uapi 1: a kernel before Linux 5.10
    std::optional<Time> duration;  // --duration: virtual time at which the program ends
    std::string state_file;        // --state: loaded at start, saved at exit
    bool help = false;
    bool version = false;
};

/// Parses options from `args` up to the first argument that is not an option (or after "--").
/// Returns the number of arguments consumed, or an error message.
struct ParseResult {
    std::size_t consumed = 0;
    std::string error;                  // empty on success
    std::vector<std::string> warnings;  // options that do nothing
};
ParseResult parse_runner_options(const std::vector<std::string>& args, RunnerOptions& out);

/// An errno value from a number or a name ("EACCES"); nullopt if neither.
std::optional<int> parse_errno(const std::string& text);

/// The --help text.
std::string runner_usage();

}  // namespace sorvel_sim
