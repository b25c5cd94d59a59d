// SPDX-License-Identifier: MIT
// BSC1, the SoC's I2C master, with the targets attached to its bus.
//
// The controller is evaluated lazily: every register access first runs the bus up to the
// access time (address phases, bytes, STOPs and repeated STARTs that completed meanwhile, each
// one call into the addressed target), then performs the access. Nothing runs between accesses.
//
// Bus timing: the bus clock is the 250 MHz core clock divided by CDIV (rounded down to an even
// value as the hardware does, 0 meaning 32768), latched when a transfer starts. An address
// phase and every data byte take 9 bit times (8 bits and the acknowledge). Writes take a byte
// from the FIFO when the byte begins; reads put a byte into the FIFO when it has been received.
// The START takes one bit time before the address phase (SDA falls half-way with SCL high, then
// SCL falls), and so does a repeated START; the STOP takes one bit time after the last phase: TA
// stays set and DONE is set only at its end. (Approximate: the board's START and STOP setup and
// hold times are fractions of a bit time that depend on DEL and the bus's rise time.) S.TXW is
// set during a write while the FIFO is under a quarter full and holds fewer bytes than the
// transfer still needs. C.CLEAR during a transfer aborts it: the byte in progress is not clocked
// further (no acknowledge), S.ERR is set and the controller sends STOP.
//
// Bus lines (line_level(), line_transitions()): each of the 9 bits of a phase is one bit time with
// SCL low in its first half and high in its second, SDA changing a quarter bit in (while SCL is
// low). A START takes a bit time before the address phase (SDA falls while SCL is high; a
// repeated START first raises SDA with SCL high); a STOP follows the last bit (SDA rises
// while SCL is high, within a quarter bit). While the master waits for the FIFO, or a target
// stretches the clock, SCL stays low. What a target drives (its acknowledge, the data of a read) is
// known when the bit phase ends; an observer that evaluated the lines in the middle of that phase
// sees those bits late (at its next evaluation).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/devices/bus_target.hpp"
#include "sorvel_sim/models/lines.hpp"
#include "sorvel_sim/models/register_map.hpp"

namespace sorvel_sim {

/// One entry of the controller's bus log.
struct I2cEvent {
    enum class Kind : std::uint8_t {
        start,           // START + address phase: addr, read, ack (target acknowledged its address)
        repeated_start,  // repeated START + address phase, same fields
        byte,            // data byte: byte, read (direction), ack (target's on writes, master's on reads)
        stop,            // STOP condition
        clock_stretch_timeout,  // the target held SCL past the CLKT limit; the transfer was ended
    };
    Time time = 0;  // when the event completed on the bus
    Kind kind = Kind::start;
    std::uint8_t addr = 0;  // 7-bit target address of the transfer
    bool read = false;
    std::uint8_t byte = 0;
    bool ack = false;
};

/// "start 0x50 W ack", "rstart 0x50 R nack", "byte W 0x12 ack", "stop", "clkt".
std::string describe(const I2cEvent& e);

/// The lines of BSC1, as numbered by line_level() and line_transitions().
enum class BscLine : unsigned { sda = 0, scl = 1 };

class Bsc1Model final : public RegisterTableDevice, public LineDriver {
  public:
    // Register word offsets.
    static constexpr std::uint32_t kC = 0;     // control
    static constexpr std::uint32_t kS = 1;     // status
    static constexpr std::uint32_t kDlen = 2;  // data length
    static constexpr std::uint32_t kA = 3;     // target address
    static constexpr std::uint32_t kFifo = 4;  // data FIFO
    static constexpr std::uint32_t kDiv = 5;   // clock divider
    static constexpr std::uint32_t kDel = 6;   // data delay
    static constexpr std::uint32_t kClkt = 7;  // clock-stretch timeout

    // Bitfields in C. Bit 1 is reserved on the hardware; the library sets it at the end of
    // every transfer, so the model stores it (it reads back) and gives it no effect.
    static constexpr std::uint32_t kCI2cen = 1u << 15;
    static constexpr std::uint32_t kCIntr = 1u << 10;
    static constexpr std::uint32_t kCIntt = 1u << 9;
    static constexpr std::uint32_t kCIntd = 1u << 8;
    static constexpr std::uint32_t kCSt = 1u << 7;     // write 1 starts a transfer, reads 0
    static constexpr std::uint32_t kCClear = 3u << 4;  // write 1 (either bit) clears the FIFO, reads 0
    static constexpr std::uint32_t kCReserved1 = 1u << 1;
    static constexpr std::uint32_t kCRead = 1u << 0;

