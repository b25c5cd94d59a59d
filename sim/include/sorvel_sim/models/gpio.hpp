// SPDX-License-Identifier: MIT
// GPIO controller of the simulated SoC: 54 pins in two banks (58 on the Pi 4's SoC, set_soc()).
//
// Pin level: the output latch when the pin's function is output; the line the pin mux routes it
// to when its function is an alternate function with a row in the mux table below and that
// line's driver is connected (connect()); otherwise the level driven from outside (set_input,
// schedule_input, a pin script) if any; otherwise the pull: 1 for pull-up, 0 for pull-down, and 0
// for a floating pin (no pull). Alternate functions without a row do not drive the pin here:
// their pins show the driven input or the pull.
//
// Pin mux (kPinMux, one row per routed alternate function: pin, function select, source, line):
//   PWM   channel 0: GPIO 12 ALT0, 18 ALT5, 40 ALT0;  channel 1: GPIO 13 ALT0, 19 ALT5, 41 ALT0, 45 ALT0
//   SPI0  CE1 / CE0 / MISO / MOSI / SCLK: GPIO 7 / 8 / 9 / 10 / 11 ALT0, and GPIO 35-39 ALT0
//   BSC1  SDA1 / SCL1: GPIO 2 / 3 ALT0, and GPIO 44 / 45 ALT2
// A line's changes between two evaluations are replayed edge by edge, merged in time order across
// the pins, when a listener is attached or one of the pin's event detectors is enabled; at most
// kMaxLineEdgesPerSettle changes per pin per evaluation are reported (the rest of that interval
// is skipped and the level at its end reported), so a long sleep over a fast PWM does not stall
// the simulation. The serial buses keep a bounded number of pending changes and never reach it.
//
// Everything is evaluated lazily at each register access and back-door call ("settling"): scheduled
// inputs due by then are applied one by one in time order, each at its own time, then every pin's
// level is recomputed; each change is reported to the listeners and fed to the event detectors.
// The recomputation works on 64-bit masks of the pins (outputs, pins with a mux row, pull-ups,
// driven inputs, board pull-ups; the first two kept from GPFSEL, the third from the pulls) and asks
// a line driver only for the pins its function routes, so an access costs the same whatever the
// number of pins in use.
// For a pin showing PWM, the changes in between are asked from the PWM model when a listener is
// attached or an event detector of the pin is enabled; at most kMaxLineEdgesPerSettle
// changes per pin per settling are reported (the rest of that interval is skipped and the level at
// its end reported), so a long sleep over a fast PWM does not stall the simulation.
//
// Registers (word offsets). Every word 0-45 exists, because the library's accepted pin range 0-255
// reaches function-select words up to 25 and pull-clock words up to 45. The reserved words 6, 9,
// 12, 15, 18, 21, 24, 27, 30, 33, 36 and 40-45 read as 0 and ignore writes (words 41-45 are
// reserved or the test register on the hardware; the test register is not modelled).
//  - GPFSEL0-5 (0-5): 3-bit function fields; the whole word is stored as written, bits 31-30
//    included (GPFSEL5's fields above pin 53 are stored but select nothing).
//  - GPSET0/1 (7, 8), GPCLR0/1 (10, 11): write 1 sets/clears the latch bit; 0 bits have no
//    effect; read as 0. The latch exists whatever the function (it shows once the pin is output).
//  - GPLEV0/1 (13, 14): read only (writes ignored); bank-1 bits 22-31 read 0.
//  - GPEDS0/1 (16, 17): event status; write 1 clears. A level detector that is still active sets
//    its bit again at once, as on the hardware.
//  - GPREN/GPFEN (19-20, 22-23): synchronous rising/falling edge detect enables.
//  - GPHEN/GPLEN (25-26, 28-29): high/low level detect enables: status is set whenever the level
//    holds while detection is enabled.
//  - GPAREN/GPAFEN (31-32, 34-35): asynchronous edge detect enables. The model has no sampling
//    clock, so synchronous and asynchronous detectors both see every level change, however short.
//  - GPPUD (37): pull mode, bits 1-0 used (0 off, 1 down, 2 up, 3 reserved); whole word stored.
//  - GPPUDCLK0/1 (38, 39): a bit written 1 where it was 0 latches the mode then held in GPPUD into
//    that pin's pull; the pull stays after both registers are written 0. Mode 3 (reserved) changes
//    no pull. Reads return the value last written. The setup and hold times (150 core cycles,
//    600 ns) are checked: a GPPUDCLK write that asserts a bit less than 600 ns after the GPPUD
//    write, or a GPPUD change less than 600 ns after such a clock write, is a timing diagnostic
//    (the pull may not latch on a board); the model latches the pull anyway.
//  - The Pi 4's SoC (set_soc(true, 58)): no GPPUD/GPPUDCLK; a write to either is a no-value
//    diagnostic and changes nothing (reads give 0). Instead GPIO_PUP_PDN_CNTRL0-3 (57-60, bytes
//    0xE4-0xF0): 2 bits a pin, 16 pins a register (00 none, 01 up, 10 down, 11 reserved: no
//    change); reads give the pulls. Pins 54-57 exist (bank-1 bits 22-25).
// Default pulls (power-on): GPIO 0-8 up, 9-27 down, 28-29 none, 30-33 down, 34-36 up, 37-43 down,
// 44-45 none, 46-57 up.
// Enable and status bits of bank 1 above pin 53 are stored but never set by an event.
//
// Wires (add_wire, the runner's --wire A,B) join two pins as a jumper on a bench does. A pin
// drives its wire when its function is output, or an alternate function whose line a connected
// block puts out (every routed line but SPI0's MISO, an input of the SoC). One driving pin: the
// other shows its level (a PWM output's edges reach the other pin's detectors and listeners one
// by one, and SPI0 reads MOSI's bytes back on a MISO joined to it). Both driving at different
// levels: a short, a board diagnostic as it starts; each pin then shows its own driver. Neither
// driving: a level driven from outside on one shows on both; else the pulls settle it: a board
// pull-up (strong) wins, else a pull-up on one with no pull-down on the other gives 1, else 0.
// Opposite SoC pulls are a board diagnostic and read 0: the two equal pulls divide the supply to
// about half, inside the band where the input's level is undefined, and the model reads such a
// pin as it reads a floating one. A pin is on one wire at most: no chains (a chain of jumpers is
// one wire of three pins on a bench, and the model joins pairs). Wires stay over reset().
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sorvel_sim/board.hpp"
#include "sorvel_sim/change_log.hpp"
#include "sorvel_sim/device.hpp"
#include "sorvel_sim/models/lines.hpp"
#include "sorvel_sim/models/register_map.hpp"

