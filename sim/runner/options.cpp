// SPDX-License-Identifier: MIT
#include "runner/options.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/text.hpp"
#include "sorvel_common/cells.hpp"
#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/io/vcd.hpp"

namespace sorvel_sim {
namespace {

/// The most --access-cost takes: a second per access is already far beyond any bus.
constexpr Time kMaxAccessCost = 1000 * kMillisecond;

/// Splits "A=B" into A and B.
bool split(const std::string& s, std::string& a, std::string& b) {
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) return false;
    a = s.substr(0, eq);
    b = s.substr(eq + 1);
    return true;
}

}  // namespace

std::string encode_arguments(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += std::to_string(a.size()) + ":" + a;
    return out;
}

std::optional<std::vector<std::string>> decode_arguments(std::string_view text) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), len);
        if (ec != std::errc{} || p == text.data() + i || p == text.data() + text.size() || *p != ':')
            return std::nullopt;
        // Only the form encode_arguments writes: a length with a leading zero ("00:") is refused.
        if (text[i] == '0' && p != text.data() + i + 1) return std::nullopt;
        i = static_cast<std::size_t>(p - text.data()) + 1;
        if (len > text.size() - i) return std::nullopt;
        args.emplace_back(text.substr(i, len));
        i += len;
    }
    return args;
}

std::optional<int> parse_errno(const std::string& text) {
    for (int e = 1; e < 4096; ++e) {
        const char* name = strerrorname_np(e);  // every name glibc knows
        if (name != nullptr && text == name) return e;
    }
    auto n = parse_number<int>(text);
    if (n && *n > 0 && *n < 4096) return n;
    return std::nullopt;
}

