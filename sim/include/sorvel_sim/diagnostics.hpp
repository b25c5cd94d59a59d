// SPDX-License-Identifier: MIT
// The diagnostics channel: guest errors the models see, in one place.
//
// A program can do things to a register block that the hardware takes without complaint but that
// are wrong: a write without the password a register demands, a change while a clock is busy, a
// read of a register that has no value, a FIFO written full or read empty, a feature the model
// does not model. The models report each one here (kind, block, register, virtual time, one line
// of text) and carry on as the hardware would. Reports come from inside the trap (signal
// context): report() formats into a fixed table and writes with write(2) only.
//
// The runner echoes each kind once on standard error (every report with --diagnostics=all); in a
// test the channel is silent, and the library tests' shared fixture expects it empty after every
// test. Soc::reset() clears it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

enum class DiagnosticKind : std::uint8_t {
    no_password,     ///< a write without the write-enable code the register needs (ignored)
    busy_change,     ///< a change the hardware forbids while a clock generator is busy
    no_value,        ///< a register the model has no value for (write-only, absent)
    fifo_overflow,   ///< a FIFO written while full (the data is lost)
    fifo_underflow,  ///< a FIFO read while empty
    unmodelled,      ///< a use of the block that the model does not model
    unrouted,        ///< a bus transfer while a line it needs is not routed to a pin by the mux
    timing,          ///< accesses closer together than a setup or hold time the hardware needs
    board,           ///< a use that collides with what the board's kernel or GPU does
    power_domain,    ///< a power-manager write that would switch a power domain on a board
    fast_wait,       ///< with fast waits, a poll's time jumped to the next event (fewer polls than a board)
    device,          ///< a use an attached part does not take (its SPI mode, clock rate, a command)
};
inline constexpr std::size_t kDiagnosticKinds = 12;

/// "no-password", "busy-change", "no-value", "fifo-overflow", "fifo-underflow", "unmodelled",
/// "unrouted", "timing", "board", "power-domain", "fast-wait", "device".
[[nodiscard]] const char* diagnostic_kind_name(DiagnosticKind k);

/// One report.
struct Diagnostic {
    DiagnosticKind kind;
    std::string block;   ///< the block's name ("clk")
    std::uint32_t word;  ///< register word offset in the block
    std::string reg;     ///< the register's name ("CM_PWMCTL")
    Time time;           ///< virtual time of the access
    std::string text;    ///< what happened, one line
    /// "no-password: clk CM_PWMCTL (+0x0a0) at 1000 ns: write without the password ..."
    [[nodiscard]] std::string line() const;
};
std::ostream& operator<<(std::ostream& os, const Diagnostic& d);

class Diagnostics {
  public:
    /// Reports held; later ones are still counted (and echoed).
    static constexpr std::size_t kCapacity = 4096;
    /// What the channel writes to its descriptor as reports come.
    enum class Echo : std::uint8_t { none, first_of_kind, all };

    /// A report from `block`'s model about its register `word` at time `t`. Safe in the trap.
    void report(DiagnosticKind kind, const Device& block, std::uint32_t word, Time t,
                const char* text) noexcept;
    /// The same with a value (what was written or read) appended: "... (value 0x00000011)".
    void report(DiagnosticKind kind, const Device& block, std::uint32_t word, Time t, const char* text,
                std::uint32_t value) noexcept;

    /// The reports held, oldest first; with a kind, only those.
    [[nodiscard]] std::vector<Diagnostic> entries() const;
    [[nodiscard]] std::vector<Diagnostic> entries(DiagnosticKind k) const;
    /// Reports of a kind, or of every kind, since the last clear().
    [[nodiscard]] std::uint64_t count(DiagnosticKind k) const;
    [[nodiscard]] std::uint64_t total() const;
    [[nodiscard]] bool empty() const { return total() == 0; }
    /// Every held report's line, one per line (for a test's failure message).
    [[nodiscard]] std::string summary() const;
    void clear();
    /// The reports held, and the channel cleared: for a test that provokes them on purpose.
    std::vector<Diagnostic> take();

    void set_echo(Echo e, int fd = 2);
    [[nodiscard]] Echo echo() const;
};

/// The process's diagnostics channel (the Soc's: Soc::diagnostics() is this one).
Diagnostics& diagnostics();

}  // namespace sorvel_sim
