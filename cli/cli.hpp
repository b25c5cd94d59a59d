// SPDX-License-Identifier: MIT
// The sorvel command line: parsing into a Request (no register access, so that bad input changes
// nothing on the board) and running a Request against the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board.hpp"
#include "sorvel_common/numbers.hpp"

namespace sorvel_cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDevice = 1;  // the device said no (NACK, timeout), or the library failed
inline constexpr int kExitUsage = 2;

// ---- numbers --------------------------------------------------------------------------------

// The project's number grammar (common/sorvel_common/numbers.hpp): a non-negative integer,
// decimal or hexadecimal with 0x/0X, at most `max`; no sign, no blanks.
using sorvel_common::NumberError;
using sorvel_common::parse_number;

/// A duration: a time of the project's grammar ("1.5s", "250ms", "100us") coming to whole
/// microseconds, more than 0 and at most a million seconds. A number without a unit is read as
/// seconds and `*bare` (where given) is set, for the warning. Empty optional on any error.
std::optional<std::uint64_t> parse_duration_us(std::string_view text, bool* bare = nullptr);

/// The SPI divider for `hz` (1 or more) of a core clock: the smallest even one, 2-65536, whose
/// clock is not faster.
std::uint32_t spi_divider_for(std::uint64_t core_clock_hz, std::uint32_t hz);

/// GPIO numbers 0-57 (the board's range is checked once the library knows it) from one argument: "17",
/// "17,18", "20-23", "4,20-23". Appends to `out` (no duplicates, in the order given); returns an error text
/// naming the bad part, or "".
std::string parse_pin_list(std::string_view text, std::vector<std::uint8_t>& out);

/// As above, also taking physical header pins: "J8-11" (GPIO 17; "j8-11" as well) and "P1-11" (P1 of
/// the second board revision). A supply pin is refused with a line naming it ("J8-1 is a 3.3V pin, not
/// a GPIO"). `*named` (where given) is set to the header a name used; J8 and P1 names do not mix.
std::string parse_pin_list(std::string_view text, std::vector<std::uint8_t>& out,
                           std::optional<Header>* named);

/// The GPIO of a header pin name ("J8-11", "p1-3"): true and `gpio`, `header` set when `text` has the form
/// of one (`error` says what is wrong with it, "" when it is a GPIO); false when it is no header name.
bool header_pin_name(std::string_view text, unsigned& gpio, Header& header, std::string& error);

/// A frequency: "1000", "50Hz", "1kHz", "1.5kHz", "2MHz" (case of the unit free), in millihertz, above 0 and
/// at most 1 GHz. Empty optional on any error.
std::optional<std::uint64_t> parse_frequency_mhz(std::string_view text);
/// A duty cycle "25%", "12.5%", "0%"-"100%" (at most two decimals) in hundredths of a percent.
std::optional<std::uint32_t> parse_duty_bp(std::string_view text);
/// The PWM clock divisor (1-4095) and range for `freq_mhz` from an oscillator of `osc_hz`: the smallest
/// divisor whose range (the nearest, 2 or more) fits 32 bits, which gives the finest duty. False where no
/// divisor and range give the frequency (above osc/2, or below osc/(4095 * 0xFFFFFFFF)).
bool pwm_clock_for(std::uint32_t osc_hz, std::uint64_t freq_mhz, std::uint32_t& divisor,
                   std::uint32_t& range);
/// "1000 Hz", "0.5 Hz", "19200.123 Hz" for a frequency in millihertz.
std::string hz_text(std::uint64_t mhz);

// ---- requests -------------------------------------------------------------------------------

enum class Command : std::uint8_t {
    help,
    version,
    pins,
    get,
    set,
    funcs,
    wait,
    monitor,
    timer,
    i2c_scan,
    i2c_get,
    i2c_set,
    i2c_transfer,
    i2c_dump,
    spi,
    pwm,
};

/// The words of `set`, applied in the order given.
enum class SetWord : std::uint8_t { ip, op, a0, a1, a2, a3, a4, a5, pu, pd, pn, dh, dl };
const char* set_word_name(SetWord w);

enum class Edge : std::uint8_t { rising, falling, both };

inline constexpr int kSpiNoChipSelect = 3;  // --cs none: the chip-select field value that drives no line

