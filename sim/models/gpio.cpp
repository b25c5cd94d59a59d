// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/gpio.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/context.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

namespace {

constexpr std::uint64_t kPinMask = (std::uint64_t{1} << gpio::kPins) - 1;

constexpr std::uint64_t bit(unsigned pin) { return std::uint64_t{1} << pin; }

// Power-on pulls of the SoC's pads.
constexpr Pull default_pull(unsigned pin) {
    if (pin <= 8) return Pull::kUp;
    if (pin <= 27) return Pull::kDown;
    if (pin <= 29) return Pull::kOff;
    if (pin <= 33) return Pull::kDown;
    if (pin <= 36) return Pull::kUp;
    if (pin <= 43) return Pull::kDown;
    if (pin <= 45) return Pull::kOff;
    return Pull::kUp;
}

// Names of words 0-45; reserved words are named by their byte offset.
constexpr const char* kRegisterNames[gpio::kLastWord + 1] = {
    "GPFSEL0", "GPFSEL1", "GPFSEL2", "GPFSEL3", "GPFSEL4", "GPFSEL5", "RSVD_18",   "GPSET0",
    "GPSET1",  "RSVD_24", "GPCLR0",  "GPCLR1",  "RSVD_30", "GPLEV0",  "GPLEV1",    "RSVD_3C",
    "GPEDS0",  "GPEDS1",  "RSVD_48", "GPREN0",  "GPREN1",  "RSVD_54", "GPFEN0",    "GPFEN1",
    "RSVD_60", "GPHEN0",  "GPHEN1",  "RSVD_6C", "GPLEN0",  "GPLEN1",  "RSVD_78",   "GPAREN0",
    "GPAREN1", "RSVD_84", "GPAFEN0", "GPAFEN1", "RSVD_90", "GPPUD",   "GPPUDCLK0", "GPPUDCLK1",
    "RSVD_A0", "RSVD_A4", "RSVD_A8", "RSVD_AC", "TEST_B0", "RSVD_B4",
};

// Event enable registers, in GpioEvent order: first word of bank 0.
constexpr std::uint32_t kEnableBase[6] = {gpio::kGpren0, gpio::kGpfen0,  gpio::kGphen0,
                                          gpio::kGplen0, gpio::kGparen0, gpio::kGpafen0};

void check_pin(unsigned pin) {
    if (pin >= gpio::kPins) {
        throw std::out_of_range("GPIO pin " + std::to_string(pin) + " out of range 0-53");
    }
}

}  // namespace

GpioModel::GpioModel() : pending_(new PendingChange[kPendingCapacity]) { reset(); }

GpioModel::~GpioModel() {
    if (pwm_ != nullptr) {
        pwm_->set_change_hook({});
    }
    if (spi_ != nullptr) {
        spi_->set_pin_hook({});
    }
    if (bsc_ != nullptr) {
        bsc_->set_pin_hook({});
    }
}

const char* GpioModel::register_name(std::uint32_t word) const {
    return word <= gpio::kLastWord ? kRegisterNames[word] : "?";
}

void GpioModel::reset() {
    deliver();  // what happened before the reset is still news
    fsel_.fill(0);
    latch_ = 0;
    for (unsigned pin = 0; pin < gpio::kPins; ++pin) {
        pull_[pin] = default_pull(pin);
    }
    for (auto& e : enables_) {
        e.fill(0);
    }
    eds_.fill(0);
    gppud_ = 0;
    gppudclk_.fill(0);
    last_time_ = 0;
    level_ = 0;
    for (unsigned pin = 0; pin < gpio::kPins; ++pin) {
        if (compute_level(pin, 0)) {
            level_ |= bit(pin);
        }
    }
}

void GpioModel::clear_setup() {
    driven_ = 0;
    input_ = 0;
    schedule_.clear();
    schedule_next_ = 0;
}

void GpioModel::connect_pwm(PwmModel& pwm) {
    if (pwm_ != nullptr && pwm_ != &pwm) {
        pwm_->set_change_hook({});
    }
    pwm_ = &pwm;
    // Before the PWM waveform changes, catch up with the old one (edges and listeners).
    pwm.set_change_hook([this](Time t) { update(t); }, [this] { pwm_ = nullptr; });
}

void GpioModel::connect_spi0(Spi0Model& spi) {
    if (spi_ != nullptr && spi_ != &spi) {
        spi_->set_pin_hook({});
    }
    spi_ = &spi;
    spi.set_pin_hook([this](Time t) { update_from_bus(t); }, [this] { spi_ = nullptr; });
}

