// SPDX-License-Identifier: MIT
#include "runner/options.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/text.hpp"
#include "sorvel_common/cells.hpp"
#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/io/vcd.hpp"

namespace sorvel_sim {
namespace {

/// The GPIOs of the largest board (the Pi 4's SoC): what the options take before --board is known.
constexpr unsigned kMaxGpios = 58;

/// The most --access-cost takes: a second per access is already far beyond any bus.
constexpr Time kMaxAccessCost = 1000 * kMillisecond;

/// Splits "A=B" into A and B.
bool split(const std::string& s, std::string& a, std::string& b) {
    // The cut is at the first '=', so B may hold more of them: "0=adc:ch0=512" gives "0" and
    // "adc:ch0=512". An empty side is refused, and a and b are written only when the result is
    // true.
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) return false;
    a = s.substr(0, eq);
    b = s.substr(eq + 1);
    return true;
}

}  // namespace

// Joins the arguments into one string that decode_arguments can take apart again: each is written
// as its length in bytes, a colon and its bytes, so {"ab", ""} becomes "2:ab0:". Nothing needs
// escaping, since the length and not a separator says where an argument ends. No arguments give an
// empty string.
std::string encode_arguments(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += std::to_string(a.size()) + ":" + a;
    return out;
}

// Reads back what encode_arguments writes, one length and one argument per turn. Malformed text
// gives nullopt and not the arguments read so far; empty text is valid and gives an empty list.
std::optional<std::vector<std::string>> decode_arguments(std::string_view text) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        // from_chars takes neither leading blanks nor a sign for an unsigned type, and reports a
        // length too large for size_t through ec.
        auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), len);
        // The test for the end of the text has to come before *p, which would otherwise read past
        // the view when the digits run to its end.
        if (ec != std::errc{} || p == text.data() + i || p == text.data() + text.size() || *p != ':')
            return std::nullopt;
        // Only the form encode_arguments writes: a length with a leading zero ("00:") is refused.
        if (text[i] == '0' && p != text.data() + i + 1) return std::nullopt;
        // Steps over the colon. As p was inside the text, i is now at most text.size(), which the
        // subtraction in the next check relies on.
        i = static_cast<std::size_t>(p - text.data()) + 1;
        // Comparing with what is left, rather than i + len with the size, keeps a huge length from
        // wrapping round and passing.
        if (len > text.size() - i) return std::nullopt;
        args.emplace_back(text.substr(i, len));
        i += len;
    }
    return args;
}

// Turns an errno given as a name or a number into its value, within 1 to 4095: "EPERM" and "1"
// both give 1. Zero is refused, since it stands for no error. --fail-open and --fail-mmap share
// it.
std::optional<int> parse_errno(const std::string& text) {
    for (int e = 1; e < 4096; ++e) {
        const char* name = strerrorname_np(e);  // every name glibc knows
        if (name != nullptr && text == name) return e;
    }
    // Reached only when no name matched, so a number is the last form tried; it is held to the
    // same range as the names.
    auto n = parse_number<int>(text);
    if (n && *n > 0 && *n < 4096) return n;
    return std::nullopt;
}

