// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/gpio.hpp"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "base/safe_text.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

namespace {

// Simulates a GPIO block in which time moves only when someone calls in. Register accesses and
// back-door calls first run update, which advances the connected line drivers, applies scheduled
// inputs that are due and settles the pins at the requested time. settle replays waveform edges
// since last_time_, then compares freshly computed levels with level_, and change turns each
// difference into event status bits and change log entries. Function and pull registers are
// mirrored in bit masks with one bit per pin, so the mask updaters must run after a register
// changes and before the next settle. Wires, outside inputs and scheduled inputs live outside the
// registers and survive a reset.
constexpr std::uint64_t bit(unsigned pin) { return std::uint64_t{1} << pin; }

// Power-on pulls of the SoC's pads.
constexpr Pull default_pull(unsigned pin) {
    // The ranges are tested in ascending order, so each line covers only the pins the earlier ones
    // left. Pin 35 fails the test for 33 and passes the one for 36, so it is pulled up. The
    // power-on values of GPLEV0 and GPLEV1 in the register table repeat these pulls as levels, so
    // a change here needs the same change there.
    if (pin <= 8) return Pull::up;
    if (pin <= 27) return Pull::down;
    if (pin <= 29) return Pull::off;
    if (pin <= 33) return Pull::down;
    if (pin <= 36) return Pull::up;
    if (pin <= 43) return Pull::down;
    if (pin <= 45) return Pull::off;
    return Pull::up;
}

// The register map (word, name, power-on read, stored bits, plain storage). Every word 0-45 exists,
// because the library's accepted pin range reaches them; the reserved ones read 0 and take nothing.
constexpr RegisterInfo kRegisters[] = {
    {0, "GPFSEL0", 0, 0xFFFFFFFF, true},
    {1, "GPFSEL1", 0, 0xFFFFFFFF, true},
    {2, "GPFSEL2", 0, 0xFFFFFFFF, true},
    {3, "GPFSEL3", 0, 0xFFFFFFFF, true},
    {4, "GPFSEL4", 0, 0xFFFFFFFF, true},
    {5, "GPFSEL5", 0, 0xFFFFFFFF, true},
    {6, "RSVD_18", 0, 0, true},
    {7, "GPSET0", 0, 0, false},  // write-only: 1 bits set / clear the latch
    {8, "GPSET1", 0, 0, false},  // write-only: 1 bits set / clear the latch
    {9, "RSVD_24", 0, 0, true},
    {10, "GPCLR0", 0, 0, false},  // write-only: 1 bits set / clear the latch
    {11, "GPCLR1", 0, 0, false},  // write-only: 1 bits set / clear the latch
    {12, "RSVD_30", 0, 0, true},
    {13, "GPLEV0", 0x000001FF, 0, false},  // pins 0-8 pulled up
    {14, "GPLEV1", 0x003FC01C, 0, false},  // pins 34-36 and 46-53 pulled up
    {15, "RSVD_3C", 0, 0, true},
    {16, "GPEDS0", 0, 0, false},  // write 1 to clear
    {17, "GPEDS1", 0, 0, false},  // write 1 to clear
    {18, "RSVD_48", 0, 0, true},
    {19, "GPREN0", 0, 0xFFFFFFFF, true},
    {20, "GPREN1", 0, 0xFFFFFFFF, true},
    {21, "RSVD_54", 0, 0, true},
    {22, "GPFEN0", 0, 0xFFFFFFFF, true},
    {23, "GPFEN1", 0, 0xFFFFFFFF, true},
    {24, "RSVD_60", 0, 0, true},
    {25, "GPHEN0", 0, 0xFFFFFFFF, true},
    {26, "GPHEN1", 0, 0xFFFFFFFF, true},
    {27, "RSVD_6C", 0, 0, true},
    {28, "GPLEN0", 0, 0xFFFFFFFF, true},
    {29, "GPLEN1", 0, 0xFFFFFFFF, true},
    {30, "RSVD_78", 0, 0, true},
    {31, "GPAREN0", 0, 0xFFFFFFFF, true},
    {32, "GPAREN1", 0, 0xFFFFFFFF, true},
    {33, "RSVD_84", 0, 0, true},
    {34, "GPAFEN0", 0, 0xFFFFFFFF, true},
    {35, "GPAFEN1", 0, 0xFFFFFFFF, true},
    {36, "RSVD_90", 0, 0, true},
    {37, "GPPUD", 0, 0xFFFFFFFF, true},
    {38, "GPPUDCLK0", 0, 0xFFFFFFFF, false},  // a rising bit latches GPPUD into the pull
    {39, "GPPUDCLK1", 0, 0xFFFFFFFF, false},  // a rising bit latches GPPUD into the pull
    {40, "RSVD_A0", 0, 0, true},
    {41, "RSVD_A4", 0, 0, true},
    {42, "RSVD_A8", 0, 0, true},
    {43, "RSVD_AC", 0, 0, true},
    {44, "TEST_B0", 0, 0, true},
    {45, "RSVD_B4", 0, 0, true},
};

// Event enable registers, in GpioEvent order: first word of bank 0.
constexpr std::uint32_t kEnableBase[6] = {gpio::kGpren0, gpio::kGpfen0,  gpio::kGphen0,
                                          gpio::kGplen0, gpio::kGparen0, gpio::kGpafen0};

// The pin mux: the alternate functions that put a block's line on a pin (see gpio.hpp).
struct PinMux {
    std::uint8_t pin;
    // The three-bit function code that must be in the pin's GPFSEL field for this row to apply.
    std::uint8_t fsel;
    LineSource source;
    std::uint8_t line;
};

// Short names for the mux table. The line numbers below are handed unchanged to the driver's
// line_level and line_transitions, so they have to match the numbering each driver uses for its
// own lines.
constexpr auto kPwm = LineSource::pwm;
constexpr auto kSpi = LineSource::spi0;
constexpr auto kBsc = LineSource::bsc1;
constexpr auto kCe0 = static_cast<std::uint8_t>(0), kCe1 = static_cast<std::uint8_t>(1),
               kMiso = static_cast<std::uint8_t>(2), kMosi = static_cast<std::uint8_t>(3),
               kSclk = static_cast<std::uint8_t>(4);
constexpr auto kSda = static_cast<std::uint8_t>(0), kScl = static_cast<std::uint8_t>(1);

// Order matters within a block: line_pin falls back to the first row of a line when no pin has it
// selected, so the first pin set comes before the alternatives. A pin may appear more than once
// with different function codes, as GPIO 45 does for PWM channel 1 on ALT0 and the BSC1 clock on
// ALT2.
constexpr PinMux kPinMux[] = {
    // PWM channels
    {12, gpio::kFselAlt0, kPwm, 0},
    {13, gpio::kFselAlt0, kPwm, 1},
    {18, gpio::kFselAlt5, kPwm, 0},
    {19, gpio::kFselAlt5, kPwm, 1},
    {40, gpio::kFselAlt0, kPwm, 0},
    {41, gpio::kFselAlt0, kPwm, 1},
    {45, gpio::kFselAlt0, kPwm, 1},
    // SPI0, and its second pin set
    {7, gpio::kFselAlt0, kSpi, kCe1},
    {8, gpio::kFselAlt0, kSpi, kCe0},
    {9, gpio::kFselAlt0, kSpi, kMiso},
    {10, gpio::kFselAlt0, kSpi, kMosi},
    {11, gpio::kFselAlt0, kSpi, kSclk},
    {35, gpio::kFselAlt0, kSpi, kCe1},
    {36, gpio::kFselAlt0, kSpi, kCe0},
    {37, gpio::kFselAlt0, kSpi, kMiso},
    {38, gpio::kFselAlt0, kSpi, kMosi},
    {39, gpio::kFselAlt0, kSpi, kSclk},
    // BSC1, and its second pin set
    {2, gpio::kFselAlt0, kBsc, kSda},
    {3, gpio::kFselAlt0, kBsc, kScl},
    {44, gpio::kFselAlt2, kBsc, kSda},
    {45, gpio::kFselAlt2, kBsc, kScl},
};

// Row of the mux table for every pin and function code, + 1 (0: none), built at compile time.
struct MuxIndex {
    // Indexed by pin and by the three-bit function code. The one-byte entries hold row numbers
    // from 1, which limits the mux table to 255 rows.
    std::uint8_t row[gpio::kMaxPins][8];
};
// Inverts the table so that route needs one lookup instead of a search. Two rows with the same pin
// and function code would share an entry, and the later one would win.
constexpr MuxIndex build_mux_index() {
    MuxIndex m{};
    for (std::size_t r = 0; r < std::size(kPinMux); ++r) {
        // The first row, GPIO 12 on ALT0, is stored as 1, which leaves 0 from the value
        // initialisation to mean that no block line is selected.
        m.row[kPinMux[r].pin][kPinMux[r].fsel] = static_cast<std::uint8_t>(r + 1);
    }
    return m;
}
constexpr MuxIndex kMuxIndex = build_mux_index();

// Calls fn(pin) for each pin whose bit is set in `bits`, the lowest pin first.
template <typename Fn>
void for_each_pin(std::uint64_t bits, Fn&& fn) {
    // The loop test also guards __builtin_ctzll, whose result is undefined for 0. Since bits is a
    // copy, fn may change the mask it came from without disturbing the walk. For binary 10100 it
    // calls fn(2), clears that bit, then calls fn(4).
    while (bits != 0) {
        fn(static_cast<unsigned>(__builtin_ctzll(bits)));
        bits &= bits - 1;
    }
}

}  // namespace