void GpioModel::connect_bsc1(Bsc1Model& bsc) {
    if (bsc_ != nullptr && bsc_ != &bsc) {
        bsc_->set_pin_hook({});
    }
    bsc_ = &bsc;
    bsc.set_pin_hook([this](Time t) { update_from_bus(t); }, [this] { bsc_ = nullptr; });
}

void GpioModel::update_from_bus(Time t) {
    const bool was = advancing_buses_;
    advancing_buses_ = true;
    update(t);
    advancing_buses_ = was;
}

// ---- evaluation -------------------------------------------------------------------------------

std::uint32_t GpioModel::function(unsigned pin) const {
    check_pin(pin);
    return (fsel_[pin / 10] >> ((pin % 10) * 3)) & gpio::kFselFieldMask;
}

int GpioModel::pwm_channel(unsigned pin) const {
    if (pin >= gpio::kPins) {
        return -1;
    }
    const std::uint32_t fn = (fsel_[pin / 10] >> ((pin % 10) * 3)) & gpio::kFselFieldMask;
    switch (pin) {
        case 12:
        case 40:
            return fn == gpio::kFselAlt0 ? 0 : -1;
        case 13:
        case 41:
        case 45:
            return fn == gpio::kFselAlt0 ? 1 : -1;
        case 18:
            return fn == gpio::kFselAlt5 ? 0 : -1;
        case 19:
            return fn == gpio::kFselAlt5 ? 1 : -1;
        default:
            return -1;
    }
}

int GpioModel::bus_line(unsigned pin) const {
    if (pin > 11 || pin < 2 || function(pin) != gpio::kFselAlt0) {
        return -1;
    }
    switch (pin) {
        case 2:
            return bsc_ != nullptr ? 8 + static_cast<int>(BscLine::kSda) : -1;
        case 3:
            return bsc_ != nullptr ? 8 + static_cast<int>(BscLine::kScl) : -1;
        case 7:
            return spi_ != nullptr ? static_cast<int>(SpiLine::kCe1) : -1;
        case 8:
            return spi_ != nullptr ? static_cast<int>(SpiLine::kCe0) : -1;
        case 9:
            return spi_ != nullptr ? static_cast<int>(SpiLine::kMiso) : -1;
        case 10:
            return spi_ != nullptr ? static_cast<int>(SpiLine::kMosi) : -1;
        case 11:
            return spi_ != nullptr ? static_cast<int>(SpiLine::kSclk) : -1;
        default:
            return -1;
    }
}

bool GpioModel::compute_level(unsigned pin, Time t) const {
    const std::uint32_t fn = (fsel_[pin / 10] >> ((pin % 10) * 3)) & gpio::kFselFieldMask;
    if (fn == gpio::kFselOutput) {
        return (latch_ & bit(pin)) != 0;
    }
    if (const int line = bus_line(pin); line >= 0) {
        return line >= 8 ? bsc_->line_level(static_cast<BscLine>(line - 8), t)
                         : spi_->line_level(static_cast<SpiLine>(line), t);
    }
    if (pwm_ != nullptr) {
        const int ch = pwm_channel(pin);
        if (ch >= 0) {
            return pwm_->output(static_cast<unsigned>(ch), t);
        }
    }
    if ((driven_ & bit(pin)) != 0) {
        return (input_ & bit(pin)) != 0;
    }
    return pull_[pin] == Pull::kUp;  // a floating pin reads 0
}