struct Request {
    Command command = Command::help;
    std::string help_topic;  // help: "" for the overview, else a command ("get", "i2c", ...)
    bool json = false;

    // pins
    Header header = Header::j8;
    bool header_given = false;  // --header; otherwise the board's, or --all on a compute module
    bool all = false;
    // get, set, funcs, wait
    std::vector<std::uint8_t> pins;
    std::optional<Header>
        named_header;  // a PIN given as J8-N or P1-N (also --pin): checked against the board's
    std::vector<SetWord> words;
    // wait
    Edge edge = Edge::both;
    std::optional<std::uint64_t> timeout_us;
    std::uint32_t count = 1;  // 0: no limit
    bool poll = false;        // wait --poll: the register poll even where the kernel has the edges
    std::uint8_t bias = 0;    // wait, monitor --bias: a sorvel_bias
    std::uint32_t debounce_us = 0;
    bool realtime = false;  // --realtime: wall-clock stamps
    // i2c
    std::uint8_t address = 0;
    std::uint8_t reg = 0;
    std::vector<std::uint8_t> bytes;  // i2c set/transfer: written; spi: sent
    bool has_write = false;
    std::uint32_t read_count = 0;
    bool word = false;  // i2c get/set --word: one SMBus word, low byte first (read_count 2, bytes low, high)
    std::optional<std::uint32_t> baud;         // --baud
    std::optional<std::uint16_t> i2c_divider;  // --divider
    // spi
    int cs = 0;  // 0, 1 or kSpiNoChipSelect
    std::uint8_t mode = 0;
    std::uint32_t spi_divider = 256;         // 2-65536, even
    std::optional<std::uint32_t> spi_speed;  // --speed: the divider is the board's core clock's
    bool cs_high = false;
    // pwm
    std::uint8_t channel = 0;
    std::optional<std::uint32_t> divisor;
    std::optional<std::uint32_t> range;
    std::optional<std::uint32_t> data;
    bool markspace = true;
    bool off = false;
    std::optional<std::uint8_t> pwm_pin;
    std::optional<std::uint64_t>
        freq_mhz;  // --freq, in millihertz: divisor and range from the board's oscillator
    std::optional<std::uint32_t> duty_bp;  // --duty, in hundredths of a percent (2500: 25%)
};

struct Parsed {
    Request request;
    std::string error;                  // the whole error line without the newline, "" when parsing succeeded
    std::vector<std::string> warnings;  // whole lines without the newline (a time without a unit)
};

/// Parses the arguments after the program name.
Parsed parse(const std::vector<std::string>& args);

struct Parser;
class Cursor;

/// One command of `sorvel`: its name, its arguments as `sorvel --help` lists them (a '\n' breaks
/// the line), what it does (the rest of that line), its usage text (`sorvel NAME --help`), the
/// request's command, and the parser of its arguments (which may name another command: i2c's
/// subcommands).
struct CommandWord {
    std::string_view name;
    const char* synopsis;
    const char* help;
    const char* usage;
    Command command;
    bool (Parser::*handler)(Cursor& args);
};

/// Every command, in the order `sorvel --help` lists them.
std::span<const CommandWord> command_words();

/// Usage text: the overview for "", else the command's ("get", "i2c", ...).
std::string usage(std::string_view topic);

/// Runs a parsed request: initialises the library where the command needs the board, prints
/// the result on `out` and device errors (one line) on `err`. Returns the exit status.
int run(const Request& r, std::FILE* out, std::FILE* err);

// ---- output helpers (exposed for tests) -----------------------------------------------------

/// "input", "output", "alt0" ... "alt5" for a function-select code.
const char* function_key(std::uint8_t fsel);
/// The function column of the tables: "input", "output", "ALT0 SDA1", "ALT2".
std::string function_text(unsigned gpio, std::uint8_t fsel);
/// The i2cdetect-style grid of 0x08-0x77 with the addresses in `found` shown.
std::string scan_grid(const std::vector<std::uint8_t>& found);
/// The i2cdump-style table of registers 0x00-0xff, 16 a row with the ASCII column: `regs[i]` is the byte
/// of register i, or -1 for a register that was not acknowledged (shown XX, and X in the ASCII column).
std::string dump_table(const std::vector<int>& regs);

}  // namespace sorvel_cli