// Uses the caller's change log or, given null, creates one it owns. A log passed in must outlive
// the model. Members are initialised in declaration order, so own_changes_ has to be declared
// before changes_, which takes its pointer.
GpioModel::GpioModel(ChangeLog* changes)
    : RegisterTableDevice(kRegisters),
      own_changes_(changes == nullptr ? std::make_unique<ChangeLog>() : nullptr),
      changes_(changes == nullptr ? own_changes_.get() : changes) {
    // reset leaves wires alone, so the "no wire" value of -1 has to be set here once.
    wire_.fill(-1);
    reset();
}

// The hooks given to the drivers capture this model, and the drivers hold it as their routing.
// Both links are cut so that a driver that lives longer does not call into a destroyed object.
GpioModel::~GpioModel() {
    for (LineDriver* d : drivers_) {
        if (d != nullptr) {
            d->set_change_hook({});
            d->set_routing(nullptr);
        }
    }
}

// The pull registers of the Pi 4 lie outside the fixed table, so they are added by range and exist
// only while pi4_ is set.
bool GpioModel::has_register(std::uint32_t word) const {
    return RegisterTableDevice::has_register(word) ||
           (pi4_ && word >= gpio::kPupPdnCntrl0 && word < gpio::kPupPdnCntrl0 + gpio::kPupPdnWords);
}
const char* GpioModel::register_name(std::uint32_t word) const {
    static constexpr const char* kPi4Names[gpio::kPupPdnWords] = {
        "GPIO_PUP_PDN_CNTRL_REG0", "GPIO_PUP_PDN_CNTRL_REG1", "GPIO_PUP_PDN_CNTRL_REG2",
        "GPIO_PUP_PDN_CNTRL_REG3"};
    if (pi4_ && word >= gpio::kPupPdnCntrl0 && word < gpio::kPupPdnCntrl0 + gpio::kPupPdnWords) {
        return kPi4Names[word - gpio::kPupPdnCntrl0];
    }
    return RegisterTableDevice::register_name(word);
}

// The limit is the pin count of the selected SoC, not the size of the arrays, so a pin accepted on
// one board can throw on another.
void GpioModel::check_pin(unsigned pin) const {
    if (pin >= pins_) {
        throw std::out_of_range("GPIO pin " + std::to_string(pin) + " out of range 0-" +
                                std::to_string(pins_ - 1));
    }
}

// Switches the pull register style and the pin count. Pulls return to their power-on values, while
// function selects, latches and event enables are kept.
void GpioModel::set_soc(bool pi4_pulls, unsigned pins) {
    if (pi4_pulls == pi4_ && std::min(pins, gpio::kMaxPins) == pins_) return;  // the same SoC: keep its state
    pi4_ = pi4_pulls;
    pins_ = std::min(pins, gpio::kMaxPins);
    // Sets one bit for each existing pin, so 54 pins give bits 0-53. The shift is defined only for
    // counts below 64, which limits how far kMaxPins may grow.
    pin_mask_ = (std::uint64_t{1} << pins_) - 1;
    for (unsigned pin = 0; pin < gpio::kMaxPins; ++pin) pull_[pin] = default_pull(pin);
    update_pull_mask();
    for (std::uint32_t word = 0; word < gpio::kFselWords; ++word) update_function_masks(word);
    // Assigned directly rather than through change, so switching the SoC sets no event status and
    // logs no level change.
    level_ = compute_levels(last_time_);
}

// Puts registers, latches, pulls and warning flags back to power-on. Outside inputs, the input
// schedule and wires stay, because they describe what is attached to the pins; clear_setup and
// clear_wires remove those.
void GpioModel::reset() {
    changes_->deliver();  // what happened before the reset is still news
    fsel_.fill(0);
    latch_ = 0;
    for (unsigned pin = 0; pin < gpio::kMaxPins; ++pin) {
        pull_[pin] = default_pull(pin);
    }
    update_pull_mask();
    for (std::uint32_t word = 0; word < gpio::kFselWords; ++word) update_function_masks(word);
    for (auto& e : enables_) {
        e.fill(0);
    }
    eds_.fill(0);
    gppud_ = 0;
    gppudclk_.fill(0);
    gppud_at_.reset();
    pudclk_at_.reset();
    pull_hold_reported_ = false;
    warned_events_ = false;
    system_pins_ = {};
    warned_system_pin_ = false;
    // Time restarts at zero, and the levels are computed for that moment and stored without going
    // through change. The reset itself therefore raises no edges, even where a pin's level differs
    // from before.
    last_time_ = 0;
    level_ = compute_levels(0);
}