namespace sorvel_sim {

// ---- GPIO register map ------------------------------------------------------------------------
namespace gpio {

inline constexpr std::uint32_t kGpfsel0 = 0;  // GPFSEL0-5: words 0-5
inline constexpr std::uint32_t kGpset0 = 7;
inline constexpr std::uint32_t kGpclr0 = 10;
inline constexpr std::uint32_t kGplev0 = 13;
inline constexpr std::uint32_t kGpeds0 = 16;
inline constexpr std::uint32_t kGpren0 = 19;
inline constexpr std::uint32_t kGpfen0 = 22;
inline constexpr std::uint32_t kGphen0 = 25;
inline constexpr std::uint32_t kGplen0 = 28;
inline constexpr std::uint32_t kGparen0 = 31;
inline constexpr std::uint32_t kGpafen0 = 34;
inline constexpr std::uint32_t kGppud = 37;
inline constexpr std::uint32_t kGppudclk0 = 38;
inline constexpr std::uint32_t kLastWord = 45;  // highest word the library can address

inline constexpr unsigned kPins = 54;               // the first-generation SoC's (and the Pi 2's and Pi 3's)
inline constexpr unsigned kMaxPins = 58;            // the Pi 4's SoC
inline constexpr std::uint32_t kPupPdnCntrl0 = 57;  // the Pi 4's pull registers: words 57-60
inline constexpr unsigned kPupPdnWords = 4;
inline constexpr unsigned kFselWords = 6;

// Bitfields in GPFSEL: pin p's field is 3 bits at (p % 10) * 3 of word p / 10.
inline constexpr std::uint32_t kFselFieldMask = 0x7;
inline constexpr std::uint32_t kFselInput = 0;
inline constexpr std::uint32_t kFselOutput = 1;
inline constexpr std::uint32_t kFselAlt0 = 4;
inline constexpr std::uint32_t kFselAlt1 = 5;
inline constexpr std::uint32_t kFselAlt2 = 6;
inline constexpr std::uint32_t kFselAlt3 = 7;
inline constexpr std::uint32_t kFselAlt4 = 3;
inline constexpr std::uint32_t kFselAlt5 = 2;

// Bitfields in GPPUD
inline constexpr std::uint32_t kPudMask = 0x3;

}  // namespace gpio

/// Pull state of a pin (the GPPUD codes).
enum class Pull : std::uint8_t { off = 0, down = 1, up = 2 };

/// The six event detectors, in the order of their enable registers.
enum class GpioEvent : std::uint8_t {
    rising = 0,
    falling,
    high,
    low,
    async_rising,
    async_falling,
};

class GpioModel final : public RegisterTableDevice, public PinRouting {
  public:
    using LevelListener = ChangeLog::Listener;
    using ListenerId = ChangeLog::ListenerId;
    static constexpr std::size_t kMaxLineEdgesPerSettle = std::size_t{1} << 16;

