// SPDX-License-Identifier: MIT
// SPI0 master of the simulated SoC, and the interface of the targets on its chip selects.
//
// The model follows the polled (non-DMA, non-LoSSI) use of the block: bytes written to FIFO while
// TA is set enter a 64-byte transmit FIFO, are shifted out one at a time, each taking 9 periods
// of the SPI clock (8 bits, then one idle clock: the gap the controller leaves between bytes in
// polled mode), and at each byte's completion the target on the active chip select
// exchanges it for one received byte, which enters a 64-byte receive FIFO. All of this is computed
// lazily from the time of each register access; nothing runs between accesses.
//
// Registers (word offsets) and what is not modelled:
//  - CS   (0): CS field, CPHA, CPOL, CLEAR, CSPOL0-2, TA, DONE, RXD, TXD, RXR, RXF are modelled.
//    CSPOL (6), DMAEN (8), INTD (9), INTR (10), ADCS (11), REN (12), LEN (13), LMONO (14),
//    TE_EN (15), DMA_LEN (24), LEN_LONG (25) are stored and read back but have no effect: no
//    DMA, no interrupts, no bidirectional (3-wire) mode, no LoSSI. Setting any of them is recorded
//    to the diagnostics channel as an unmodelled use. Bits 26-31 are reserved and read 0.
//    CSPOL, the common polarity, is approximate: the chip-select lines follow CSPOL0/CSPOL1 alone,
//    active while TA is set and inactive while it is 0. The register documentation says that with
//    TA 0 the lines follow CS and CSPOL; whether a board then holds an active-high line asserted
//    between transfers no source here settles, so the report of a write of the bit says so.
//    A CS field of 3 (reserved on the SoC; programs use it for "no chip select") runs transfers
//    with no chip-select line driven and no target selected: MISO reads its pin's pull (below).
//  - FIFO (1): 8-bit data only (the DMA-mode first-word DLEN/CS write is not modelled; a FIFO
//    write with TA clear is dropped and reported as an unmodelled use).
//  - CLK  (2): CDIV, bits 15-0. SCLK = 250 MHz / CDIV; 0 means 65536. The hardware uses even
//    dividers only: an odd value is rounded down, so 1 rounds to 0 and means 65536 (as the
//    BSC's DIV 1 means 32768).
//
// Pin mux: a byte reaches the target on the selected chip select only while SCLK, MOSI and MISO
// are in SPI0's function (GPIO 9-11 ALT0, or 37-39 ALT0) and so is that chip select's pin (CE0:
// GPIO 8 or 36, CE1: GPIO 7 or 35; CS field 2 and 3 need none). Otherwise no target sees a clock
// and the controller shifts in what its MISO input gives (the MISO pin's pull or driven level if
// MISO is routed, 0 if not), as it does with nothing on the chip select; the first such byte of a transfer is
// reported as unrouted ("SPI0 transfer with GPIO 11 in INPT"). A target sees its chip select asserted
// (select(true)) only if the chip select's pin is routed when TA goes 1 (or the chip select changes during a
// transfer), and released (select(false)) only if it saw it asserted; a pin that leaves or enters SPI0's
// function in the middle of a transfer changes neither (approximated: on a board the target
// would see the line go to the pin's pull). A model used alone (no GPIO model connected) takes
// every line as routed.
//
// Bus lines: the model also draws the waveform of its lines (line_level(), line_transitions()):
// SCLK idles at CPOL and gives 8 pulses per byte, then stays idle for the ninth period; MOSI and MISO (the
// target's answer) change MSB first: with CPHA 0 at the start of each bit period (the previous
// period's trailing clock edge, half a clock before the sampling edge), with CPHA 1 a propagation delay
// (one core clock cycle, at most a quarter period) after the leading edge that launches the bit; CE0/CE1 are
// active (level CSPOLn) while TA is set with that chip select. The MISO bits of a byte are known when the
// target answers, at the byte's end; an observer that evaluated the lines in the middle of the byte sees
// them late (at its next evaluation).
//  - DLEN (3), LTOH (4), DC (5): stored and read back (16, 4 and 32 bits), no effect; any write is
//    reported as an unmodelled use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/devices/bus_target.hpp"
#include "sorvel_sim/models/lines.hpp"
#include "sorvel_sim/models/register_map.hpp"