// Applies the pin functions that the system has set up before a program starts. Call it after
// reset, which would clear both the functions and the remembered list.
void GpioModel::boot(std::span<const SystemPin> pins) {
    changes_->deliver();
    for (const SystemPin& p : pins) {
        if (p.pin >= pins_) continue;
        const unsigned word = p.pin / 10;
        const unsigned shift = (p.pin % 10) * 3;
        // Ten pins share a word with three bits each. GPIO 14 is in word 1 at shift 12, so only
        // bits 12-14 are replaced and its nine neighbours keep their functions.
        fsel_[word] = (fsel_[word] & ~(7u << shift)) | (std::uint32_t{p.function} << shift);
    }
    for (std::uint32_t word = 0; word < gpio::kFselWords; ++word) update_function_masks(word);
    // The span refers to the caller's array and does not own it, so the array must stay alive
    // until the next boot or reset.
    system_pins_ = pins;
    warned_system_pin_ = false;
    level_ = compute_levels(last_time_);
}

// Must run before the new value is stored, since it compares the old function in fsel_ with the
// one about to be written.
void GpioModel::check_system_pins(std::uint32_t word, std::uint32_t value, Time now) {
    if (warned_system_pin_) return;
    for (const SystemPin& p : system_pins_) {
        if (!p.vital || p.pin / 10 != word) continue;
        const unsigned shift = (p.pin % 10) * 3;
        // Only a write that takes a vital pin away from its function counts. A pin that had
        // already left it, or one that keeps it through a rewrite of the whole word, is passed
        // over. After one report the check stays quiet until the next boot or reset.
        if (((fsel_[word] >> shift) & 7u) != p.function || ((value >> shift) & 7u) == p.function) continue;
        warned_system_pin_ = true;
        SafeText text;
        text.str("GPIO ").dec(p.pin).str(" carries ").str(p.use);
        text.str(
                " on a board running Raspberry Pi OS: a program that takes it from its function stops that "
                "part "
                "of the system")
            .ch('\0');
        diagnostics().report(DiagnosticKind::board, *this, word, now, text.data(), value);
        return;
    }
}

// Recomputes the output and routed bits for the ten pins of one GPFSEL word. Anything that stores
// into fsel_ has to call this, because level computation and edge replay look at the masks to pick
// their pins.
void GpioModel::update_function_masks(std::uint32_t word) {
    const unsigned first = word * 10;
    // The last word reaches past the real pins: word 5 spans 50-59, and with 54 pins the loop ends
    // after 53.
    const unsigned end = std::min(first + 10, pins_);
    for (unsigned pin = first; pin < end; ++pin) {
        const std::uint32_t fn = field(pin);
        output_mask_ = fn == gpio::kFselOutput ? (output_mask_ | bit(pin)) : (output_mask_ & ~bit(pin));
        routed_mask_ = kMuxIndex.row[pin][fn] != 0 ? (routed_mask_ | bit(pin)) : (routed_mask_ & ~bit(pin));
    }
}

// Only pull-ups need a mask, because a pin pulled down and a floating pin both read 0.
void GpioModel::update_pull_mask() {
    pullup_mask_ = 0;
    for (unsigned pin = 0; pin < pins_; ++pin) {
        if (pull_[pin] == Pull::up) pullup_mask_ |= bit(pin);
    }
}

// Lets go of all outside inputs and drops those still scheduled. level_ is not touched here, so
// the next settle finds any difference and records it as a change at that time.
void GpioModel::clear_setup() {
    driven_ = 0;
    input_ = 0;
    schedule_.clear();
    schedule_next_ = 0;
}

// Attaches a block's waveform to its mux lines, with one driver per source. The first callback
// runs around the driver's own changes, and the second empties the slot so that the model stops
// using that driver.
void GpioModel::connect(LineSource source, LineDriver& driver) {
    const auto s = static_cast<std::size_t>(source);
    // A replaced driver loses its hook, otherwise its later changes would still bring this model
    // along. Connecting the same driver again skips this and just installs the hook anew.
    if (drivers_[s] != nullptr && drivers_[s] != &driver) drivers_[s]->set_change_hook({});
    drivers_[s] = &driver;
    // Before (and after) the driver changes its waveform, catch up with the old one.
    driver.set_change_hook([this, source](Time t) { update_from(source, t); },
                           [this, s] { drivers_[s] = nullptr; });
    driver.set_routing(this);
}

bool GpioModel::line_routed(LineSource source, unsigned line) const {
    for (const PinMux& m : kPinMux) {
        if (m.source == source && m.line == line && function(m.pin) == m.fsel) return true;
    }
    return false;
}

// Prefers a pin that has the line selected now, then the first table row for the line, then 0 when
// the table has no such line. PWM channel 1 gives 19 if only GPIO 19 is on ALT5, and 13 if no pin
// carries the channel.
unsigned GpioModel::line_pin(LineSource source, unsigned line) const {
    std::optional<unsigned> first;
    for (const PinMux& m : kPinMux) {
        if (m.source != source || m.line != line) continue;
        if (function(m.pin) == m.fsel) return m.pin;
        if (!first) first = m.pin;
    }
    return first.value_or(0);
}

const char* GpioModel::function_name(unsigned pin) const {
    // Function codes 0-7: input, output, ALT5, ALT4, ALT0, ALT1, ALT2, ALT3.
    static constexpr const char* kNames[8] = {"INPT", "OUTP", "ALT5", "ALT4", "ALT0", "ALT1", "ALT2", "ALT3"};
    return pin < pins_ ? kNames[function(pin)] : "?";
}

// Gives the level the surroundings put on the pad, leaving out what the pin itself outputs. It
// reads the state of the last settle and does not advance time.
bool GpioModel::pad_level(unsigned pin) const {
    if (pin >= pins_) return false;
    // For a wired pin the other end decides first, through its own output or an outside level
    // applied there. With neither, the pulls of both ends combine. A pin driven from outside
    // itself falls through to the checks below unless the other end is an output.
    if (const int w = wire_[pin]; w >= 0) {
        const auto p = static_cast<unsigned>(w);
        if (drives_wire(p)) return (level_ & bit(p)) != 0;
        if ((driven_ & bit(pin)) == 0 && (driven_ & bit(p)) != 0) return (input_ & bit(p)) != 0;
        if ((driven_ & bit(pin)) == 0) return wire_pull_level(pin, p);
    }
    if ((driven_ & bit(pin)) != 0) return (input_ & bit(pin)) != 0;
    if ((board_pullups_ & bit(pin)) != 0) return true;
    return pull_[pin] == Pull::up;
}