namespace {

/// The items of a comma-separated list, empty ones included ("" is one empty item).
std::vector<std::string> comma_items(const std::string& v) {
    // There is one item more than there are commas: "a,,b" gives "a", "" and "b", and a trailing
    // comma adds an empty last item. Refusing empty items is left to the callers.
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = v.find(',', start);
        items.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

/// What an option's handler is given: its value ("" for a flag; for an option whose value follows
/// '=' only, what follows it), the options so far and the warnings. It returns an error message,
/// empty when the option is taken.
using OptionHandler = std::string (*)(const std::string& v, RunnerOptions& out,
                                      std::vector<std::string>& warnings);

/// One option of the runner: its name, its value as --help shows it (nullptr: a flag; "[=X]": a
/// value only after '='), its help (lines joined by '\n'; {spi} and {i2c} stand for the target
/// kinds) and what it does.
struct RunnerOption {
    const char* name;
    const char* value;
    const char* help;
    // A plain function pointer, so the lambdas in the table below cannot capture; what a handler
    // changes has to go through its arguments.
    OptionHandler handler;
};

// Only the first character counts: "[=FILE]" matches, while "CS=KIND[:P=V,...]", with its bracket
// further on, is an ordinary required value.
bool optional_value(const RunnerOption& o) { return o.value != nullptr && o.value[0] == '['; }
/// An option whose value is a file name, which the parser refuses empty.
bool file_value(const RunnerOption& o) { return o.value != nullptr && std::strcmp(o.value, "FILE") == 0; }

// The member is a template argument, so each flag gets a function of its own with the
// OptionHandler signature and needs no captured state. Giving the flag twice changes nothing, and
// no value can turn it off again.
template <bool RunnerOptions::*Flag>
std::string set_flag(const std::string& /*v*/, RunnerOptions& out, std::vector<std::string>& /*warnings*/) {
    out.*Flag = true;
    return {};
}

// The same scheme for a file name: a repeated option replaces the earlier name. The handler checks
// nothing itself, as parse_runner_options turns an empty name away before calling it when the
// table shows the value as FILE.
template <std::string RunnerOptions::*Field>
std::string keep_file(const std::string& v, RunnerOptions& out, std::vector<std::string>& /*warnings*/) {
    out.*Field = v;
    return {};
}

/// --spi CS=KIND and --i2c ADDR=KIND: a target at a chip select (0-2) or a 7-bit address.
template <typename Key>
std::string bus_target_option(const std::string& v, std::vector<std::pair<Key, DeviceConfig>>& targets,
                              bool spi) {
    const std::string option = spi ? "--spi" : "--i2c";
    std::string left;
    std::string right;
    // A failed split goes straight to nullopt, so a missing '=' and a bad number end in the same
    // message.
    auto key = split(v, left, right) ? parse_number<unsigned>(left) : std::nullopt;
    if (!key || *key > (spi ? 2u : 0x7Fu))
        return spi ? "--spi wants CS=KIND with CS 0, 1 or 2, not '" + v + "'"
                   : "--i2c wants ADDR=KIND with a 7-bit ADDR, not '" + v + "'";
    DeviceConfig cfg;
    // The pins are checked against the largest board here, because a --board further along the
    // command line may still change the limit. check_combinations parses the text again once the
    // board is settled.
    if (auto e = parse_device_config(spi ? DeviceBus::spi : DeviceBus::i2c, right, cfg, kMaxGpios))
        return option + ": " + *e;
    // The numbers are compared, not their spelling, so 0x76 and 118 count as the same address.
    for (const auto& [k, d] : targets) {
        if (k == *key) return option + (spi ? ": chip select " : ": address ") + left + " given twice";
    }
    // The range check above leaves at most 0x7F, so the narrowing to Key has a small value to deal
    // with.
    targets.emplace_back(static_cast<Key>(*key), std::move(cfg));
    return {};
}

// The raw text goes into part_args beside the parsed target, for the second check in
// check_combinations. Recording it before the parse does no harm: an error ends the whole option
// run before that check.
std::string spi_option(const std::string& v, RunnerOptions& out, std::vector<std::string>& /*warnings*/) {
    out.part_args.emplace_back("--spi", v);
    return bus_target_option(v, out.spi, true);
}

std::string i2c_option(const std::string& v, RunnerOptions& out, std::vector<std::string>& /*warnings*/) {
    out.part_args.emplace_back("--i2c", v);
    return bus_target_option(v, out.i2c, false);
}

// Unlike the bus targets, a part has no key of its own, so there is no test for duplicates here
// and --part can be repeated.
std::string part_option(const std::string& v, RunnerOptions& out, std::vector<std::string>& /*warnings*/) {
    DeviceConfig cfg;
    if (auto e = parse_device_config(DeviceBus::pins, v, cfg, kMaxGpios)) return "--part: " + *e;
    out.parts.push_back(std::move(cfg));
    out.part_args.emplace_back("--part", v);
    return {};
}

std::string vcd_pins_option(const std::string& v, RunnerOptions& out,
                            std::vector<std::string>& /*warnings*/) {
    // A second --vcd-pins replaces the first list instead of adding to it. Names and pins have to
    // be cleared together, since they are matched by index.
    out.vcd_pins.clear();
    out.vcd_names.clear();
    // The item is taken by value because it is cut short below.
    for (std::string item : comma_items(v)) {
        std::string name;
        // "17=led" is taken apart into the name "led" and the item "17". The name has to be copied
        // out before resize drops it.
        if (std::size_t eq = item.find('='); eq != std::string::npos) {
            name = item.substr(eq + 1);
            item.resize(eq);
            // "17=" is refused here as well: once there is an '=', a name must follow. White space
            // separates the fields of a value change dump, so a name with a blank in it would
            // break its declaration.
            const bool plain = !name.empty() && name.find_first_not_of(
                                                    "abcdefghijklmnopqrstuvwxyz"
                                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                    "0123456789_.[]") == std::string::npos;
            if (!plain) return "--vcd-pins: signal name '" + name + "' (letters, digits, _ . [ ] only)";
        }
        auto pin = parse_number<unsigned>(item);
        if (!pin || *pin >= kMaxGpios)
            return "--vcd-pins: '" + item + "' is not a GPIO number 0-" + std::to_string(kMaxGpios - 1);
        for (unsigned p : out.vcd_pins) {
            if (p == *pin) return "--vcd-pins: GPIO " + item + " given twice";
        }
        out.vcd_pins.push_back(*pin);
        // Pushed for unnamed pins too, as an empty string, so that vcd_names[n] still belongs to
        // vcd_pins[n].
        out.vcd_names.push_back(name);
    }
    return {};
}

std::string vcd_timescale_option(const std::string& v, RunnerOptions& out,
                                 std::vector<std::string>& /*warnings*/) {
    Time ns = 0;
    // Tries the ten powers of ten from 1 ns to 1 s and compares the argument with the text
    // VcdWriter gives for each, so the option takes just the spellings the writer produces. The
    // last step leaves t at 10000000000, which Time must be able to hold.
    for (Time t = 1; t <= 1000000000; t *= 10) {
        if (v == VcdWriter::timescale_text(t)) ns = t;
    }
    // Zero is not one of the units tried, so it can mark that none matched.
    if (ns == 0)
        return "--vcd-timescale wants 1ns, 10ns, 100ns, 1us, 10us, 100us, 1ms, ... or 1s, not '" + v + "'";
    out.vcd_timescale = ns;
    // Remembers that the unit was given, even when it equals the default, so that
    // check_combinations can warn when there is no dump.
    out.vcd_timescale_set = true;
    return {};
}

std::string access_cost_option(const std::string& v, RunnerOptions& out, std::vector<std::string>& warnings) {
    sorvel_common::TimeValue cost;
    // The upper limit is inclusive: "1s" is 1000000000 ns and passes.
    if (sorvel_common::parse_time(v, 1, cost) != sorvel_common::TimeError::none || cost.ns > kMaxAccessCost)
        return "--access-cost wants a time from 1ns to 1s (100ns, 1.5us), not '" + v + "'";
    // Zero has its own message because "0ns" is a well-formed time; the fault is in what it would
    // do. A program polling a register would see the clock stand still and could wait for ever.
    if (cost.ns == 0) return "--access-cost must be at least 1 ns: 0 would stop virtual time in a poll";
    // A bare number means nanoseconds here but microseconds for --duration, so the warning spells
    // out the unit that was used.
    if (cost.bare) warnings.push_back("--access-cost '" + v + "' has no unit: read as " + v + "ns");
    out.access_cost = cost.ns;
    return {};
}

std::string duration_option(const std::string& v, RunnerOptions& out, std::vector<std::string>& warnings) {
    bool bare = false;
    try {
        // parse_script_time reports bad text by throwing; the catch turns that into the returned
        // message that handlers use. The time is stored before the test for zero, which is
        // harmless as the error stops the parse.
        out.duration = parse_script_time(v, &bare);
    } catch (const std::invalid_argument& e) {
        return "--duration: bad time '" + v + "': " + e.what();
    }
    if (*out.duration == 0) return "--duration must be more than 0";
    if (bare) warnings.push_back("--duration '" + v + "' has no unit: read as " + v + "us");
    return {};
}

std::string wire_option(const std::string& v, RunnerOptions& out, std::vector<std::string>& /*warnings*/) {
    const std::size_t comma = v.find(',');
    // Without a comma both halves become nullopt, and the one message below covers that and a bad
    // number. The size of the numbers is not checked here: check_combinations holds them against
    // the chosen board.
    auto pa = comma == std::string::npos ? std::nullopt : parse_number<unsigned>(v.substr(0, comma));
    auto pb = comma == std::string::npos ? std::nullopt : parse_number<unsigned>(v.substr(comma + 1));
    if (!pa || !pb) return "--wire wants two GPIO numbers A,B, not '" + v + "'";
    if (*pa == *pb) return "--wire " + v + ": a wire joins two different pins";
    // Each pin may be on one wire only, so both new ends are compared with both ends of each
    // earlier wire. After "2,3", the wire "3,4" is refused because of GPIO 3, and so is "3,2".
    for (auto [x, y] : out.wires) {
        for (unsigned p : {*pa, *pb}) {
            if (p == x || p == y)
                return "--wire " + v + ": GPIO " + std::to_string(p) + " is already on the wire " +
                       std::to_string(x) + "," + std::to_string(y) + " (a pin takes one wire)";
        }
    }
    out.wires.emplace_back(*pa, *pb);
    return {};
}

std::string dtparam_option(const std::string& v, RunnerOptions& out, std::vector<std::string>& /*warnings*/) {
    // As config.txt has it: NAME=on|off, several joined by commas.
    for (const std::string& item : comma_items(v)) {
        std::string left;
        std::string right;
        // An empty item, as from "spi=on,", fails in split and is refused with the same message as
        // an unknown name.
        auto c = split(item, left, right) ? controller_by_dtparam(left) : std::nullopt;
        if (!c || (right != "on" && right != "off"))
            return "--dtparam wants spi=on|off or i2c_arm=on|off, not '" + item + "'";
        // Indexed by the controller's enum value, so the array needs a place for each one
        // controller_by_dtparam can return. Items apply from left to right, and a later one for
        // the same controller wins: "spi=on,spi=off" leaves it off.
        out.kernel_bound[static_cast<std::size_t>(*c)] = right == "on";
    }
    return {};
}

std::string lock_held_option(const std::string& v, RunnerOptions& out,
                             std::vector<std::string>& /*warnings*/) {
    auto c = controller_by_name(v);
    if (!c) return "--lock-held wants spi0 or bsc1, not '" + v + "'";
    // The controllers are compared rather than the text, so the list holds each one at most once.
    for (KernelController held : out.locks_held) {
        if (held == *c) return "--lock-held: " + v + " given twice";
    }
    out.locks_held.push_back(*c);
    return {};
}

std::string gpio_uapi_option(const std::string& v, RunnerOptions& out,
                             std::vector<std::string>& /*warnings*/) {
    if (v != "1" && v != "2") return "--gpio-uapi wants 1 or 2, not '" + v + "'";
    // Assigned both ways, so a later --gpio-uapi 2 undoes an earlier 1.
    out.gpio_v1_only = v == "1";
    return {};
}

std::string i2c_held_option(const std::string& v, RunnerOptions& out,
                            std::vector<std::string>& /*warnings*/) {
    auto addr = parse_number<unsigned>(v);
    // The limit is also what lets the address fit the std::uint8_t it is stored in.
    if (!addr || *addr > 0x7F) return "--i2c-held wants a 7-bit I2C address, not '" + v + "'";
    for (std::uint8_t held : out.i2c_held) {
        if (held == *addr) return "--i2c-held: address " + v + " given twice";
    }
    out.i2c_held.push_back(static_cast<std::uint8_t>(*addr));
    return {};
}

std::string soc_ranges_option(const std::string& v, RunnerOptions& out,
                              std::vector<std::string>& /*warnings*/) {
    // Needed because "none" leaves soc_ranges without a value, which alone could not be told from
    // the option not being given.
    out.soc_ranges_set = true;
    if (v == "none") {
        out.soc_ranges.reset();
        return {};
    }
    std::vector<std::uint32_t> cells;
    // "empty" skips the list and leaves no cells: the file is there but has no content, where
    // "none" means there is no file.
    if (v != "empty") {
        for (const std::string& item : comma_items(v)) {
            auto cell = parse_number<std::uint32_t>(item);
            // The size is tested before the push, so the sixteenth cell still goes in and the
            // seventeenth is refused.
            if (!cell || cells.size() >= 16)
                return "--soc-ranges wants none, empty or up to 16 comma-separated 32-bit cells, not '" + v +
                       "'";
            cells.push_back(*cell);
        }
    }
    out.soc_ranges = sorvel_common::device_tree_cells(cells);
    return {};
}

std::string fail_mmap_option(const std::string& v, RunnerOptions& out,
                             std::vector<std::string>& /*warnings*/) {
    // Stands unless a value follows the '=': BLOCK alone fails with EPERM, BLOCK=EACCES with
    // EACCES.
    int err = EPERM;
    std::string name = v;
    std::string left;
    std::string right;
    // When split fails, the whole text stays the block name. That covers the plain form, and also
    // "BLOCK=", whose '=' then remains part of the name looked up.
    if (split(v, left, right)) {
        name = left;
        auto e = parse_errno(right);
        if (!e) return "--fail-mmap: '" + right + "' is not an errno number or name";
        err = *e;
    }
    auto b = block_by_name(name);
    if (!b) return "--fail-mmap: unknown block '" + name + "'";
    // Pairs are kept in the order given, without a test for the same block twice.
    out.fail_mmap.emplace_back(*b, err);
    return {};
}

// Every option, in the order --help lists them.
const RunnerOption kRunnerOptions[] = {
    {"--spi", "CS=KIND[:P=V,...]",
     "attach an SPI target to chip select 0-2 ({spi}, none);\n"
     "adc:ch0=512,ch7=1023 sets inputs, eeprom:image=FILE keeps contents",
     spi_option},
    {"--i2c", "ADDR=KIND[:P=V,...]",
     "attach an I2C target at a 7-bit address ({i2c});\n"
     "sensor:temp=-12.5, eeprom:image=FILE",
     i2c_option},
    {"--part", "PART[:P=V,...]",
     "put a part on GPIO pins (hc-sr04:trig=23,echo=24); PART is\n"
     "a shared object built against sorvel_sim/part.h, or the name of\n"
     "one in the box (bme280, in lib/sorvel-sim/parts); --i2c and --spi\n"
     "take parts too (--i2c 0x76=bme280:temp=21.5); --part PART --help\n"
     "lists a part's parameters and pins",
     part_option},
    {"--pins", "FILE", "drive input pins from a script of \"TIME PIN LEVEL\" lines",
     keep_file<&RunnerOptions::pins_file>},
    {"--vcd", "FILE", "write the levels of the --vcd-pins as a value change dump",
     keep_file<&RunnerOptions::vcd_file>},
    {"--vcd-pins", "LIST",
     "comma-separated GPIO numbers for --vcd, each optionally with a\n"
     "signal name (17=led,27=button); a pin at most once",
     vcd_pins_option},
    {"--vcd-timescale", "UNIT",
     "time unit of the dump (default 1us: light to import; 1ns for\n"
     "decoding SPI/I2C/PWM, whose edges are closer than 1 us)",
     vcd_timescale_option},
    {"--bus-log", "[=FILE]", "print the bus log at exit (to standard error, or FILE)",
     [](const std::string& v, RunnerOptions& out, std::vector<std::string>&) -> std::string {
         // An empty v means standard error. It can only come from a plain --bus-log, since
         // parse_runner_options refuses "--bus-log=" with nothing after it.
         out.bus_log = true;
         out.bus_log_file = v;
         return {};
     }},
    {"--diagnostics", "=all",
     "print every guest error the models report (default =first:\n"
     "the first of each kind), on standard error",
     [](const std::string& v, RunnerOptions& out, std::vector<std::string>&) -> std::string {
         if (v != "first" && v != "all") return "--diagnostics wants =first or =all";
         out.all_diagnostics = v == "all";
         return {};
     }},
    {"--real-time", nullptr, "follow the host clock instead of virtual time",
     set_flag<&RunnerOptions::real_time>},
    {"--no-patch", nullptr, "serve every register access by the trap (no patched fast path)",
     set_flag<&RunnerOptions::no_patch>},
    {"--access-cost", "TIME",
     "virtual time charged per register access, loads and stores alike,\n"
     "1ns to 1s (default 100ns per load, 25ns per store)",
     access_cost_option},
    {"--board", "BOARD",
     "the board: a, b-rev1, b-rev2, a+, b+ (default), zero, zero-w,\n"
     "cm1, 2b, 2b-1.2, 3b, 3b+, 3a+, zero-2-w, cm3, 4b, 400, cm4\n"
     "(rev1, rev2, 40-pin: b-rev1, b-rev2, b+): its peripheral base,\n"
     "device tree, /proc/cpuinfo, GPIOs, pulls, clocks, I2C pull-ups",
     [](const std::string& v, RunnerOptions& out, std::vector<std::string>&) -> std::string {
         // Only the board is stored. Pin numbers taken by options before or after this one are
         // measured against it in check_combinations, so the place of --board does not matter.
         auto b = board_by_name(v);
         if (!b) return std::string("--board wants one of ") + board_names() + ", not '" + v + "'";
         out.board = *b;
         return {};
     }},
    {"--core-clock", "HZ",
     "the core clock the firmware reports and SPI0/BSC1 divide\n"
     "(default the board's: 250, 400 or 500 MHz)",
     [](const std::string& v, RunnerOptions& out, std::vector<std::string>&) -> std::string {
         auto n = parse_number<std::uint32_t>(v);
         // A value that does not fit 32 bits should not get past the parse, so the test here adds
         // only the lower limit of 1 MHz.
         if (!n || *n < 1000000)
             return "--core-clock wants the core clock in Hz (1000000 or more), not '" + v + "'";
         out.core_clock = *n;
         return {};
     }},
    {"--wire", "A,B",
     "join GPIO A and B by a wire (repeatable; a pin on one wire at\n"
     "most): an output drives the other pin, two outputs at different\n"
     "levels are a short, two inputs settle to their pulls (opposite\n"
     "pulls read 0, a diagnostic); MOSI to MISO loops SPI0 back",
     wire_option},
    {"--bare-metal", nullptr,
     "the board runs no kernel: no warnings of collisions with it,\n"
     "and it starts as the bare chip (--bare-chip)",
     set_flag<&RunnerOptions::bare_metal>},
    {"--bare-chip", nullptr,
     "start from the chip's power-on state (every pin an input)\n"
     "instead of as Raspberry Pi OS leaves it",
     set_flag<&RunnerOptions::bare_chip>},
    {"--dtparam", "NAME=on|off",
     "config.txt's device tree parameter: spi=on binds the kernel's\n"
     "SPI0 driver (/dev/spidev0.0, 0.1), i2c_arm=on its BSC1 driver\n"
     "(/dev/i2c-1); both off by default, as on a fresh system",
     dtparam_option},
    {"--gpio-uapi", "1|2",
     "the GPIO character device's uAPI version the kernel serves: 2\n"
     "(default, Linux 5.10 and later) or 1 (an older kernel: the v2\n"
     "requests are EINVAL, as Linux 5.4 answers them)",
     gpio_uapi_option},
    {"--i2c-held", "ADDR",
     "a kernel driver's client holds I2C address ADDR on bus 1 (as a\n"
     "dtoverlay such as i2c-rtc binds one; repeatable): I2C_SLAVE on\n"
     "/dev/i2c-1 is EBUSY there (i2cdetect shows UU), I2C_SLAVE_FORCE\n"
     "takes it",
     i2c_held_option},
    {"--lock-held", "CTRL",
     "another sorvel process holds the lock of spi0 or bsc1 for the\n"
     "whole run",
     lock_held_option},
    {"--fast-waits", nullptr,
     "a poll that keeps reading the same values jumps to the next\n"
     "scheduled event (a loop counting its polls ends sooner than on\n"
     "a board; each jump is a fast-wait diagnostic)",
     set_flag<&RunnerOptions::fast_waits>},
    {"--hang-bound", "N",
     "reads without progress before the hang guard stops the\n"
     "program with status 124 (default 100000; 0 disables)",
     [](const std::string& v, RunnerOptions& out, std::vector<std::string>&) -> std::string {
         auto n = parse_number<std::uint64_t>(v);
         // 0 is let through on purpose: it switches the guard off.
         if (!n) return "--hang-bound wants a number of reads, not '" + v + "'";
         out.hang_bound = *n;
         return {};
     }},
    {"--fail-open", "ERRNO", "opening /dev/mem fails with ERRNO (number or name)",
     [](const std::string& v, RunnerOptions& out, std::vector<std::string>&) -> std::string {
         auto e = parse_errno(v);
         if (!e) return "--fail-open wants an errno number or name, not '" + v + "'";
         out.fail_open = *e;
         return {};
     }},
    {"--fail-mmap", "BLOCK[=ERRNO]", "mapping BLOCK fails (default EPERM)", fail_mmap_option},
    {"--soc-ranges", "CELLS",
     "content of the device tree's soc/ranges file: comma-separated\n"
     "32-bit cells (default 0x7e000000,0x20000000,0x02000000, the\n"
     "first-generation board), 'empty', or 'none' (no such file)",
     soc_ranges_option},
    {"--duration", "TIME",
     "end the program at virtual TIME (\"2s\", \"1.5ms\") with status 0\n"
     "and its outputs written",
     duration_option},
    {"--state", "FILE",
     "load the SoC's register and pin state and the EEPROMs' contents\n"
     "from FILE at start, save them at exit (locked while in use)",
     keep_file<&RunnerOptions::state_file>},
    {"--help", nullptr, "this text", set_flag<&RunnerOptions::help>},
    {"--version", nullptr, "the version", set_flag<&RunnerOptions::version>},
};

/// The option an argument names ("-h" is --help), with what follows its '=' in `inline_value`.
const RunnerOption* find_option(std::string& a, std::optional<std::string>& inline_value) {
    // Cleared first, so that on return a value in it can only come from this argument, and an
    // empty one ("--vcd=") differs from none at all ("--vcd").
    inline_value.reset();
    if (a == "-h") a = "--help";
    for (const RunnerOption& o : kRunnerOptions) {
        // An option whose value follows '=' only is named with it: "--bus-log=FILE".
        if (optional_value(o) && a.starts_with(o.name)) {
            if (a == o.name) return &o;
            // A longer word such as "--bus-logs" ends the search at once as unknown. An option
            // whose name merely extends that of an optional-value option would therefore never be
            // found, and must not be added.
            if (a[std::strlen(o.name)] != '=') return nullptr;
            inline_value = a.substr(std::strlen(o.name) + 1);
            return &o;
        }
    }
    // Cut at the first '=', so "--spi=0=adc" gives the name "--spi" and the value "0=adc".
    if (a.starts_with("--")) {
        if (std::size_t eq = a.find('='); eq != std::string::npos) {
            inline_value = a.substr(eq + 1);
            // Cuts the caller's string as well, so its error messages name the option without the
            // value.
            a.resize(eq);
        }
    }
    for (const RunnerOption& o : kRunnerOptions) {
        if (a == o.name) return &o;
    }
    return nullptr;
}

/// What no single option can check: the options' combinations.
std::string check_combinations(const RunnerOptions& out, std::vector<std::string>& warnings) {
    // Runs once after the whole command line has been read, when the board and the files are
    // final. Contradictions come back as an error; options that merely have no effect add a
    // warning.
    if (!out.vcd_file.empty() && out.vcd_pins.empty()) return "--vcd needs --vcd-pins";
    // The GPIO numbers the options took, against the board's.
    const unsigned board_pins = board_profile(out.board).gpio_count;
    for (unsigned p : out.vcd_pins) {
        if (p >= board_pins)
            return "--vcd-pins: '" + std::to_string(p) + "' is not a GPIO number 0-" +
                   std::to_string(board_pins - 1) + " (the board " + board_name(out.board) + ")";
    }
    for (const auto& [option, v] : out.part_args) {
        // On a board with as many GPIOs as kMaxGpios, a second parse would repeat the first with
        // the same limit. On a smaller one the kept texts are parsed again, only for the error:
        // cfg is thrown away.
        if (board_pins == kMaxGpios) break;  // taken as they came
        DeviceConfig cfg;
        const DeviceBus bus = option == "--spi"   ? DeviceBus::spi
                              : option == "--i2c" ? DeviceBus::i2c
                                                  : DeviceBus::pins;
        const std::size_t eq = v.find('=');
        // The bus options kept their key, so "0=adc:ch0=512" has to lose its "0=" before the
        // parse. In a --part text the first '=' belongs to a parameter, as in "hc-sr04:trig=23",
        // so that text stays whole.
        const std::string text = bus == DeviceBus::pins || eq == std::string::npos ? v : v.substr(eq + 1);
        if (auto e = parse_device_config(bus, text, cfg, board_pins)) return option + ": " + *e;
    }
    // The first range check the wires get, so it is made for the largest board too.
    for (auto [x, y] : out.wires) {
        const unsigned count = board_profile(out.board).gpio_count;
        for (unsigned p : {x, y}) {
            if (p >= count)
                return "--wire " + std::to_string(x) + "," + std::to_string(y) + ": GPIO " +
                       std::to_string(p) + " is out of range 0-" + std::to_string(count - 1) +
                       " for the board " + board_name(out.board);
        }
    }
    // Having pins but no file is only a warning, while a file without pins is an error above, as
    // there would be nothing to write.
    if (out.vcd_file.empty()) {
        if (!out.vcd_pins.empty()) warnings.emplace_back("--vcd-pins does nothing without --vcd");
        if (out.vcd_timescale_set) warnings.emplace_back("--vcd-timescale does nothing without --vcd");
    }
    if (out.real_time && out.access_cost)
        warnings.emplace_back("--access-cost does nothing with --real-time");
    if (out.real_time && out.duration) warnings.emplace_back("--duration does nothing with --real-time");
    return {};
}

}  // namespace

// Walks the arguments up to PROGRAM, lets the table's handlers fill out, then checks the
// combinations. On success consumed is the index of PROGRAM: for --vcd a.vcd --vcd-pins 17 prog x
// it is 4. Handlers write straight into out, so after an error it may be partly filled and should
// not be used.
ParseResult parse_runner_options(const std::vector<std::string>& args, RunnerOptions& out) {
    ParseResult r;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string a = args[i];
        // Skipped and counted as consumed, so that a PROGRAM whose name starts with '-' can follow
        // it.
        if (a == "--") {
            ++i;
            break;
        }
        // The first argument that is not an option ends the walk, leaving PROGRAM's own options
        // alone. A lone "-" and an empty argument count as such too.
        if (a.size() < 2 || a[0] != '-') break;
        std::optional<std::string> inline_value;  // the VALUE of "--name=VALUE"
        const RunnerOption* o = find_option(a, inline_value);
        if (o == nullptr) {
            r.error = "unknown option '" + a + "'";
            return r;
        }
        std::string v;
        // An option of this kind does not look at the next argument: in "--bus-log FILE" the word
        // FILE is taken as PROGRAM.
        if (optional_value(*o)) {
            if (inline_value && inline_value->empty()) {
                r.error =
                    std::string(o->name) + "= wants a file name (or " + o->name + " for standard error)";
                return r;
            }
            v = inline_value.value_or("");
        } else if (o->value != nullptr) {
            if (inline_value) {
                v = *inline_value;
            } else if (i + 1 < args.size()) {
                // The next argument is taken as it is, even if it starts with '-', so "-5" can be
                // a value. Stepping i here keeps the loop from reading it again as an option.
                v = args[++i];
            } else {
                r.error = a + " needs a value";
                return r;
            }
        }
        // Catches both "--vcd=" and an empty argument after --vcd. An empty name must not reach
        // the options, where an empty vcd_file means that no dump is wanted.
        if (file_value(*o) && v.empty()) {
            r.error = std::string(o->name) + " wants a file name";
            return r;
        }
        r.error = o->handler(v, out, r.warnings);
        if (!r.error.empty()) return r;
        // A flag given as "--real-time=x" is refused here. Its handler has already run, but the
        // error makes the result void.
        if (o->value == nullptr && inline_value) {
            r.error = "option '" + a + "' takes no value";
            return r;
        }
    }
    // Has to wait for the end of the loop, because --board or --vcd may come after the options
    // that depend on them.
    r.error = check_combinations(out, r.warnings);
    if (r.error.empty()) r.consumed = i;
    return r;
}