bool GpioModel::needs_pwm_transitions(unsigned pin) const {
    if (!listeners_.empty()) {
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

void GpioModel::apply_level_detect(unsigned pin, bool level) {
    const unsigned bank = pin / 32;
    const std::uint32_t mask = std::uint32_t{1} << (pin % 32);
    const std::uint32_t enabled = level ? enables(GpioEvent::kHigh, bank) : enables(GpioEvent::kLow, bank);
    eds_[bank] |= enabled & mask;
}

void GpioModel::change(unsigned pin, Time t, bool level) {
    const bool old = (level_ & bit(pin)) != 0;
    if (old == level) {
        return;
    }
    level_ ^= bit(pin);
    const unsigned bank = pin / 32;
    const std::uint32_t mask = std::uint32_t{1} << (pin % 32);
    const std::uint32_t edge =
        level ? (enables(GpioEvent::kRising, bank) | enables(GpioEvent::kAsyncRising, bank))
              : (enables(GpioEvent::kFalling, bank) | enables(GpioEvent::kAsyncFalling, bank));
    eds_[bank] |= edge & mask;
    apply_level_detect(pin, level);
    if (!listeners_.empty()) announce(t, pin, level);
}

void GpioModel::announce(Time t, unsigned pin, bool level) {
    if (!in_trap() && pending_count_ == 0) {
        for (const auto& l : listeners_) l.fn(t, pin, level);
        return;
    }
    if (pending_count_ == kPendingCapacity) {  // full: the oldest goes
        pending_head_ = (pending_head_ + 1) % kPendingCapacity;
        --pending_count_;
        ++pending_dropped_;
    }
    pending_[(pending_head_ + pending_count_) % kPendingCapacity] =
        PendingChange{t, static_cast<std::uint8_t>(pin), level};
    ++pending_count_;
    if (!in_trap()) deliver();
}

void GpioModel::deliver() {
    if (in_trap() || delivering_) return;
    delivering_ = true;
    while (pending_count_ != 0) {
        const PendingChange c = pending_[pending_head_];
        pending_head_ = (pending_head_ + 1) % kPendingCapacity;
        --pending_count_;
        for (const auto& l : listeners_) l.fn(c.time, c.pin, c.level != 0);
    }
    delivering_ = false;
}

void GpioModel::settle(Time t) {
    const Time from = last_time_;
    if (t > from && (spi_ != nullptr || bsc_ != nullptr)) {
        // Replay the bus lines' changes since the last evaluation (a bounded number), merged in
        // time order across the pins, so a decoder sees clock and data edges interleaved.
        std::size_t n = 0;
        for (unsigned pin = 2; pin <= 11; ++pin) {
            const int line = bus_line(pin);
            if (line < 0 || !needs_pwm_transitions(pin)) continue;
            const std::span<PwmTransition> out(bus_buffer_.data() + n, bus_buffer_.size() - n);
            const std::size_t got = line >= 8
                                        ? bsc_->line_transitions(static_cast<BscLine>(line - 8), from, t, out)
                                        : spi_->line_transitions(static_cast<SpiLine>(line), from, t, out);
            for (std::size_t i = n; i < n + got; ++i) bus_pin_[i] = static_cast<std::uint8_t>(pin);
            n += got;
        }
        for (std::size_t i = 1; i < n; ++i) {  // insertion sort, stable: few entries
            const PwmTransition e = bus_buffer_[i];
            const std::uint8_t p = bus_pin_[i];
            std::size_t j = i;
            for (; j > 0 && bus_buffer_[j - 1].time > e.time; --j) {
                bus_buffer_[j] = bus_buffer_[j - 1];
                bus_pin_[j] = bus_pin_[j - 1];
            }
            bus_buffer_[j] = e;
            bus_pin_[j] = p;
        }
        for (std::size_t i = 0; i < n; ++i) change(bus_pin_[i], bus_buffer_[i].time, bus_buffer_[i].level);
    }
    for (unsigned pin = 0; pin < gpio::kPins; ++pin) {
        if (pwm_ != nullptr && t > from) {
            const int ch = pwm_channel(pin);
            if (ch >= 0 && needs_pwm_transitions(pin)) {
                // Replay the PWM output's changes since the last evaluation, up to a cap.
                std::size_t reported = 0;
                Time cursor = from;
                while (cursor < t && reported < kMaxPwmTransitionsPerSettle) {
                    const PwmScan scan = pwm_->transitions(static_cast<unsigned>(ch), cursor, t, pwm_buffer_);
                    for (std::size_t i = 0; i < scan.count; ++i) {
                        change(pin, pwm_buffer_[i].time, pwm_buffer_[i].level);
                    }
                    reported += scan.count;
                    if (scan.scanned_to <= cursor) {
                        break;
                    }
                    cursor = scan.scanned_to;
                }
            }
        }
        const bool level = compute_level(pin, t);
        change(pin, t, level);
        apply_level_detect(pin, level);
    }
    last_time_ = t;
}

void GpioModel::update(Time t) {
    deliver();  // changes queued by trapped accesses go out first (no-op in the trap)
    t = std::max(t, last_time_);
    if (!advancing_buses_ && (spi_ != nullptr || bsc_ != nullptr)) {
        // Let the bus blocks run up to t first: their hooks bring this model along, edge by edge.
        advancing_buses_ = true;
        if (spi_ != nullptr) spi_->advance_to(t);
        if (bsc_ != nullptr) bsc_->advance_to(t);
        advancing_buses_ = false;
    }
    while (schedule_next_ < schedule_.size() && schedule_[schedule_next_].time <= t) {
        const ScheduledInput ev = schedule_[schedule_next_++];
        const Time at = std::max(ev.time, last_time_);
        settle(at);
        driven_ |= bit(ev.pin);
        input_ = ev.level ? (input_ | bit(ev.pin)) : (input_ & ~bit(ev.pin));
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
            return gppud_;
        case gpio::kGppudclk0:
        case gpio::kGppudclk0 + 1:
            return gppudclk_[word - gpio::kGppudclk0];
        default:
            break;
    }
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
    update(now);
    if (word < gpio::kFselWords) {
        fsel_[word] = value;
    } else {
        switch (word) {
            case gpio::kGpset0:
            case gpio::kGpset0 + 1:
                latch_ |= (static_cast<std::uint64_t>(value) << (32 * (word - gpio::kGpset0))) & kPinMask;
                break;
            case gpio::kGpclr0:
            case gpio::kGpclr0 + 1:
                latch_ &= ~((static_cast<std::uint64_t>(value) << (32 * (word - gpio::kGpclr0))) & kPinMask);
                break;
            case gpio::kGpeds0:
            case gpio::kGpeds0 + 1:
                eds_[word - gpio::kGpeds0] &= ~value;  // write 1 clears
                break;
            case gpio::kGppud:
                gppud_ = value;
                break;
            case gpio::kGppudclk0:
            case gpio::kGppudclk0 + 1:
                write_pudclk(word - gpio::kGppudclk0, value);
                break;
            default:
                for (std::size_t e = 0; e < 6; ++e) {
                    if (word == kEnableBase[e] || word == kEnableBase[e] + 1) {
                        enables_[e][word - kEnableBase[e]] = value;
                    }
                }
                break;  // GPLEV and reserved words ignore writes
        }
    }
    settle(now);
}

void GpioModel::write_pudclk(unsigned bank, std::uint32_t value) {
    // The pad latches the control signal on the clock's assertion; later GPPUD writes while the
    // clock is still held (the standard sequence writes GPPUD 0 first) do not change the pull.
    const std::uint32_t asserted = value & ~gppudclk_[bank];
    gppudclk_[bank] = value;
    const std::uint32_t mode = gppud_ & gpio::kPudMask;
    if (mode > static_cast<std::uint32_t>(Pull::kUp)) {
        return;  // reserved mode: no pull changes
    }
    for (unsigned b = 0; b < 32; ++b) {
        const unsigned pin = bank * 32 + b;
        if ((asserted & (std::uint32_t{1} << b)) != 0 && pin < gpio::kPins) {
            pull_[pin] = static_cast<Pull>(mode);
        }
    }
}

// ---- back door --------------------------------------------------------------------------------

void GpioModel::set_input(unsigned pin, bool level) {
    check_pin(pin);
    const Time t = sorvel_sim::now();
    update(t);
    driven_ |= bit(pin);
    input_ = level ? (input_ | bit(pin)) : (input_ & ~bit(pin));
    settle(std::max(t, last_time_));
}

void GpioModel::release_input(unsigned pin) {
    check_pin(pin);
    const Time t = sorvel_sim::now();
    update(t);
    driven_ &= ~bit(pin);
    input_ &= ~bit(pin);
    settle(std::max(t, last_time_));
}

void GpioModel::schedule_input(Time t, unsigned pin, bool level) {
    check_pin(pin);
    const auto pos =
        std::upper_bound(schedule_.begin() + static_cast<std::ptrdiff_t>(schedule_next_), schedule_.end(), t,
                         [](Time v, const ScheduledInput& e) { return v < e.time; });
    schedule_.insert(pos, ScheduledInput{t, pin, level});
}

bool GpioModel::level(unsigned pin) {
    check_pin(pin);
    update(sorvel_sim::now());
    return (level_ & bit(pin)) != 0;
}

bool GpioModel::latch(unsigned pin) const {
    check_pin(pin);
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
    update(sorvel_sim::now());
    return (eds_[pin / 32] & (std::uint32_t{1} << (pin % 32))) != 0;
}

bool GpioModel::event_enabled(unsigned pin, GpioEvent event) const {
    check_pin(pin);
    return (enables(event, pin / 32) & (std::uint32_t{1} << (pin % 32))) != 0;
}

GpioModel::ListenerId GpioModel::add_listener(LevelListener listener) {
    deliver();
    const ListenerId id = next_listener_id_++;
    listeners_.push_back(Listener{id, std::move(listener)});
    return id;
}

void GpioModel::remove_listener(ListenerId id) {
    deliver();
    std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

}  // namespace sorvel_sim