std::optional<unsigned> GpioModel::wired_to(unsigned pin) const {
    if (pin >= pins_ || wire_[pin] < 0) return std::nullopt;
    return static_cast<unsigned>(wire_[pin]);
}

// Both pins are validated before anything is stored, so an exception leaves the existing wires as
// they were.
void GpioModel::add_wire(unsigned a, unsigned b) {
    if (a == b)
        throw std::invalid_argument("a wire joins two pins, not GPIO " + std::to_string(a) + " to itself");
    for (unsigned p : {a, b}) {
        if (p >= pins_) {
            throw std::invalid_argument("GPIO " + std::to_string(p) + " is out of range 0-" +
                                        std::to_string(pins_ - 1) + " for this board");
        }
        if (wire_[p] >= 0) {
            throw std::invalid_argument("GPIO " + std::to_string(p) + " is already wired to GPIO " +
                                        std::to_string(wire_[p]) + " (a pin takes one wire)");
        }
    }
    // Time up to now is settled without the wire, so earlier edges are not carried across it. The
    // settle at the end then shows the wire's effect, at last_time_ if the model has already run
    // ahead of now.
    update(sorvel_sim::now());
    wire_[a] = static_cast<int>(b);
    wire_[b] = static_cast<int>(a);
    wired_mask_ |= bit(a) | bit(b);
    settle(std::max(sorvel_sim::now(), last_time_));
}

// Removes all wires at once. The fault bits go too, so a bad connection made again later is
// reported again.
void GpioModel::clear_wires() {
    update(sorvel_sim::now());
    wire_.fill(-1);
    wired_mask_ = 0;
    wire_fault_ = 0;
    settle(std::max(sorvel_sim::now(), last_time_));
}

// Tells whether the SoC puts its own level on the wire from this pin. A pin routed to a block with
// no connected driver does not count, so it follows the other end of the wire.
bool GpioModel::drives_wire(unsigned pin) const {
    if ((output_mask_ & bit(pin)) != 0) return true;
    const auto r = route(pin);
    if (!r) return false;
    if (r->source == LineSource::spi0 && r->line == kMiso) return false;  // an input of the SoC
    return drivers_[static_cast<std::size_t>(r->source)] != nullptr;
}

// Joined pins share their pulls, and a board pull-up on either end beats the SoC's pulls. Up with
// off reads 1, up with down reads 0, and two pins without a pull read 0.
bool GpioModel::wire_pull_level(unsigned a, unsigned b) const {
    if (((board_pullups_) & (bit(a) | bit(b))) != 0) return true;
    const bool up = pull_[a] == Pull::up || pull_[b] == Pull::up;
    const bool down = pull_[a] == Pull::down || pull_[b] == Pull::down;
    return up && !down;
}

// Looks for two outputs in conflict or for opposite pulls on a wire. The levels come in as an
// argument because settle calls this before level_ has caught up with them.
void GpioModel::check_wires(std::uint64_t levels, Time t) {
    for_each_pin(wired_mask_, [&](unsigned a) {
        const auto b = static_cast<unsigned>(wire_[a]);
        if (b < a) return;  // each wire once, from its lower pin
        const bool da = drives_wire(a), db = drives_wire(b);
        bool fault = false;
        const char* what = nullptr;
        if (da && db) {
            fault = ((levels >> a) & 1) != ((levels >> b) & 1);
            what =
                "a short: the two pins on a wire are outputs at different levels (each pin shows its own "
                "output; on a board both drivers fight and may be damaged)";
        } else if (!da && !db && ((driven_ & (bit(a) | bit(b))) == 0) &&
                   ((board_pullups_ & (bit(a) | bit(b))) == 0)) {
            fault = (pull_[a] == Pull::up && pull_[b] == Pull::down) ||
                    (pull_[a] == Pull::down && pull_[b] == Pull::up);
            what =
                "opposite pulls on the two pins of a wire: they divide the supply to about half, where the "
                "level is undefined (both read 0)";
        }
        // The fault is remembered under the wire's lower pin, and only the step from no fault to
        // fault is reported. Once the conflict ends the bit clears, so a later conflict is
        // reported again.
        const bool was = (wire_fault_ & bit(a)) != 0;
        wire_fault_ = fault ? (wire_fault_ | bit(a)) : (wire_fault_ & ~bit(a));
        if (fault && !was) {
            std::uint64_t pins = bit(a) | bit(b);
            // The report names the level register of the lower pin, and its value holds the wire's
            // pins that fall in that bank. Pins 33 and 40 give bank 1 with bits 1 and 8, while
            // pins 5 and 40 give bank 0 with bit 5 alone.
            const unsigned bank = a / 32;
            diagnostics().report(DiagnosticKind::board, *this, gpio::kGplev0 + bank, t, what,
                                 static_cast<std::uint32_t>(pins >> (32 * bank)));
        }
    });
}

void GpioModel::update_from(LineSource source, Time t) {
    // The driver is in the middle of its own change: bring the others along, but not it.
    bool& busy = advancing_[static_cast<std::size_t>(source)];
    // This can run inside update's own call to advance_to, when the flag is already set. Restoring
    // the earlier value instead of clearing it keeps the outer guard in force.
    const bool was = busy;
    busy = true;
    update(t);
    busy = was;
}

// ---- evaluation -------------------------------------------------------------------------------

std::uint32_t GpioModel::function(unsigned pin) const {
    check_pin(pin);
    return field(pin);
}

// Finds the block line selected on a pin, whether or not a driver is connected. GPIO 18 on ALT5
// has index entry 3, which is table row 2, PWM channel 0.
std::optional<GpioModel::Route> GpioModel::route(unsigned pin) const {
    if (pin >= gpio::kPins) return std::nullopt;
    const std::uint8_t r = kMuxIndex.row[pin][field(pin)];
    if (r == 0) return std::nullopt;
    return Route{kPinMux[r - 1].source, kPinMux[r - 1].line};
}

int GpioModel::pwm_channel(unsigned pin) const {
    const auto r = route(pin);
    return r && r->source == LineSource::pwm ? static_cast<int>(r->line) : -1;
}

// Returns null both for a pin without a block line and for a line whose driver is not connected.
// Use line only when the result is not null.
const LineDriver* GpioModel::shown_line(unsigned pin, unsigned& line) const {
    const auto r = route(pin);
    if (!r) return nullptr;
    line = r->line;
    return drivers_[static_cast<std::size_t>(r->source)];
}