    // Bitfields in S.
    static constexpr std::uint32_t kSClkt = 1u << 9;  // W1C
    static constexpr std::uint32_t kSErr = 1u << 8;   // NACK, W1C
    static constexpr std::uint32_t kSRxf = 1u << 7;   // FIFO full
    static constexpr std::uint32_t kSTxe = 1u << 6;   // FIFO empty
    static constexpr std::uint32_t kSRxd = 1u << 5;   // FIFO holds data
    static constexpr std::uint32_t kSTxd = 1u << 4;   // FIFO can accept data
    static constexpr std::uint32_t kSRxr = 1u << 3;   // read underway and FIFO at least 3/4 full
    static constexpr std::uint32_t kSTxw = 1u << 2;   // write underway and FIFO under 1/4 full
    static constexpr std::uint32_t kSDone = 1u << 1;  // W1C
    static constexpr std::uint32_t kSTa = 1u << 0;

    static constexpr std::uint32_t kFifoDepth = 16;
    static constexpr std::uint32_t kDivPowerOn = 0x5DC;  // 100 kHz from the 250 MHz core clock
    static constexpr std::uint32_t kDelPowerOn = 0x00300030;
    static constexpr std::uint32_t kClktPowerOn = 0x40;
    static constexpr std::size_t kLogCapacity = 4096;

    Bsc1Model();
    ~Bsc1Model() override;
    Bsc1Model(const Bsc1Model&) = delete;
    Bsc1Model& operator=(const Bsc1Model&) = delete;

    // Device interface.
    [[nodiscard]] const char* name() const override { return "bsc1"; }
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    /// Registers, FIFO, transfer and log to power-on; attached targets stay attached and are reset
    /// themselves. Injected faults stay (see clear_setup()).
    void reset() override;
    /// The end of the phase on the bus (address, byte, a stretched clock's timeout).
    [[nodiscard]] std::optional<Time> next_event(Time now) const override;
    /// Every injected fault off, and the targets' faults too.
    void clear_setup() override;

    // ---- back door ------------------------------------------------------------------------

    /// Puts `target` on the bus at 7-bit address `addr7` (replacing any target there); returns it.
    I2cTarget& attach(std::uint8_t addr7, std::unique_ptr<I2cTarget> target);
    /// Takes the target at `addr7` off the bus (nullptr if there was none).
    std::unique_ptr<I2cTarget> detach(std::uint8_t addr7);
    /// The target at `addr7`, or nullptr.
    [[nodiscard]] I2cTarget* target(std::uint8_t addr7) const;
    /// The target at `addr7` as a T, or nullptr if there is none or it is not a T.
    template <class T>
    [[nodiscard]] T* target_as(std::uint8_t addr7) const {
        return dynamic_cast<T*>(target(addr7));
    }

    /// Fault: while on, every transfer whose address is acknowledged meets a target that holds
    /// SCL low past the CLKT limit (TOUT bit times after the address phase) and ends with
    /// S.CLKT and S.DONE. With TOUT 0 the hardware's timeout is off and the transfer never ends.
    void inject_clock_stretch_timeout(bool on) { clkt_fault_ = on; }
    /// Fault: S.DONE is never set (transfers still end and TA still clears).
    void set_never_done(bool on) { never_done_ = on; }
    /// Fault: every read transfer receives `n` bytes more than DLEN asked for, from the target,
    /// into the FIFO. The extra bytes never stall the controller: one that finds the FIFO full
    /// is lost.
    void set_extra_read_bytes(unsigned n) { extra_read_bytes_ = n; }

    /// Brings the bus up to time `t` (what a register access at `t` would see first).
    void advance_to(Time t) override;

    /// Bus log, oldest first (at most kLogCapacity entries; older ones are dropped).
    [[nodiscard]] std::vector<I2cEvent> transactions() const;
    /// Number of log entries dropped because the log was full.
    [[nodiscard]] std::size_t transactions_dropped() const { return log_dropped_; }
    void clear_transactions();