namespace sorvel_sim {

// ---- SPI0 register map -------------------------------------------------------------------------
namespace spi0 {

inline constexpr std::uint32_t kCs = 0;    // control and status
inline constexpr std::uint32_t kFifo = 1;  // TX/RX FIFO data
inline constexpr std::uint32_t kClk = 2;   // clock divider
inline constexpr std::uint32_t kDlen = 3;  // DMA data length
inline constexpr std::uint32_t kLtoh = 4;  // LoSSI output hold delay
inline constexpr std::uint32_t kDc = 5;    // DMA DREQ controls
inline constexpr std::uint32_t kRegisterCount = 6;

// Bitfields in CS
inline constexpr std::uint32_t kCsCs = 0x00000003;       // chip select field
inline constexpr std::uint32_t kCsCpha = 0x00000004;     // clock phase
inline constexpr std::uint32_t kCsCpol = 0x00000008;     // clock polarity
inline constexpr std::uint32_t kCsClearTx = 0x00000010;  // write 1: empty the TX FIFO; reads 0
inline constexpr std::uint32_t kCsClearRx = 0x00000020;  // write 1: empty the RX FIFO; reads 0
inline constexpr std::uint32_t kCsClear = 0x00000030;
inline constexpr std::uint32_t kCsCspol = 0x00000040;  // general CS polarity (stored only)
inline constexpr std::uint32_t kCsTa = 0x00000080;     // transfer active
inline constexpr std::uint32_t kCsDmaen = 0x00000100;
inline constexpr std::uint32_t kCsIntd = 0x00000200;
inline constexpr std::uint32_t kCsIntr = 0x00000400;
inline constexpr std::uint32_t kCsAdcs = 0x00000800;
inline constexpr std::uint32_t kCsRen = 0x00001000;
inline constexpr std::uint32_t kCsLen = 0x00002000;
inline constexpr std::uint32_t kCsLmono = 0x00004000;
inline constexpr std::uint32_t kCsTeEn = 0x00008000;
inline constexpr std::uint32_t kCsDone = 0x00010000;    // RO: TA set, TX FIFO empty, shifter idle
inline constexpr std::uint32_t kCsRxd = 0x00020000;     // RO: RX FIFO not empty
inline constexpr std::uint32_t kCsTxd = 0x00040000;     // RO: TX FIFO has space
inline constexpr std::uint32_t kCsRxr = 0x00080000;     // RO: RX FIFO needs reading (3/4 full, TA set)
inline constexpr std::uint32_t kCsRxf = 0x00100000;     // RO: RX FIFO full
inline constexpr std::uint32_t kCsCspol0 = 0x00200000;  // CS line n active high: kCsCspol0 << n
inline constexpr std::uint32_t kCsCspolAll = 0x00E00000;
inline constexpr std::uint32_t kCsDmaLen = 0x01000000;
inline constexpr std::uint32_t kCsLenLong = 0x02000000;
inline constexpr int kCsCspolShift = 21;
inline constexpr int kCsModeShift = 2;

// Bits that are stored; CLEAR and the status bits are not, bits 26-31 are reserved.
inline constexpr std::uint32_t kCsStored = 0x03E0FFCF;
// Stored bits whose function (DMA, interrupts, 3-wire, LoSSI) is not modelled.
inline constexpr std::uint32_t kCsUnmodelled = kCsCspol | kCsDmaen | kCsIntd | kCsIntr | kCsAdcs | kCsRen |
                                               kCsLen | kCsLmono | kCsTeEn | kCsDmaLen | kCsLenLong;

// Power-on values (REN resets to 1 on this SoC).
inline constexpr std::uint32_t kCsReset = kCsRen;
inline constexpr std::uint32_t kLtohReset = 0x1;
inline constexpr std::uint32_t kDcReset = 0x30201020;

inline constexpr std::uint32_t kClkCdiv = 0x0000FFFF;
inline constexpr std::uint32_t kDlenLen = 0x0000FFFF;
inline constexpr std::uint32_t kLtohTh = 0x0000000F;

inline constexpr std::size_t kFifoDepth = 64;  // bytes, each direction
inline constexpr unsigned kChipSelects = 3;

}  // namespace spi0

/// The lines of SPI0 that the model drives, as numbered by line_level() and line_transitions().
enum class SpiLine : unsigned { ce0 = 0, ce1 = 1, miso = 2, mosi = 3, sclk = 4 };

/// The SPI0 block. Its public methods besides the Device interface are the test back door.
class Spi0Model final : public RegisterTableDevice, public LineDriver {
  public:
    /// No target on any chip select (the SoC puts loopbacks there), registers at power-on
    /// values.
    Spi0Model();
    ~Spi0Model() override;