// Tells the caller how far time may move before a pin could change. The answer may be early, in
// which case the caller simply asks again, but it lies after now so that waiting makes progress.
std::optional<Time> GpioModel::next_event(Time now) const {
    std::optional<Time> best;
    // The schedule is sorted, so its first pending entry is the earliest. An overdue entry is
    // moved to now + 1.
    if (schedule_next_ < schedule_.size()) best = std::max(schedule_[schedule_next_].time, now + 1);
    // Lines shown on pins (a PWM output, a bus line): their next change within a second, or the
    // point where the driver's scan stopped (nothing changes before it).
    constexpr Time kHorizon = 1000 * kMillisecond;
    for_each_pin(routed_mask_, [&](unsigned pin) {
        unsigned line = 0;
        const LineDriver* d = shown_line(pin, line);
        if (d == nullptr) return;
        // Each scan ends at the best time found so far, so an edge it returns can replace best
        // without another comparison. With a scheduled input at now + 500, a PWM line is searched
        // only up to there.
        const Time to = best ? std::min(*best, now + kHorizon) : now + kHorizon;
        std::array<LineEdge, 1> e{};
        const LineScan s = d->line_transitions(line, now, to, e);
        if (s.count > 0) {
            best = e[0].time;
        } else if (s.scanned_to < to) {
            // The driver stopped before the end without finding an edge, so the scan must resume
            // from that point. If it made no progress, now + 1 stands in.
            best = s.scanned_to > now ? s.scanned_to : now + 1;
        }
    });
    return best;
}

std::uint64_t GpioModel::compute_levels(Time t) const {
    // An output shows its latch; a pin with a connected line, the line; otherwise the level driven
    // from outside, else the board's pull-up (it beats the SoC's pull), else the pull (a floating
    // pin reads 0). Routed and output pins never overlap: the mux rows are alternate functions.
    const std::uint64_t outside = (driven_ & input_) | (~driven_ & (board_pullups_ | pullup_mask_));
    // Starts with outputs and outside levels. The routed pins and then the wired pins overwrite
    // their bits in the passes below, and that order matters because a wire copies the finished
    // level of a driving pin.
    std::uint64_t levels = ((output_mask_ & latch_) | (~output_mask_ & outside)) & pin_mask_;
    for_each_pin(routed_mask_, [&](unsigned pin) {
        unsigned line = 0;
        if (const LineDriver* d = shown_line(pin, line)) {
            levels = d->line_level(line, t) ? (levels | bit(pin)) : (levels & ~bit(pin));
        }
    });
    for_each_pin(wired_mask_, [&](unsigned a) {
        const auto b = static_cast<unsigned>(wire_[a]);
        // Pins that drive are left unchanged in this pass, so a follower reads the right level
        // from its partner whichever of the two comes first.
        if (drives_wire(a)) return;  // it shows its own driver
        bool v = false;
        if (drives_wire(b)) {
            v = (levels & bit(b)) != 0;
        } else if ((driven_ & bit(a)) != 0) {
            // An outside level on this pin outranks one on its partner and is already in levels.
            return;  // driven from outside: its own level
        } else if ((driven_ & bit(b)) != 0) {
            v = (input_ & bit(b)) != 0;
        } else {
            v = wire_pull_level(a, b);
        }
        levels = v ? (levels | bit(a)) : (levels & ~bit(a));
    });
    return levels;
}

// Decides whether edges between two settles matter for a pin. Listeners want every pin; otherwise
// one enabled event of any kind is enough.
bool GpioModel::needs_edges(unsigned pin) const {
    if (changes_->has_listeners()) {
        return true;
    }
    const unsigned bank = pin / 32;
    const std::uint32_t mask = std::uint32_t{1} << (pin % 32);
    for (const auto& e : enables_) {
        if ((e[bank] & mask) != 0) {
            return true;
        }
    }
    return false;
}

// Latches the level events for one pin at the moment it changes. settle repeats the test only for
// the final levels, so without this call a pulse that ends before the settle time would leave no
// level event.
void GpioModel::apply_level_detect(unsigned pin, bool level) {
    const unsigned bank = pin / 32;
    const std::uint32_t mask = std::uint32_t{1} << (pin % 32);
    const std::uint32_t enabled = level ? enables(GpioEvent::high, bank) : enables(GpioEvent::low, bank);
    eds_[bank] |= enabled & mask;
}

// Flips one pin and does what follows from it: edge status, level status and the change log. A
// call with the level the pin already has does nothing, so replay and settle can both pass through
// here without counting an edge twice.
void GpioModel::change(unsigned pin, Time t, bool level) {
    const bool old = (level_ & bit(pin)) != 0;
    if (old == level) {
        return;
    }
    level_ ^= bit(pin);
    const unsigned bank = pin / 32;
    const std::uint32_t mask = std::uint32_t{1} << (pin % 32);
    // Synchronous and asynchronous detectors are treated alike, so either enable bit latches the
    // event.
    const std::uint32_t edge =
        level ? (enables(GpioEvent::rising, bank) | enables(GpioEvent::async_rising, bank))
              : (enables(GpioEvent::falling, bank) | enables(GpioEvent::async_falling, bank));
    eds_[bank] |= edge & mask;
    apply_level_detect(pin, level);
    if (changes_->has_listeners()) changes_->append(t, pin, level);
}

// Feeds the waveform edges between two times through change in time order, so that short pulses
// are seen even when nobody called in while they happened. Each routed pin that needs it gets a
// stream with a small buffer of edges, and the streams are merged.
void GpioModel::replay_lines(Time from, Time t) {
    struct Stream {
        unsigned pin;
        const LineDriver* driver;
        unsigned line;
        // Position of the next unused edge in this stream's chunk; the chunk is used up when it
        // equals count.
        std::size_t next;
        std::size_t count;
        Time scanned;  // edges up to here are in the chunk or consumed
        // Running total of fetched edges. Once it reaches kMaxLineEdgesPerSettle the stream gets
        // no more chunks, and settle brings the pin to its final level at the end time.
        std::size_t reported;
    };
    // Without listeners, wires or enabled detectors nobody can observe the edges in between, so
    // the scan is skipped and settle's final comparison is enough.
    if (!changes_->has_listeners() &&
        wired_mask_ == 0) {  // then only pins with an event detector need their edges
        std::uint32_t any = 0;
        for (const auto& e : enables_) any |= e[0] | e[1];
        if (any == 0) return;
    }
    std::array<Stream, kMaxReplayedPins> streams;
    std::size_t n = 0;
    for_each_pin(routed_mask_, [&](unsigned pin) {
        unsigned line = 0;
        const LineDriver* d = shown_line(pin, line);
        const bool follower = wire_[pin] >= 0 && !drives_wire(pin);  // shows its wire's level instead
        // A pin that nobody watches must still be replayed if the pin wired to it is watched,
        // because that pin receives its edges from here.
        const bool leads = wire_[pin] >= 0 && !follower && needs_edges(static_cast<unsigned>(wire_[pin]));
        // When more pins qualify than there are streams, the lowest ones get them. The rest show
        // only their level at the end of the interval.
        if (n < kMaxReplayedPins && d != nullptr && !follower && (needs_edges(pin) || leads)) {
            streams[n++] = Stream{pin, d, line, 0, 0, from, 0};
        }
    });
    // Refills a stream's chunk with its next edges; a scan that makes no progress ends it.
    auto fill = [&](std::size_t i) {
        Stream& s = streams[i];
        s.next = s.count = 0;
        // A scan may advance without finding an edge, so the loop goes on until it has edges,
        // reaches t or hits the edge limit.
        while (s.count == 0 && s.scanned < t && s.reported < kMaxLineEdgesPerSettle) {
            const LineScan scan = s.driver->line_transitions(s.line, s.scanned, t, edge_chunks_[i]);
            s.count = scan.count;
            s.reported += scan.count;
            if (scan.scanned_to <= s.scanned && scan.count == 0) {
                s.scanned = t;
            } else {
                s.scanned = scan.scanned_to;
            }
        }
    };
    for (std::size_t i = 0; i < n; ++i) fill(i);
    // Merge: the earliest next edge first; between equal times the lower pin first.
    while (true) {
        std::size_t best = n;
        for (std::size_t i = 0; i < n; ++i) {
            // The strict comparison keeps the earlier stream when times are equal, and streams
            // were created in ascending pin order.
            if (streams[i].next < streams[i].count &&
                (best == n ||
                 edge_chunks_[i][streams[i].next].time < edge_chunks_[best][streams[best].next].time)) {
                best = i;
            }
        }
        if (best == n) break;
        Stream& s = streams[best];
        const LineEdge e = edge_chunks_[best][s.next++];
        change(s.pin, e.time, e.level);
        // The edge crosses the wire at the same time, right after the pin that leads it. It stops
        // there if the other pin has its own driver or is held from outside.
        if (const int w = wire_[s.pin]; w >= 0 && !drives_wire(static_cast<unsigned>(w)) &&
                                        (driven_ & bit(static_cast<unsigned>(w))) == 0) {
            change(static_cast<unsigned>(w), e.time, e.level);
        }
        if (s.next == s.count) fill(best);
    }
}