    /// A model that appends its level changes to `changes` (the SoC's), or to a log of its own.
    explicit GpioModel(ChangeLog* changes = nullptr);
    ~GpioModel() override;

    [[nodiscard]] const char* name() const override { return "gpio"; }
    [[nodiscard]] bool has_register(std::uint32_t word) const override;
    [[nodiscard]] const char* register_name(std::uint32_t word) const override;
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    /// Power-on registers and default pulls; driven and scheduled inputs (test setup) stay, and so
    /// do listeners and the connections. Levels are re-evaluated silently (no listener call).
    void reset() override;
    /// Drops the driven inputs and the scheduled ones: every pin floats to its pull.
    void clear_setup() override;
    /// The next scheduled input, or the next change of a line shown on a pin (within a second).
    [[nodiscard]] std::optional<Time> next_event(Time now) const override;

    /// Show `driver`'s lines on the pins the mux table routes to `source` (keeps a reference;
    /// registers a change hook on the driver; the link is dropped when either model is destroyed).
    void connect(LineSource source, LineDriver& driver);

    // ---- back door (all evaluate at sorvel_sim::now() first) ----
    /// Drive an input pin from outside (the level shows while the pin is not an output / PWM).
    void set_input(unsigned pin, bool level);
    /// Stop driving the pin: it floats back to its pull.
    void release_input(unsigned pin);
    /// Drive `pin` to `level` at time `t` (applied when the model is next accessed or queried at
    /// or after t, in time order; an event in the past is applied at the next evaluation's time).
    void schedule_input(Time t, unsigned pin, bool level);
    /// Stop driving `pin` at time `t` (as release_input then), in the same order as schedule_input.
    void schedule_release(Time t, unsigned pin);
    /// Room for `more` scheduled inputs beyond those pending, so that schedule_input and
    /// schedule_release allocate nothing for them (in signal context, where they may not allocate).
    void reserve_inputs(std::size_t more) { schedule_.reserve(schedule_.size() + more); }
    /// True while schedule_input has room without allocating.
    [[nodiscard]] bool input_room() const { return schedule_.size() < schedule_.capacity(); }
    /// Scheduled inputs not yet applied.
    [[nodiscard]] std::size_t pending_inputs() const { return schedule_.size() - schedule_next_; }

    /// The board's own pull-ups on pins (bit n: GPIO n), stronger than the SoC's pulls: such a pin
    /// reads 1 while nothing drives it, whatever its GPPUD pull (the board profile sets them).
    void set_board_pullups(std::uint64_t mask) { board_pullups_ = mask; }
    [[nodiscard]] std::uint64_t board_pullups() const { return board_pullups_; }
    /// The SoC's GPIO: `pins` pins (54, or 58), and the Pi 4's pull registers instead of
    /// GPPUD/GPPUDCLK (`pi4_pulls`). The board profile sets it; reset() keeps it. Another SoC
    /// starts at its power-on pulls; the same one keeps its state.
    void set_soc(bool pi4_pulls, unsigned pins);
    [[nodiscard]] unsigned pin_count() const { return pins_; }
    [[nodiscard]] bool pi4_pulls() const { return pi4_; }
    /// Whether the board runs Linux: enabling event detection is then a board diagnostic (once
    /// until reset), as the kernel's GPIO interrupt handler would see the events.
    void set_linux_warnings(bool on) { linux_warnings_ = on; }
    /// The booted system's pins (board.hpp: booted_pins()) in their alternate functions, as a
    /// program finds them. A write that takes a vital one (the SD card, the wireless module) from
    /// its function is then a board diagnostic, once until reset(), which returns to the bare
    /// chip's power-on functions. Keeps `pins` (static data).
    void boot(std::span<const SystemPin> pins);
    /// The pins the program holds as lines of the kernel's GPIO character device (bit n: GPIO n):
    /// enabling an event detector of one through the registers is a board diagnostic, as the
    /// kernel's driver owns those detectors then.
    void set_kernel_lines(std::uint64_t mask) { kernel_lines_.store(mask, std::memory_order_relaxed); }