    // ---- Device ----
    [[nodiscard]] const char* name() const override { return "spi0"; }
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    /// Registers, FIFOs and counters back to power-on, and the attached targets reset (a power
    /// cycle of the bus). Back-door settings stay: the targets stay attached, the never-done
    /// fault and the byte-time override stay (see clear_setup()).
    void reset() override;
    /// Never-done fault off, byte-time override gone, the targets' faults and timings cleared.
    void clear_setup() override;
    /// The end of the byte in the shifter.
    [[nodiscard]] std::optional<Time> next_event(Time now) const override {
        if (in_flight_ && done_at_ > now) return done_at_;
        return std::nullopt;
    }

    // ---- targets ----
    /// Puts `target` on chip select `cs` (0..2); nullptr leaves the line unconnected (MISO reads 0xFF).
    /// Returns the previous target (or `target` itself if cs > 2). On the line of a running
    /// transfer the old target is deselected and the new one selected.
    std::unique_ptr<SpiTarget> attach(unsigned cs, std::unique_ptr<SpiTarget> target);
    /// The target on `cs` (nullptr if none or cs > 2).
    [[nodiscard]] SpiTarget* target(unsigned cs) const;
    /// Calls reset() on every attached target.
    void reset_targets();

    // ---- faults and timing ----
    /// Fault: DONE never reads 1 (a program polling for it hangs).
    void set_never_done(bool on) { never_done_ = on; }
    [[nodiscard]] bool never_done() const { return never_done_; }
    /// Fixed time per byte instead of 8 SPI clock periods (nullopt: back to the divider).
    void set_byte_time_override(std::optional<Time> t) { byte_time_override_ = t; }
    /// Time to shift one byte with the current settings.
    [[nodiscard]] Time byte_time() const;

    // ---- state as the hardware holds it ----
    [[nodiscard]] std::uint32_t cs_register() const { return cs_; }  // stored bits, no status
    /// CDIV as written (0..65535).
    [[nodiscard]] std::uint16_t clock_divider() const {
        return static_cast<std::uint16_t>(stored(spi0::kClk));
    }
    /// The divider the hardware applies: odd values rounded down, 0 (and so 1) meaning 65536.
    [[nodiscard]] std::uint32_t effective_divider() const;
    [[nodiscard]] std::uint32_t sclk_hz() const {
        return static_cast<std::uint32_t>(core_clock_hz_ / effective_divider());
    }
    /// The core clock that CDIV divides (default kCoreClockHz; the board profile sets it, reset()
    /// keeps it).
    void set_core_clock_hz(std::uint64_t hz) { core_clock_hz_ = hz; }
    [[nodiscard]] std::uint64_t core_clock_hz() const { return core_clock_hz_; }
    [[nodiscard]] std::uint8_t data_mode() const {
        return static_cast<std::uint8_t>((cs_ >> spi0::kCsModeShift) & 3);
    }
    [[nodiscard]] std::uint8_t chip_select_field() const {
        return static_cast<std::uint8_t>(cs_ & spi0::kCsCs);
    }
    /// CSPOL0..2 as a 3-bit mask (bit n: line n active high).
    [[nodiscard]] std::uint8_t cs_polarity_bits() const {
        return static_cast<std::uint8_t>((cs_ & spi0::kCsCspolAll) >> spi0::kCsCspolShift);
    }
    [[nodiscard]] bool transfer_active() const { return (cs_ & spi0::kCsTa) != 0; }
    [[nodiscard]] std::uint32_t dlen() const { return dlen_; }
    [[nodiscard]] std::uint32_t ltoh() const { return ltoh_; }
    [[nodiscard]] std::uint32_t dc() const { return dc_; }
    /// FIFO levels as of the last access (no catch-up).
    [[nodiscard]] std::size_t tx_level() const { return tx_.size(); }
    [[nodiscard]] std::size_t rx_level() const { return rx_.size(); }
    [[nodiscard]] bool byte_in_flight() const { return in_flight_; }