// Brings the pins to time t. Replay comes first so that waveform edges get their own times; the
// comparison afterwards covers what is left and stamps it with t. Called again for the same time,
// it skips the replay and only picks up changed inputs, registers or wires.
void GpioModel::settle(Time t) {
    const Time from = last_time_;
    if (t > from && routed_mask_ != 0) replay_lines(from, t);
    const std::uint64_t levels = compute_levels(t);
    if (wired_mask_ != 0) check_wires(levels, t);
    for_each_pin(levels ^ level_, [&](unsigned pin) { change(pin, t, (levels & bit(pin)) != 0); });
    // The level detectors hold their status bits while the level lasts, whether or not it changed.
    for (unsigned bank = 0; bank < 2; ++bank) {
        const auto lv = static_cast<std::uint32_t>(levels >> (32 * bank));
        const std::uint32_t pins = static_cast<std::uint32_t>(pin_mask_ >> (32 * bank));
        // Without the pin mask the low detector would fire for bits that have no pin. With 54
        // pins, bits 22-31 of bank 1 read 0 and would count as low.
        eds_[bank] |= ((lv & enables(GpioEvent::high, bank)) | (~lv & enables(GpioEvent::low, bank))) & pins;
    }
    // Stored last because the replay above needs the previous time as its start.
    last_time_ = t;
}

void GpioModel::update(Time t) {
    changes_->deliver();  // changes queued by trapped accesses go out first (no-op in the trap)
    // A request for an earlier time is treated as one for the last settled time.
    t = std::max(t, last_time_);
    // Let the drivers run up to t first: their hooks bring this model along, change by change.
    for (std::size_t s = 0; s < kLineSources; ++s) {
        // A driver's hook can call back into this function while the driver advances. The flag
        // makes the nested call skip that driver and still move the others.
        if (drivers_[s] == nullptr || advancing_[s]) continue;
        advancing_[s] = true;
        drivers_[s]->advance_to(t);
        advancing_[s] = false;
    }
    while (schedule_next_ < schedule_.size() && schedule_[schedule_next_].time <= t) {
        // The entry is copied and the index moved on before any settling, so a nested call would
        // not take the same input again.
        const ScheduledInput ev = schedule_[schedule_next_++];
        const Time at = std::max(ev.time, last_time_);
        // One settle before the input changes and one after, both at the same time. For an input
        // at 500 in an update to 1000, edges up to 500 are replayed with the old level, the new
        // level is recorded at 500, and the final settle goes on to 1000. An overdue input takes
        // effect at last_time_.
        settle(at);
        if (ev.release) {
            driven_ &= ~bit(ev.pin);  // released: the pin shows its pull again
            input_ &= ~bit(ev.pin);
        } else {
            driven_ |= bit(ev.pin);
            input_ = ev.level ? (input_ | bit(ev.pin)) : (input_ & ~bit(ev.pin));
        }
        settle(at);
    }
    if (schedule_next_ == schedule_.size() && schedule_next_ != 0) {
        schedule_.clear();  // keeps the capacity: no allocation on later schedules
        schedule_next_ = 0;
    }
    settle(t);
}

void GpioModel::sync(Time t) { update(t); }

// ---- registers --------------------------------------------------------------------------------

std::uint32_t GpioModel::read(std::uint32_t word, Time now) {
    // Levels and event status depend on what happened since the last access, so time is brought up
    // to date before any register is read.
    update(now);
    if (word < gpio::kFselWords) {
        return fsel_[word];
    }
    switch (word) {
        case gpio::kGplev0:
            return static_cast<std::uint32_t>(level_);
        case gpio::kGplev0 + 1:
            return static_cast<std::uint32_t>(level_ >> 32);
        case gpio::kGpeds0:
        case gpio::kGpeds0 + 1:
            return eds_[word - gpio::kGpeds0];
        case gpio::kGppud:
            return pi4_ ? 0 : gppud_;
        case gpio::kGppudclk0:
        case gpio::kGppudclk0 + 1:
            return pi4_ ? 0 : gppudclk_[word - gpio::kGppudclk0];
        default:
            break;
    }
    if (pi4_ && word >= gpio::kPupPdnCntrl0 && word < gpio::kPupPdnCntrl0 + gpio::kPupPdnWords) {
        return pi4_pull_word(word - gpio::kPupPdnCntrl0);
    }
    // The enable registers come in pairs, and the distance from the first word gives the bank.
    for (std::size_t e = 0; e < 6; ++e) {
        if (word == kEnableBase[e] || word == kEnableBase[e] + 1) {
            return enables_[e][word - kEnableBase[e]];
        }
    }
    if (word == gpio::kGpset0 || word == gpio::kGpset0 + 1 || word == gpio::kGpclr0 ||
        word == gpio::kGpclr0 + 1) {
        diagnostics().report(DiagnosticKind::no_value, *this, word, now,
                             "GPSET/GPCLR are write-only: reads 0");
    }
    return 0;  // GPSET/GPCLR (write-only) and the reserved words
}