ParseResult parse_runner_options(const std::vector<std::string>& args, RunnerOptions& out) {
    ParseResult r;
    auto fail = [&r](std::string message) {
        r.error = std::move(message);
        return r;
    };
    std::size_t i = 0;
    std::optional<std::string> inline_value;  // the VALUE of "--name=VALUE"
    auto value = [&](const std::string& opt, std::string& v) {
        if (inline_value) {
            v = *inline_value;
            inline_value.reset();
            return true;
        }
        if (i + 1 >= args.size()) {
            r.error = opt + " needs a value";
            return false;
        }
        v = args[++i];
        return true;
    };
    for (; i < args.size(); ++i) {
        std::string a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;
        inline_value.reset();
        if (a.starts_with("--") && !a.starts_with("--bus-log")) {
            if (std::size_t eq = a.find('='); eq != std::string::npos) {
                inline_value = a.substr(eq + 1);
                a.resize(eq);
            }
        }
        std::string v;
        std::string left;
        std::string right;
        if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--version") {
            out.version = true;
        } else if (a == "--spi") {
            if (!value(a, v)) return r;
            auto cs = split(v, left, right) ? parse_number<unsigned>(left) : std::nullopt;
            if (!cs || *cs > 2) return fail("--spi wants CS=KIND with CS 0, 1 or 2, not '" + v + "'");
            DeviceConfig cfg;
            if (auto e = parse_device_config(true, right, cfg)) return fail("--spi: " + *e);
            for (const auto& [c, d] : out.spi) {
                if (c == *cs) return fail("--spi: chip select " + left + " given twice");
            }
            out.spi.emplace_back(*cs, std::move(cfg));
        } else if (a == "--i2c") {
            if (!value(a, v)) return r;
            auto addr = split(v, left, right) ? parse_number<unsigned>(left) : std::nullopt;
            if (!addr || *addr > 0x7F)
                return fail("--i2c wants ADDR=KIND with a 7-bit ADDR, not '" + v + "'");
            DeviceConfig cfg;
            if (auto e = parse_device_config(false, right, cfg)) return fail("--i2c: " + *e);
            for (const auto& [ad, d] : out.i2c) {
                if (ad == *addr) return fail("--i2c: address " + left + " given twice");
            }
            out.i2c.emplace_back(static_cast<std::uint8_t>(*addr), std::move(cfg));
        } else if (a == "--part") {
            if (!value(a, v)) return r;
            DeviceConfig cfg;
            if (auto e = parse_device_config(DeviceBus::pins, v, cfg)) return fail("--part: " + *e);
            out.parts.push_back(std::move(cfg));
        } else if (a == "--pins") {
            if (!value(a, out.pins_file)) return r;
            if (out.pins_file.empty()) return fail("--pins wants a file name");
        } else if (a == "--duration") {
            if (!value(a, v)) return r;
            bool bare = false;
            try {
                out.duration = parse_script_time(v, &bare);
            } catch (const std::invalid_argument& e) {
                return fail("--duration: bad time '" + v + "': " + e.what());
            }
            if (*out.duration == 0) return fail("--duration must be more than 0");
            if (bare) r.warnings.push_back("--duration '" + v + "' has no unit: read as " + v + "us");
        } else if (a == "--state") {
            if (!value(a, out.state_file)) return r;
            if (out.state_file.empty()) return fail("--state wants a file name");
        } else if (a == "--vcd") {
            if (!value(a, out.vcd_file)) return r;
            if (out.vcd_file.empty()) return fail("--vcd wants a file name");
        } else if (a == "--vcd-pins") {
            if (!value(a, v)) return r;
            out.vcd_pins.clear();
            out.vcd_names.clear();
            std::size_t start = 0;
            while (start <= v.size()) {
                std::size_t comma = v.find(',', start);
                std::string item =
                    v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                std::string name;
                if (std::size_t eq = item.find('='); eq != std::string::npos) {
                    name = item.substr(eq + 1);
                    item.resize(eq);
                    const bool plain = !name.empty() && name.find_first_not_of(
                                                            "abcdefghijklmnopqrstuvwxyz"
                                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                            "0123456789_.[]") == std::string::npos;
                    if (!plain)
                        return fail("--vcd-pins: signal name '" + name + "' (letters, digits, _ . [ ] only)");
                }
                auto pin = parse_number<unsigned>(item);
                if (!pin || *pin > 53) return fail("--vcd-pins: '" + item + "' is not a GPIO number 0-53");
                for (unsigned p : out.vcd_pins) {
                    if (p == *pin) return fail("--vcd-pins: GPIO " + item + " given twice");
                }
                out.vcd_pins.push_back(*pin);
                out.vcd_names.push_back(name);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--bus-log") {
            out.bus_log = true;
        } else if (a.starts_with("--bus-log=")) {
            out.bus_log = true;
            out.bus_log_file = a.substr(10);
            if (out.bus_log_file.empty())
                return fail("--bus-log= wants a file name (or --bus-log for standard error)");
        } else if (a == "--diagnostics") {
            if (!value(a, v)) return r;
            if (v != "first" && v != "all") return fail("--diagnostics wants =first or =all");
            out.all_diagnostics = v == "all";
        } else if (a == "--real-time") {
            out.real_time = true;
        } else if (a == "--no-patch") {
            out.no_patch = true;
        } else if (a == "--access-cost") {
            if (!value(a, v)) return r;
            sorvel_common::TimeValue cost;
            if (sorvel_common::parse_time(v, 1, cost) != sorvel_common::TimeError::none ||
                cost.ns > kMaxAccessCost)
                return fail("--access-cost wants a time from 1ns to 1s (100ns, 1.5us), not '" + v + "'");
            if (cost.ns == 0)
                return fail("--access-cost must be at least 1 ns: 0 would stop virtual time in a poll");
            if (cost.bare) r.warnings.push_back("--access-cost '" + v + "' has no unit: read as " + v + "ns");
            out.access_cost = cost.ns;
        } else if (a == "--vcd-timescale") {
            if (!value(a, v)) return r;
            Time ns = 0;
            for (Time t = 1; t <= 1000000000; t *= 10) {
                if (v == VcdWriter::timescale_text(t)) ns = t;
            }
            if (ns == 0)
                return fail(
                    "--vcd-timescale wants 1ns, 10ns, 100ns, 1us, 10us, 100us, 1ms, ... or 1s, not '" + v +
                    "'");
            out.vcd_timescale = ns;
            out.vcd_timescale_set = true;
        } else if (a == "--board") {
            if (!value(a, v)) return r;
            auto b = board_by_name(v);
            if (!b) return fail(std::string("--board wants one of ") + board_names() + ", not '" + v + "'");
            out.board = *b;
        } else if (a == "--wire") {
            if (!value(a, v)) return r;
            const std::size_t comma = v.find(',');
            auto pa = comma == std::string::npos ? std::nullopt : parse_number<unsigned>(v.substr(0, comma));
            auto pb = comma == std::string::npos ? std::nullopt : parse_number<unsigned>(v.substr(comma + 1));
            if (!pa || !pb) return fail("--wire wants two GPIO numbers A,B, not '" + v + "'");
            if (*pa == *pb) return fail("--wire " + v + ": a wire joins two different pins");
            for (auto [x, y] : out.wires) {
                for (unsigned p : {*pa, *pb}) {
                    if (p == x || p == y)
                        return fail("--wire " + v + ": GPIO " + std::to_string(p) +
                                    " is already on the wire " + std::to_string(x) + "," + std::to_string(y) +
                                    " (a pin takes one wire)");
                }
            }
            out.wires.emplace_back(*pa, *pb);
        } else if (a == "--dtparam") {
            if (!value(a, v)) return r;
            // As config.txt has it: NAME=on|off, several joined by commas.
            std::size_t start = 0;
            while (start <= v.size()) {
                std::size_t comma = v.find(',', start);
                std::string item =
                    v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                auto c = split(item, left, right) ? controller_by_dtparam(left) : std::nullopt;
                if (!c || (right != "on" && right != "off"))
                    return fail("--dtparam wants spi=on|off or i2c_arm=on|off, not '" + item + "'");
                out.kernel_bound[static_cast<std::size_t>(*c)] = right == "on";
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--lock-held") {
            if (!value(a, v)) return r;
            auto c = controller_by_name(v);
            if (!c) return fail("--lock-held wants spi0 or bsc1, not '" + v + "'");
            for (KernelController held : out.locks_held) {
                if (held == *c) return fail("--lock-held: " + v + " given twice");
            }
            out.locks_held.push_back(*c);
        } else if (a == "--core-clock") {
            if (!value(a, v)) return r;
            auto n = parse_number<std::uint32_t>(v);
            if (!n || *n < 1000000)
                return fail("--core-clock wants the core clock in Hz (1000000 or more), not '" + v + "'");
            out.core_clock = *n;
        } else if (a == "--bare-metal") {
            out.bare_metal = true;
        } else if (a == "--bare-chip") {
            out.bare_chip = true;
        } else if (a == "--fast-waits") {
            out.fast_waits = true;
        } else if (a == "--hang-bound") {
            if (!value(a, v)) return r;
            auto n = parse_number<std::uint64_t>(v);
            if (!n) return fail("--hang-bound wants a number of reads, not '" + v + "'");
            out.hang_bound = *n;
        } else if (a == "--fail-open") {
            if (!value(a, v)) return r;
            auto e = parse_errno(v);
            if (!e) return fail("--fail-open wants an errno number or name, not '" + v + "'");
            out.fail_open = *e;
        } else if (a == "--soc-ranges") {
            if (!value(a, v)) return r;
            out.soc_ranges_set = true;
            if (v == "none") {
                out.soc_ranges.reset();
                continue;
            }
            std::vector<std::uint32_t> cells;
            if (v != "empty") {
                std::size_t start = 0;
                while (start <= v.size()) {
                    std::size_t comma = v.find(',', start);
                    std::string item =
                        v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                    auto cell = parse_number<std::uint32_t>(item);
                    if (!cell || cells.size() >= 16)
                        return fail(
                            "--soc-ranges wants none, empty or up to 16 comma-separated 32-bit cells, not '" +
                            v + "'");
                    cells.push_back(*cell);
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
            out.soc_ranges = sorvel_common::device_tree_cells(cells);
        } else if (a == "--fail-mmap") {
            if (!value(a, v)) return r;
            int err = EPERM;
            std::string name = v;
            if (split(v, left, right)) {
                name = left;
                auto e = parse_errno(right);
                if (!e) return fail("--fail-mmap: '" + right + "' is not an errno number or name");
                err = *e;
            }
            auto b = block_by_name(name);
            if (!b) return fail("--fail-mmap: unknown block '" + name + "'");
            out.fail_mmap.emplace_back(*b, err);
        } else {
            r.error = "unknown option '" + a + "'";
            return r;
        }
        if (inline_value) return fail("option '" + a + "' takes no value");
    }
    if (!out.vcd_file.empty() && out.vcd_pins.empty()) return fail("--vcd needs --vcd-pins");
    for (auto [x, y] : out.wires) {
        const unsigned count = board_profile(out.board).gpio_count;
        for (unsigned p : {x, y}) {
            if (p >= count)
                return fail("--wire " + std::to_string(x) + "," + std::to_string(y) + ": GPIO " +
                            std::to_string(p) + " is out of range 0-" + std::to_string(count - 1) +
                            " for the board " + board_name(out.board));
        }
    }
    if (out.vcd_file.empty()) {
        if (!out.vcd_pins.empty()) r.warnings.emplace_back("--vcd-pins does nothing without --vcd");
        if (out.vcd_timescale_set) r.warnings.emplace_back("--vcd-timescale does nothing without --vcd");
    }
    if (out.real_time && out.access_cost)
        r.warnings.emplace_back("--access-cost does nothing with --real-time");
    if (out.real_time && out.duration) r.warnings.emplace_back("--duration does nothing with --real-time");
    r.consumed = i;
    return r;
}

std::string runner_usage() {
    auto list = [](std::span<const std::string_view> kinds) {
        std::string out;
        for (std::string_view k : kinds) out += (out.empty() ? "" : ", ") + std::string(k);
        return out;
    };
    return "usage: sorvel-sim [options] PROGRAM [ARGS...]\n"
           "Runs PROGRAM against the simulated first-generation Raspberry Pi SoC (its /dev/mem accesses are "
           "simulated).\n"
           "\n"
           "  --spi CS=KIND[:P=V,...]  attach an SPI target to chip select 0-2 (" +
           list(spi_target_kinds()) +
           ", none);\n"
           "                       adc:ch0=512,ch7=1023 sets inputs, eeprom:image=FILE keeps contents\n"
           "  --i2c ADDR=KIND[:P=V,...]  attach an I2C target at a 7-bit address (" +
           list(i2c_target_kinds()) +
           ");\n"
           "                       sensor:temp=-12.5, eeprom:image=FILE\n"
           "  --part PART[:P=V,...]  put a part on GPIO pins (hc-sr04:trig=23,echo=24); PART is\n"
           "                       a shared object built against sorvel_sim/part.h, or the name of\n"
           "                       one in the box (bme280, in lib/sorvel-sim/parts); --i2c and --spi\n"
           "                       take parts too (--i2c 0x76=bme280:temp=21.5); --part PART --help\n"
           "                       lists a part's parameters and pins\n"
           "  --pins FILE          drive input pins from a script of \"TIME PIN LEVEL\" lines\n"
           "  --vcd FILE           write the levels of the --vcd-pins as a value change dump\n"
           "  --vcd-pins LIST      comma-separated GPIO numbers for --vcd, each optionally with a\n"
           "                       signal name (17=led,27=button); a pin at most once\n"
           "  --vcd-timescale UNIT time unit of the dump (default 1us: light to import; 1ns for\n"
           "                       decoding SPI/I2C/PWM, whose edges are closer than 1 us)\n"
           "  --bus-log[=FILE]     print the bus log at exit (to standard error, or FILE)\n"
           "  --diagnostics=all    print every guest error the models report (default =first:\n"
           "                       the first of each kind), on standard error\n"
           "  --real-time          follow the host clock instead of virtual time\n"
           "  --no-patch           serve every register access by the trap (no patched fast path)\n"
           "  --access-cost TIME   virtual time charged per register access, loads and stores alike,\n"
           "                       1ns to 1s (default 100ns per load, 25ns per store)\n"
           "  --board BOARD        the board: a, b-rev1, b-rev2, a+, b+ (default), zero, zero-w,\n"
           "                       cm1, 2b, 2b-1.2, 3b, 3b+, 3a+, zero-2-w, cm3, 4b, 400, cm4\n"
           "                       (rev1, rev2, 40-pin: b-rev1, b-rev2, b+): its peripheral base,\n"
           "                       device tree, /proc/cpuinfo, GPIOs, pulls, clocks, I2C pull-ups\n"
           "  --core-clock HZ      the core clock the firmware reports and SPI0/BSC1 divide\n"
           "                       (default the board's: 250, 400 or 500 MHz)\n"
           "  --wire A,B           join GPIO A and B by a wire (repeatable; a pin on one wire at\n"
           "                       most): an output drives the other pin, two outputs at different\n"
           "                       levels are a short, two inputs settle to their pulls (opposite\n"
           "                       pulls read 0, a diagnostic); MOSI to MISO loops SPI0 back\n"
           "  --bare-metal         the board runs no kernel: no warnings of collisions with it,\n"
           "                       and it starts as the bare chip (--bare-chip)\n"
           "  --bare-chip          start from the chip's power-on state (every pin an input)\n"
           "                       instead of as Raspberry Pi OS leaves it\n"
           "  --dtparam NAME=on|off  config.txt's device tree parameter: spi=on binds the kernel's\n"
           "                       SPI0 driver (/dev/spidev0.0, 0.1), i2c_arm=on its BSC1 driver\n"
           "                       (/dev/i2c-1); both off by default, as on a fresh system\n"
           "  --lock-held CTRL     another sorvel process holds the lock of spi0 or bsc1 for the\n"
           "                       whole run\n"
           "  --fast-waits         a poll that keeps reading the same values jumps to the next\n"
           "                       scheduled event (a loop counting its polls ends sooner than on\n"
           "                       a board; each jump is a fast-wait diagnostic)\n"
           "  --hang-bound N       reads without progress before the hang guard stops the\n"
           "                       program with status 124 (default 100000; 0 disables)\n"
           "  --fail-open ERRNO    opening /dev/mem fails with ERRNO (number or name)\n"
           "  --fail-mmap BLOCK[=ERRNO]  mapping BLOCK fails (default EPERM)\n"
           "  --soc-ranges CELLS   content of the device tree's soc/ranges file: comma-separated\n"
           "                       32-bit cells (default 0x7e000000,0x20000000,0x02000000, the\n"
           "                       first-generation board), 'empty', or 'none' (no such file)\n"
           "  --duration TIME      end the program at virtual TIME (\"2s\", \"1.5ms\") with status 0\n"
           "                       and its outputs written\n"
           "  --state FILE         load the SoC's register and pin state and the EEPROMs' contents\n"
           "                       from FILE at start, save them at exit (locked while in use)\n"
           "  --help               this text\n"
           "  --version            the version\n"
           "\n"
           "\n"
           "Every process PROGRAM starts runs under the simulator too (exec, posix_spawn, system). A\n"
           "process that maps no register block runs as it would without it (its sleeps are real) and\n"
           "writes no outputs. Each process that maps a block gets its own SoC; the first one writes\n"
           "the outputs (--bus-log, --vcd) under their names, each later one under the names with\n"
           "'.PID' added (its process id). A forked child writes none of its parent's outputs.\n"
           "A statically linked PROGRAM is refused: link the sorvel_sim library into it instead.\n"
           "\n"
           "Times take a unit: ns, us, ms or s (250us, 1.5ms, 0x10ms). A time without one is read\n"
           "as before (--duration and pin scripts: microseconds; --access-cost: nanoseconds), with\n"
           "a warning. Numbers are decimal, or hexadecimal after 0x.\n"
           "\n"
           "Exit status: PROGRAM's, or 128+N if it was killed by signal N; 2 for bad options.\n";
}

}  // namespace sorvel_sim