    // ---- bus lines ----
    // ---- LineDriver: lines numbered as SpiLine; the hook is called before and after a change ----
    /// Brings the shifter up to time `t` (what a register access at `t` would see first).
    void advance_to(Time t) override { catch_up(t); }
    [[nodiscard]] bool line_level(unsigned line, Time t) const override { return wave_.level(line, t); }
    LineScan line_transitions(unsigned line, Time from, Time to, std::span<LineEdge> out) const override {
        return wave_.transitions(line, from, to, out);
    }
    [[nodiscard]] bool line_level(SpiLine line, Time t) const {
        return line_level(static_cast<unsigned>(line), t);
    }

    // ---- counters ----
    [[nodiscard]] std::uint64_t bytes_exchanged() const { return bytes_total_; }
    [[nodiscard]] std::uint64_t bytes_exchanged(unsigned cs) const {
        return cs < spi0::kChipSelects ? bytes_cs_[cs] : 0;
    }
    /// Number of TA 0 -> 1 edges.
    [[nodiscard]] std::uint64_t transfers() const { return transfers_; }
    /// Chip select (CS field, 0..3) of the most recent transfer; nullopt if none yet.
    [[nodiscard]] std::optional<unsigned> last_chip_select() const { return last_cs_; }
    /// Times the shifter stopped because the RX FIFO was full.
    [[nodiscard]] std::uint64_t rx_stalls() const { return rx_stalls_; }
    /// Bytes abandoned in the shifter because TA was cleared before they completed.
    [[nodiscard]] std::uint64_t aborted_bytes() const { return aborted_; }

  private:
    std::uint64_t core_clock_hz_ = kCoreClockHz;
    // Fixed-capacity byte FIFO: register accesses never allocate.
    class ByteFifo {
      public:
        [[nodiscard]] bool empty() const { return count_ == 0; }
        [[nodiscard]] bool full() const { return count_ == spi0::kFifoDepth; }
        [[nodiscard]] std::size_t size() const { return count_; }
        void clear() { head_ = count_ = 0; }
        void push(std::uint8_t b) {
            buf_[(head_ + count_) % spi0::kFifoDepth] = b;
            ++count_;
        }
        std::uint8_t pop() {
            const std::uint8_t b = buf_[head_];
            head_ = (head_ + 1) % spi0::kFifoDepth;
            --count_;
            return b;
        }

      private:
        std::array<std::uint8_t, spi0::kFifoDepth> buf_{};
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    void catch_up(Time now);
    void try_start(Time t);
    void complete_byte();
    void write_cs(std::uint32_t value, Time now);
    void select_line(unsigned cs, Time t);
    void release_line(Time t);
    [[nodiscard]] std::uint32_t cs_status() const;
    // Whether the byte starting at `t` reaches the selected target through the pin mux (SCLK,
    // MOSI, MISO and the chip select's pin in SPI0's function); reports once per transfer if not.
    bool reaches_target(Time t);
    // Whether chip select `cs`'s pin is in SPI0's function (CE2 and CS 3 have none: true).
    [[nodiscard]] bool cs_routed(unsigned cs) const;
    bool unrouted_reported_ = false;
    void draw_idle_lines();
    // Reports an unmodelled use to the diagnostics channel.
    void unmodelled(std::uint32_t word, Time t, const char* what) const;

    std::array<std::unique_ptr<SpiTarget>, spi0::kChipSelects> targets_;

    std::uint32_t cs_ = spi0::kCsReset;
    std::uint32_t dlen_ = 0;
    std::uint32_t ltoh_ = spi0::kLtohReset;
    std::uint32_t dc_ = spi0::kDcReset;

    ByteFifo tx_;
    ByteFifo rx_;
    bool in_flight_ = false;
    std::uint8_t shift_byte_ = 0;
    std::uint8_t shift_miso_ = 0xFF;  // the target's answer to shift_byte_
    Time done_at_ = 0;
    Time byte_start_ = 0;
    bool stalled_ = false;
    std::optional<unsigned> active_cs_;  // line selected by the running transfer (CS field, 0..3)
    std::array<bool, spi0::kChipSelects> target_selected_{};  // told select(true), not yet select(false)

    bool never_done_ = false;
    std::optional<Time> byte_time_override_;

    std::uint64_t bytes_total_ = 0;
    std::array<std::uint64_t, spi0::kChipSelects> bytes_cs_{};
    std::uint64_t transfers_ = 0;
    std::optional<unsigned> last_cs_;
    std::uint64_t rx_stalls_ = 0;
    std::uint64_t aborted_ = 0;

    // 16 clock edges and 8 bits each way of the byte in the shifter.
    LineWave<64> wave_;
};

}  // namespace sorvel_sim