    /// DIV as written (low 16 bits) and the divider the bus actually uses.
    [[nodiscard]] std::uint32_t divider() const { return div_; }
    [[nodiscard]] std::uint32_t effective_divider() const;
    /// Duration of one bit at the current divider.
    [[nodiscard]] Time bit_time() const { return core_cycles(effective_divider(), core_clock_hz_); }
    /// The core clock that DIV divides (default kCoreClockHz; the board profile sets it, reset()
    /// keeps it).
    void set_core_clock_hz(std::uint64_t hz) { core_clock_hz_ = hz; }
    [[nodiscard]] std::uint64_t core_clock_hz() const { return core_clock_hz_; }
    /// A as written (7 bits).
    [[nodiscard]] std::uint8_t target_address() const { return static_cast<std::uint8_t>(a_); }
    /// True while a transfer is active (S.TA).
    [[nodiscard]] bool active() const { return phase_ != Phase::idle; }
    /// Bytes in the FIFO now (without advancing the bus).
    [[nodiscard]] std::uint32_t fifo_level() const { return fifo_count_; }
    // ---- LineDriver: lines numbered as BscLine; the hook is called before and after a change ----
    [[nodiscard]] bool line_level(unsigned line, Time t) const override { return wave_.level(line, t); }
    LineScan line_transitions(unsigned line, Time from, Time to, std::span<LineEdge> out) const override {
        return wave_.transitions(line, from, to, out);
    }
    [[nodiscard]] bool line_level(BscLine line, Time t) const {
        return line_level(static_cast<unsigned>(line), t);
    }
    /// Transfers started (START or repeated START) since reset.
    [[nodiscard]] unsigned transfers_started() const { return transfers_started_; }

  private:
    std::uint64_t core_clock_hz_ = kCoreClockHz;
    enum class Phase {
        idle,
        address,    // address phase in progress, ends at phase_end_
        byte,       // data byte in progress, ends at phase_end_
        fifo_wait,  // write with an empty FIFO or read with a full one: SCL held by the master
        stretched,  // target stretching SCL (injected fault), timeout at phase_end_
        stop,       // STOP condition on the bus, ends (TA clear, DONE set) at phase_end_
    };
    void finish_stop();

    void start_transfer(Time t, bool repeated);
    void begin_next_byte(Time t);
    void complete_address();
    void complete_byte();
    void end_transfer(Time t);
    void abort_transfer(Time t, std::uint32_t error_bit);
    void set_done();
    I2cTarget* current_target(Time t) const;
    // Whether SDA1 and SCL1 reach the pins (GPIO 2/3 ALT0 or 44/45 ALT2); reports if not.
    bool bus_routed(Time t);
    bool routed_ = true;  // latched at each START

    void fifo_push(std::uint8_t b);
    std::uint8_t fifo_pop();
    [[nodiscard]] std::uint32_t status() const;
    void log(Time t, I2cEvent::Kind kind, std::uint8_t byte = 0, bool ack = false);
    // Waveform of the phase beginning at `t` (bits the master drives), between two hooks.
    void draw_phase(Time t, bool start, bool repeated, std::uint8_t byte);
    void draw_target_bits(std::uint8_t byte, unsigned first, unsigned count);
    void draw_stop(Time t);
    void draw_scl_held(Time t);

    // Registers.
    std::uint32_t c_ = 0;        // stored bits only: I2CEN, INTR, INTT, INTD, bit 1, READ
    std::uint32_t s_flags_ = 0;  // the sticky bits CLKT, ERR, DONE
    std::uint32_t dlen_ = 0;     // as last written
    std::uint32_t a_ = 0;
    std::uint32_t div_ = kDivPowerOn;
    std::uint32_t clkt_ = kClktPowerOn;

    // FIFO (one FIFO for both directions, as on the hardware).
    std::array<std::uint8_t, kFifoDepth> fifo_{};
    std::uint32_t fifo_head_ = 0;
    std::uint32_t fifo_count_ = 0;

    // Transfer in progress.
    Phase phase_ = Phase::idle;
    Time phase_end_ = 0;
    Time bit_ = 0;  // bit time latched at the start
    bool xfer_read_ = false;
    bool repeated_ = false;  // this transfer began with a repeated START
    std::uint8_t xfer_addr_ = 0;
    std::uint32_t remaining_ = 0;  // bytes of DLEN still to move
    unsigned extra_left_ = 0;      // over-delivery fault bytes still to come
    std::uint8_t shifting_ = 0;    // the byte being sent
    bool pending_start_ = false;   // ST written while active: repeated START when this one ends
    bool aborted_ = false;         // the transfer stopping now was aborted by a FIFO clear
    bool pending_read_ = false;
    std::uint32_t pending_dlen_ = 0;
    Time last_ = 0;  // latest time the bus has been evaluated to
    unsigned transfers_started_ = 0;

    // Faults.
    bool clkt_fault_ = false;
    bool never_done_ = false;
    unsigned extra_read_bytes_ = 0;

    std::array<std::unique_ptr<I2cTarget>, 128> targets_{};

    std::array<I2cEvent, kLogCapacity> log_{};
    std::size_t log_head_ = 0;
    std::size_t log_count_ = 0;
    std::size_t log_dropped_ = 0;

    Time phase_start_ = 0;
    // A phase (9 bits, 3 changes each, and the START) plus a STOP still being drawn.
    LineWave<64> wave_;
};

}  // namespace sorvel_sim