// Builds the help from the same table the parser uses, so a new entry in kRunnerOptions shows up
// here by itself; only the text round the list is fixed.
std::string runner_usage() {
    auto list = [](std::span<const std::string_view> kinds) {
        std::string out;
        for (std::string_view k : kinds) out += (out.empty() ? "" : ", ") + std::string(k);
        return out;
    };
    constexpr std::size_t kHelpColumn = 23;
    std::string options;
    for (const RunnerOption& o : kRunnerOptions) {
        std::string line = std::string("  ") + o.name;
        if (o.value != nullptr)
            line += (o.value[0] == '=' || o.value[0] == '[' ? "" : " ") + std::string(o.value);
        // Pads to the help column: "  --vcd FILE" is 12 characters long and gets 11 spaces. An
        // entry that already reaches the column, such as --spi with its 25 characters, gets two
        // spaces and its help starts further right.
        line += line.size() < kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
        std::string help = o.help;
        for (auto [token, kinds] :
             {std::pair{"{spi}", spi_target_kinds()}, std::pair{"{i2c}", i2c_target_kinds()}}) {
            // The 5 is the length of either token. Only the first occurrence of each is replaced,
            // so a help text can use a token once.
            if (std::size_t at = help.find(token); at != std::string::npos) help.replace(at, 5, list(kinds));
        }
        // Indents the lines after the first. The search goes on from just behind the newline, and
        // the inserted spaces hold no newline, so each break is handled once.
        for (std::size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1)) {
            help.insert(nl + 1, kHelpColumn, ' ');
        }
        options += line + help + "\n";
    }
    return "usage: sorvel-sim [options] PROGRAM [ARGS...]\n"
           "Runs PROGRAM against the simulated first-generation Raspberry Pi SoC (its /dev/mem accesses are "
           "simulated).\n"
           "\n" +
           options +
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
           "Exit status: PROGRAM's, or 128+N if it was killed by signal N; 0 when --duration ended\n"
           "it; 124 when the hang guard stopped it; 74 when PROGRAM succeeded but an output could\n"
           "not be written; 2 for bad options, a refused program, a state file in use or a bad pin\n"
           "script; 127 when PROGRAM cannot be started or the preload library is missing.\n";
}

}  // namespace sorvel_sim