    /// Level of the pin now (what GPLEV shows).
    [[nodiscard]] bool level(unsigned pin);
    /// Output latch bit (set by GPSET, cleared by GPCLR).
    [[nodiscard]] bool latch(unsigned pin) const;
    /// The pin's 3-bit function code (gpio::kFsel*).
    [[nodiscard]] std::uint32_t function(unsigned pin) const;
    [[nodiscard]] Pull pull(unsigned pin) const;
    /// Forget when GPPUD and GPPUDCLK were last written, so the next pull change is not timed
    /// against them (the runner's replay of a saved state writes them at time 0, as no program does).
    void forget_pull_timing() {
        gppud_at_.reset();
        pudclk_at_.reset();
        pull_hold_reported_ = false;
    }
    /// True while the pin is driven from outside (set_input or a scheduled input).
    [[nodiscard]] bool driven(unsigned pin) const;
    /// Event status bit of the pin (GPEDS), after evaluating now.
    [[nodiscard]] bool event_status(unsigned pin);
    /// Whether detector `event` is enabled for `pin`.
    [[nodiscard]] bool event_enabled(unsigned pin, GpioEvent event) const;
    /// The source and line the pin's current function routes it to, if the mux table has a row
    /// for it (whether or not that source is connected).
    struct Route {
        LineSource source;
        unsigned line;
        friend bool operator==(const Route&, const Route&) = default;
    };
    [[nodiscard]] std::optional<Route> route(unsigned pin) const;
    // ---- PinRouting (what the bus blocks ask) ----
    [[nodiscard]] bool line_routed(LineSource source, unsigned line) const override;
    [[nodiscard]] unsigned line_pin(LineSource source, unsigned line) const override;
    [[nodiscard]] const char* function_name(unsigned pin) const override;
    [[nodiscard]] bool pad_level(unsigned pin) const override;
    [[nodiscard]] std::optional<unsigned> wired_to(unsigned pin) const override;

    /// Join pins a and b by a wire (see the header comment). Throws std::invalid_argument for the
    /// same pin twice, a pin out of range for the SoC or a pin already on a wire.
    void add_wire(unsigned a, unsigned b);
    /// Remove every wire.
    void clear_wires();

    /// PWM channel (0/1) shown on the pin in its current function, or -1.
    [[nodiscard]] int pwm_channel(unsigned pin) const;

    /// The log this model appends its level changes to (sorvel_sim/change_log.hpp): changes made
    /// in signal context are delivered at the next call from outside it, any back-door call,
    /// sync(), a direct read()/write() among them.
    [[nodiscard]] ChangeLog& change_log() const { return *changes_; }
    /// A listener of the change log (ChangeLog::add_listener).
    ListenerId add_listener(LevelListener listener) { return changes_->add_listener(std::move(listener)); }
    /// A listener that takes signal context (ChangeLog::add_signal_safe_listener): it allocates,
    /// prints and locks nothing, and calls nothing of this model but schedule_input and
    /// schedule_release with room reserved.
    ListenerId add_signal_safe_listener(LevelListener listener) {
        return changes_->add_signal_safe_listener(std::move(listener));
    }
    void remove_listener(ListenerId id) { changes_->remove_listener(id); }

    /// Evaluate up to time `t` (e.g. to flush PWM changes to listeners at the end of a run).
    void sync(Time t);

    /// Called when a wait blocked on another thread must look again although no listener was
    /// called: an input scheduled (schedule_input, schedule_release; a change queued in signal
    /// context wakes through the change log's set_wake). It may run in signal context
    /// (async-signal-safe only); nullptr for none.
    void set_wake(void (*fn)()) { wake_.store(fn); }

  private:
    std::atomic<std::uint64_t> kernel_lines_{0};
    struct ScheduledInput {
        Time time;
        unsigned pin;
        bool level;
        bool release;  // stop driving the pin (level unused)
    };