void GpioModel::write(std::uint32_t word, std::uint32_t value, Time now) {
    // Everything before the write is settled under the old register values, so the write affects
    // only what follows.
    update(now);
    // The subtraction is unsigned, so a word below the base wraps to a huge number and one
    // comparison tests both ends. Word 8 gives 1 for the set register, which is bank 1, while word
    // 6 wraps and fails. If the model is already past now, the general path below handles the
    // write.
    if (const unsigned set = word - gpio::kGpset0, clr = word - gpio::kGpclr0;
        (set < 2 || clr < 2) && last_time_ == now) {
        // GPSET/GPCLR, the model settled at `now`: a latch bit shows only on an output pin, and
        // nothing else changes, so only the output pins whose bit flips change level (what the
        // settle at the end would find, at the cost of those pins alone).
        const std::uint64_t old = latch_;
        if (set < 2) {
            latch_ |= (static_cast<std::uint64_t>(value) << (32 * set)) & pin_mask_;
        } else {
            latch_ &= ~((static_cast<std::uint64_t>(value) << (32 * clr)) & pin_mask_);
        }
        if (((old ^ latch_) & output_mask_ & wired_mask_) != 0) {
            settle(now);  // a wire carries the change to its other pin
            return;
        }
        // old ^ latch_ leaves out bits that already had the requested value, so setting a high
        // output again produces no edge.
        for_each_pin((old ^ latch_) & output_mask_,
                     [&](unsigned pin) { change(pin, now, (latch_ & bit(pin)) != 0); });
        return;
    }
    if (word < gpio::kFselWords) {
        // The check needs the old function, so it comes before the store. The masks are refreshed
        // after it, ready for the settle at the end.
        check_system_pins(word, value, now);
        fsel_[word] = value;
        update_function_masks(word);
    } else {
        switch (word) {
            case gpio::kGpset0:
            case gpio::kGpset0 + 1:
                latch_ |= (static_cast<std::uint64_t>(value) << (32 * (word - gpio::kGpset0))) & pin_mask_;
                break;
            case gpio::kGpclr0:
            case gpio::kGpclr0 + 1:
                latch_ &= ~((static_cast<std::uint64_t>(value) << (32 * (word - gpio::kGpclr0))) & pin_mask_);
                break;
            case gpio::kGpeds0:
            case gpio::kGpeds0 + 1:
                // A bit whose level detector is enabled comes straight back in the settle below if
                // the pin still has that level. Clearing it for good needs the level to end or the
                // detector to be disabled first.
                eds_[word - gpio::kGpeds0] &= ~value;  // write 1 clears
                break;
            case gpio::kGppud:
                if (pi4_) {
                    diagnostics().report(
                        DiagnosticKind::no_value, *this, word, now,
                        "GPPUD does not exist on the Pi 4's SoC: no pull changes (its pulls are "
                        "the registers at 0xE4-0xF0)",
                        value);
                    break;
                }
                // Compares the new value with the one still stored, so it has to precede the
                // assignment.
                check_pull_hold(value, now);
                gppud_ = value;
                gppud_at_ = now;
                break;
            case gpio::kGppudclk0:
            case gpio::kGppudclk0 + 1:
                if (pi4_) {
                    diagnostics().report(
                        DiagnosticKind::no_value, *this, word, now,
                        "GPPUDCLK does not exist on the Pi 4's SoC: no pull changes (its pulls "
                        "are the registers at 0xE4-0xF0)",
                        value);
                    break;
                }
                // Both calls look for bits that rise against the stored clock value, and
                // write_pudclk overwrites it, so the timing check goes first.
                check_pull_setup(word, value, now);
                write_pudclk(word - gpio::kGppudclk0, value);
                break;
            default:
                if (pi4_ && word >= gpio::kPupPdnCntrl0 && word < gpio::kPupPdnCntrl0 + gpio::kPupPdnWords) {
                    write_pi4_pulls(word - gpio::kPupPdnCntrl0, value);
                    break;
                }
                for (std::size_t e = 0; e < 6; ++e) {
                    if (word == kEnableBase[e] || word == kEnableBase[e] + 1) {
                        enables_[e][word - kEnableBase[e]] = value;
                        const unsigned bank = word - kEnableBase[e];
                        // Picks the 32 bits of this bank from the 64-bit set of held lines.
                        // Relaxed order is enough because the value only decides whether a
                        // diagnostic is issued.
                        const std::uint64_t held =
                            kernel_lines_.load(std::memory_order_relaxed) >> (32 * bank) & 0xFFFFFFFFu;
                        if ((value & held) != 0) {
                            diagnostics().report(
                                DiagnosticKind::board, *this, word, now,
                                "event detection enabled on a pin the program holds as a line of the "
                                "kernel's GPIO character device: the kernel's driver owns its detectors, "
                                "and its interrupt handler would take these events",
                                value & static_cast<std::uint32_t>(held));
                        }
                        // Reported once until the next reset, and only for a write that enables
                        // something; writing 0 does not use up the warning.
                        if (value != 0 && linux_warnings_ && !warned_events_) {
                            warned_events_ = true;
                            diagnostics().report(
                                DiagnosticKind::board, *this, word, now,
                                "event detection enabled: on a board running Linux the kernel's GPIO "
                                "interrupt handler sees these events but does not clear those of pins it "
                                "does not own, and a single-core board can stall",
                                value);
                        }
                    }
                }
                break;  // GPLEV and reserved words ignore writes
        }
    }
    // Function, pull and enable changes show their effect here, at the time of the write. A level
    // detector enabled on a pin that already has the level sets its status bit at once.
    settle(now);
}

// The pull control needs 150 core cycles (600 ns at 250 MHz) of setup between the GPPUD write and
// the clock that latches it, and as much hold before GPPUD changes again; shorter, the pull may
// not latch on a board. The model latches anyway and reports the timing.
void GpioModel::check_pull_setup(std::uint32_t word, std::uint32_t value, Time now) {
    const std::uint32_t held = gppudclk_[word - gpio::kGppudclk0];
    const std::uint32_t asserted = value & ~held;
    // This part concerns clock bits going from 1 to 0. A clock asserted at 1000 ns and released at
    // 1400 ns was held for 400 ns, less than the required 600, and is reported.
    if ((held & ~value) != 0 && pudclk_at_ && now - *pudclk_at_ < kPullSetup && !pull_hold_reported_) {
        pull_hold_reported_ = true;  // one report of the hold per assertion
        diagnostics().report(DiagnosticKind::timing, *this, word, now,
                             "GPPUDCLK released less than 150 core cycles (600 ns) after it was asserted: "
                             "the pull may not latch on a board",
                             value);
    }
    // Only newly asserted bits start a new hold period. Writing the same clock value again leaves
    // the earlier time in place.
    if (asserted == 0) return;
    pudclk_at_ = now;
    pull_hold_reported_ = false;
    if (gppud_at_ && now - *gppud_at_ < kPullSetup) {
        diagnostics().report(DiagnosticKind::timing, *this, word, now,
                             "GPPUDCLK asserted less than 150 core cycles (600 ns) after the GPPUD write: "
                             "the pull may not latch on a board",
                             value);
    }
}

void GpioModel::check_pull_hold(std::uint32_t value, Time now) {
    // Writing the same GPPUD value again is no change and needs no hold time. The flag is shared
    // with the early release check, so one assertion gives at most one hold report.
    if (value == gppud_ || !pudclk_at_ || now - *pudclk_at_ >= kPullSetup || pull_hold_reported_) return;
    pull_hold_reported_ = true;
    diagnostics().report(DiagnosticKind::timing, *this, gpio::kGppud, now,
                         "GPPUD changed less than 150 core cycles (600 ns) after GPPUDCLK was asserted: "
                         "the pull may not latch on a board",
                         value);
}

void GpioModel::write_pudclk(unsigned bank, std::uint32_t value) {
    // The pad latches the control signal on the clock's assertion; later GPPUD writes while the
    // clock is still held (the standard sequence writes GPPUD 0 first) do not change the pull.
    const std::uint32_t asserted = value & ~gppudclk_[bank];
    // The clock value is stored even when the mode is reserved, so those bits must fall and rise
    // again before they can latch a pull.
    gppudclk_[bank] = value;
    const std::uint32_t mode = gppud_ & gpio::kPudMask;
    if (mode > static_cast<std::uint32_t>(Pull::up)) {
        return;  // reserved mode: no pull changes
    }
    for (unsigned b = 0; b < 32; ++b) {
        // Bit 5 of bank 1 is GPIO 37. Bits beyond the last pin are stored in the clock register
        // but have no pull to change.
        const unsigned pin = bank * 32 + b;
        if ((asserted & (std::uint32_t{1} << b)) != 0 && pin < pins_) {
            pull_[pin] = static_cast<Pull>(mode);
        }
    }
    update_pull_mask();
}

// The Pi 4's pull registers: 2 bits a pin, 16 pins a register, in the hardware's encoding.
namespace {
// GPIO 20 is in register 1 at bits 8-9. These codes are a separate encoding from the GPPUD mode,
// so they are translated by name instead of being cast to Pull.
constexpr unsigned kPinsPerPullWord = 16;
constexpr std::uint32_t kFieldNone = 0, kFieldUp = 1, kFieldDown = 2;
}  // namespace

// Builds the register from pull_, which keeps one record of the pulls for both register styles.
// Fields beyond the last pin read 0.
std::uint32_t GpioModel::pi4_pull_word(unsigned reg) const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < kPinsPerPullWord; ++i) {
        const unsigned pin = reg * kPinsPerPullWord + i;
        if (pin >= pins_) break;
        const std::uint32_t f = pull_[pin] == Pull::up     ? kFieldUp
                                : pull_[pin] == Pull::down ? kFieldDown
                                                           : kFieldNone;
        v |= f << (2 * i);
    }
    return v;
}

// Takes effect at once for all pins in the register, with no clock step and no timing check. A
// caller that wants to change one pin must write the current codes back for the others.
void GpioModel::write_pi4_pulls(unsigned reg, std::uint32_t value) {
    for (unsigned i = 0; i < kPinsPerPullWord; ++i) {
        const unsigned pin = reg * kPinsPerPullWord + i;
        if (pin >= pins_) break;
        const std::uint32_t f = (value >> (2 * i)) & 3U;
        if (f == kFieldUp) pull_[pin] = Pull::up;
        if (f == kFieldDown) pull_[pin] = Pull::down;
        if (f == kFieldNone) pull_[pin] = Pull::off;  // 11 is reserved: no change
    }
    update_pull_mask();
}

// ---- back door --------------------------------------------------------------------------------

void GpioModel::set_input(unsigned pin, bool level) {
    check_pin(pin);
    const Time t = sorvel_sim::now();
    // The time before the call is settled with the old input, so the new level starts at this
    // moment.
    update(t);
    // On an output pin this is remembered but not shown, since the latch decides its level. It
    // appears once the pin becomes an input.
    driven_ |= bit(pin);
    input_ = level ? (input_ | bit(pin)) : (input_ & ~bit(pin));
    settle(std::max(t, last_time_));
}

void GpioModel::release_input(unsigned pin) {
    check_pin(pin);
    const Time t = sorvel_sim::now();
    update(t);
    // After this the pin takes its level from a wire, a board pull-up or its own pull, in that
    // order.
    driven_ &= ~bit(pin);
    input_ &= ~bit(pin);
    settle(std::max(t, last_time_));
}

void GpioModel::schedule_input(Time t, unsigned pin, bool level) {
    check_pin(pin);
    const auto pos =
        std::upper_bound(schedule_.begin() + static_cast<std::ptrdiff_t>(schedule_next_), schedule_.end(), t,
                         [](Time v, const ScheduledInput& e) { return v < e.time; });
    // The search covers only pending entries and inserts after those with the same time, so inputs
    // for one moment are applied in the order they were scheduled.
    schedule_.insert(pos, ScheduledInput{t, pin, level, false});
    // The pointer is loaded once, so the null test and the call use the same value even if another
    // thread replaces it in between.
    if (void (*fn)() = wake_.load(); fn != nullptr) fn();
}

void GpioModel::schedule_release(Time t, unsigned pin) {
    check_pin(pin);
    const auto pos =
        std::upper_bound(schedule_.begin() + static_cast<std::ptrdiff_t>(schedule_next_), schedule_.end(), t,
                         [](Time v, const ScheduledInput& e) { return v < e.time; });
    // Releases share the queue with inputs and keep their order among them. The level given here
    // is not used.
    schedule_.insert(pos, ScheduledInput{t, pin, false, true});
    if (void (*fn)() = wake_.load(); fn != nullptr) fn();
}

bool GpioModel::level(unsigned pin) {
    check_pin(pin);
    // Scheduled inputs and waveforms may have moved the pin since the last access, so this query
    // advances the model first.
    update(sorvel_sim::now());
    return (level_ & bit(pin)) != 0;
}

bool GpioModel::latch(unsigned pin) const {
    check_pin(pin);
    // No update is needed because time alone does not change the latch; only register writes and a
    // reset do.
    return (latch_ & bit(pin)) != 0;
}

Pull GpioModel::pull(unsigned pin) const {
    check_pin(pin);
    return pull_[pin];
}

bool GpioModel::driven(unsigned pin) const {
    check_pin(pin);
    return (driven_ & bit(pin)) != 0;
}

bool GpioModel::event_status(unsigned pin) {
    check_pin(pin);
    // Events up to now are included, and unlike a write to GPEDS the query leaves the status bit
    // set.
    update(sorvel_sim::now());
    return (eds_[pin / 32] & (std::uint32_t{1} << (pin % 32))) != 0;
}

bool GpioModel::event_enabled(unsigned pin, GpioEvent event) const {
    check_pin(pin);
    return (enables(event, pin / 32) & (std::uint32_t{1} << (pin % 32))) != 0;
}

}  // namespace sorvel_sim