    // Bring the model to time t: scheduled inputs due, then all pin levels.
    void update(Time t);
    // Recompute all levels at t (>= last_time_), reporting changes.
    void settle(Time t);
    void change(unsigned pin, Time t, bool level);
    void apply_level_detect(unsigned pin, bool level);
    // The pin's 3-bit function field (pin < kPins).
    [[nodiscard]] std::uint32_t field(unsigned pin) const {
        return (fsel_[pin / 10] >> ((pin % 10) * 3)) & gpio::kFselFieldMask;
    }
    // Every pin's level at t (bit n: GPIO n), from the masks below and the shown lines.
    [[nodiscard]] std::uint64_t compute_levels(Time t) const;
    // Recompute the bits of output_mask_ / routed_mask_ for the pins of GPFSEL word `word`, and
    // pullup_mask_ from pull_.
    void update_function_masks(std::uint32_t word);
    /// Before a GPFSEL write: the diagnostic for a vital system pin the write takes (boot()).
    void check_system_pins(std::uint32_t word, std::uint32_t value, Time now);
    void update_pull_mask();
    [[nodiscard]] bool needs_edges(unsigned pin) const;
    // The connected driver and line shown on the pin now, or nullptr.
    [[nodiscard]] const LineDriver* shown_line(unsigned pin, unsigned& line) const;
    // Replays the shown lines' changes in (from, t], merged in time order across pins.
    void replay_lines(Time from, Time t);
    // A driver changes its waveform at t: catch up with the old one (without advancing it).
    void update_from(LineSource source, Time t);
    [[nodiscard]] std::uint32_t enables(GpioEvent e, unsigned bank) const {
        return enables_[static_cast<std::size_t>(e)][bank];
    }
    void write_pudclk(unsigned bank, std::uint32_t value);
    // Pull-control setup and hold times (150 core cycles), reported as timing diagnostics.
    static constexpr Time kPullSetup = 600;
    void check_pull_setup(std::uint32_t word, std::uint32_t value, Time now);
    void check_pull_hold(std::uint32_t value, Time now);
    void write_pi4_pulls(unsigned reg, std::uint32_t value);
    [[nodiscard]] std::uint32_t pi4_pull_word(unsigned reg) const;
    void check_pin(unsigned pin) const;
    // Whether the pin puts a level on its wire (output, or a routed line a block drives).
    [[nodiscard]] bool drives_wire(unsigned pin) const;
    // The level two undriven wired pins settle to from their pulls.
    [[nodiscard]] bool wire_pull_level(unsigned a, unsigned b) const;
    // Reports a short or opposite pulls on a wire as they start.
    void check_wires(std::uint64_t levels, Time t);
    std::array<int, gpio::kMaxPins> wire_{};  // the partner of each pin, or -1
    std::uint64_t wired_mask_ = 0;
    std::uint64_t wire_fault_ = 0;  // pins (the lower of a pair) whose wire is in a fault now
    std::uint64_t board_pullups_ = 0;
    unsigned pins_ = gpio::kPins;
    std::uint64_t pin_mask_ = (std::uint64_t{1} << gpio::kPins) - 1;
    bool pi4_ = false;
    bool linux_warnings_ = false;
    bool warned_events_ = false;
    std::span<const SystemPin> system_pins_;  // empty: the bare chip
    bool warned_system_pin_ = false;
    std::optional<Time> gppud_at_;     // last GPPUD write
    std::optional<Time> pudclk_at_;    // last GPPUDCLK write that asserted a bit
    bool pull_hold_reported_ = false;  // a hold fault of that assertion was reported

    std::array<std::uint32_t, gpio::kFselWords> fsel_{};
    std::uint64_t latch_ = 0;
    std::uint64_t driven_ = 0;  // pins driven from outside
    std::uint64_t input_ = 0;   // their levels
    std::uint64_t level_ = 0;   // last evaluated levels
    std::array<Pull, gpio::kMaxPins> pull_{};
    std::uint64_t output_mask_ = 0;  // pins whose function is output
    std::uint64_t routed_mask_ = 0;  // pins whose function has a row in the mux table
    std::uint64_t pullup_mask_ = 0;  // pins pulled up by the SoC
    std::array<std::array<std::uint32_t, 2>, 6> enables_{};
    std::array<std::uint32_t, 2> eds_{};
    std::uint32_t gppud_ = 0;
    std::array<std::uint32_t, 2> gppudclk_{};
    Time last_time_ = 0;

    std::vector<ScheduledInput> schedule_;  // sorted by time, stable
    std::size_t schedule_next_ = 0;

    std::array<LineDriver*, kLineSources> drivers_{};
    std::array<bool, kLineSources> advancing_{};  // a driver's own change is being followed
    // Edges of the pins being replayed: one chunk per pin, refilled as the merge consumes it.
    static constexpr std::size_t kMaxReplayedPins = 24;
    static constexpr std::size_t kEdgeChunk = 128;
    std::array<std::array<LineEdge, kEdgeChunk>, kMaxReplayedPins> edge_chunks_{};

    // Where the level changes go: the SoC's log, or own_changes_ for a model made on its own.
    std::unique_ptr<ChangeLog> own_changes_;
    ChangeLog* changes_;
    std::atomic<void (*)()> wake_{nullptr};
};

}  // namespace sorvel_sim
