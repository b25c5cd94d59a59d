// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/clock_manager.hpp"

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

namespace {

// The generator a word belongs to (GP0-2: 0-2, PWM: 3), and whether it is its DIV register.
bool generator_of(std::uint32_t word, unsigned& g, bool& is_div) {
    // CTL and DIV words alternate from GP0CTL on, so half the offset is the generator and an odd
    // offset means DIV: offset 5 gives g = 2 and is_div = true.
    if (word >= cm::kGp0Ctl && word < cm::kGp0Ctl + 2 * cm::kGpClocks) {
        g = (word - cm::kGp0Ctl) / 2;
        is_div = ((word - cm::kGp0Ctl) & 1u) != 0;
        return true;
    }
    if (word == cm::kPwmCtl || word == cm::kPwmDiv) {
        g = cm::kGpClocks;
        is_div = word == cm::kPwmDiv;
        return true;
    }
    // g and is_div are left untouched here, so callers must test the result before using them.
    return false;
}

constexpr Time kNsPerSecond = 1000000000ULL;

}  // namespace

// The callback runs in the destructor body, while the model's own members still exist.
ClockManagerModel::~ClockManagerModel() {
    if (on_destroy_) {
        on_destroy_();
    }
}

namespace {

// The register map: the four generators' CTL and DIV registers; the password rule makes none of
// them plain storage.
constexpr RegisterInfo kRegisters[] = {
    {cm::kGp0Ctl, "CM_GP0CTL", 0, cm::kCtlStored, false},
    {cm::kGp0Div, "CM_GP0DIV", 0, cm::kDivDivi | cm::kDivDivf, false},
    {cm::kGp0Ctl + 2, "CM_GP1CTL", 0, cm::kCtlStored, false},
    {cm::kGp0Div + 2, "CM_GP1DIV", 0, cm::kDivDivi | cm::kDivDivf, false},
    {cm::kGp0Ctl + 4, "CM_GP2CTL", 0, cm::kCtlStored, false},
    {cm::kGp0Div + 4, "CM_GP2DIV", 0, cm::kDivDivi | cm::kDivDivf, false},
    {cm::kPwmCtl, "CM_PWMCTL", 0, cm::kCtlStored, false},
    {cm::kPwmDiv, "CM_PWMDIV", 0, cm::kDivDivi | cm::kDivDivf, false},
};

}  // namespace

ClockManagerModel::ClockManagerModel() : RegisterTableDevice(kRegisters) {}

// The block's other clock generators, as the kernel's clock driver lays them out (a CTL and a DIV
// word each, from 0x000 to 0x0FC, and the EMMC clock at 0x1C0): the model has only GP0-GP2 and PWM
// (the PCM clock, the audio's, among the others). Each reads 0 (stopped, not BUSY) and keeps
// no write.
const char* ClockManagerModel::documented_word(std::uint32_t word) const {
    static constexpr const char* kNames[] = {
        "CM_GNRICCTL", "CM_GNRICDIV", "CM_VPUCTL",   "CM_VPUDIV",   "CM_SYSCTL",   "CM_SYSDIV",
        "CM_PERIACTL", "CM_PERIADIV", "CM_PERIICTL", "CM_PERIIDIV", "CM_H264CTL",  "CM_H264DIV",
        "CM_ISPCTL",   "CM_ISPDIV",   "CM_V3DCTL",   "CM_V3DDIV",   "CM_CAM0CTL",  "CM_CAM0DIV",
        "CM_CAM1CTL",  "CM_CAM1DIV",  "CM_CCP2CTL",  "CM_CCP2DIV",  "CM_DSI0ECTL", "CM_DSI0EDIV",
        "CM_DSI0PCTL", "CM_DSI0PDIV", "CM_DPICTL",   "CM_DPIDIV",   nullptr,       nullptr,
        nullptr,       nullptr,       nullptr,       nullptr,       "CM_HSMCTL",   "CM_HSMDIV",
        "CM_OTPCTL",   "CM_OTPDIV",   "CM_PCMCTL",   "CM_PCMDIV",   nullptr,       nullptr,
        "CM_SLIMCTL",  "CM_SLIMDIV",  "CM_SMICTL",   "CM_SMIDIV",   nullptr,       nullptr,
        "CM_TCNTCTL",  "CM_TCNTCNT",  "CM_TECCTL",   "CM_TECDIV",   "CM_TD0CTL",   "CM_TD0DIV",
        "CM_TD1CTL",   "CM_TD1DIV",   "CM_TSENSCTL", "CM_TSENSDIV", "CM_TIMERCTL", "CM_TIMERDIV",
        "CM_UARTCTL",  "CM_UARTDIV",  "CM_VECCTL",   "CM_VECDIV"};
    static_assert(sizeof kNames / sizeof kNames[0] == 64, "0x000-0x0FC");
    if (find(word) != nullptr) return nullptr;
    if (word < 64) return kNames[word];
    if (word == 0x1C0 / 4) return "CM_EMMCCTL";
    if (word == 0x1C4 / 4) return "CM_EMMCDIV";
    return nullptr;
}

std::uint64_t ClockManagerModel::Generator::source_hz() const {
    switch (ctl & cm::kCtlSrc) {
        case cm::kSrcOscillator:
            return oscillator_hz;
        case cm::kSrcPlld:
            return cm::kPlldHz;
        default:
            return 0;
    }
}

// The divisor in units of 1/4096, which keeps the fraction exact in integers. DIVF counts only
// with MASH on: DIVI 2 and DIVF 2048 give 10240 (2.5), or 8192 (2.0) with MASH 0.
std::uint64_t ClockManagerModel::Generator::divisor_x4096() const {
    const std::uint64_t mash = (ctl & cm::kCtlMash) >> cm::kCtlMashShift;
    return std::uint64_t{divi()} * 4096 + (mash != 0 ? (div & cm::kDivDivf) : 0);
}

double ClockManagerModel::Generator::frequency() const {
    if (!running()) {
        return 0.0;
    }
    return static_cast<double>(source_hz()) * 4096.0 / static_cast<double>(divisor_x4096());
}

// When BUSY falls after a stop without KILL. It is worked out from the current CTL and DIV on each
// call, not saved at the stop.
Time ClockManagerModel::drain_end(unsigned g) const {
    const Generator& c = gens_[g];
    // A nonzero configured delay replaces the computed cycle, for the PWM generator only.
    if (g == kPwmIndex && busy_clear_delay_ != 0) return c.stopped_at + busy_clear_delay_;
    if (c.source_hz() == 0 || c.divi() == 0) return c.stopped_at;  // no clock: nothing to finish
    // One output cycle: average divisor / source frequency, rounded up to the next nanosecond.
    const unsigned __int128 num = static_cast<unsigned __int128>(c.divisor_x4096()) * kNsPerSecond;
    const unsigned __int128 den = static_cast<unsigned __int128>(c.source_hz()) * 4096;
    // Adding den - 1 rounds up: a divisor of 1 at 3 MHz takes 333.3 ns, so the drain lasts 334 ns.
    return c.stopped_at + static_cast<Time>((num + den - 1) / den);
}

bool ClockManagerModel::busy_at(unsigned g, Time t) const {
    // The override wins over the real state, even for a generator that was never enabled.
    if (stuck_busy_) {
        return true;
    }
    const Generator& c = gens_[g];
    if (c.generating()) {
        return true;
    }
    // The end is exclusive: at exactly drain_end() BUSY already reads 0. The draining flag may
    // stay set after that, so it means nothing without the time test.
    return c.draining && t < drain_end(g);
}

std::optional<Time> ClockManagerModel::next_event(Time now) const {
    // A stuck BUSY never falls, so there is no change to wait for.
    if (stuck_busy_) return std::nullopt;
    std::optional<Time> best;
    for (unsigned g = 0; g < gens_.size(); ++g) {
        if (!gens_[g].draining || gens_[g].generating()) continue;
        const Time e = drain_end(g);
        // Finished drains can still carry their flag; requiring a time after now skips them.
        if (e > now && (!best || e < *best)) best = e;
    }
    return best;
}

bool ClockManagerModel::busy() const { return busy_at(sorvel_sim::now()); }

std::uint32_t ClockManagerModel::read(std::uint32_t word, Time now) {
    unsigned g = 0;
    bool is_div = false;
    if (!generator_of(word, g, is_div)) return 0;
    // The write-enable code is not stored: bits 31-24 read 0.
    if (is_div) return gens_[g].div;
    // BUSY is derived from the time of the read, so no event has to run to clear it.
    return gens_[g].ctl | (busy_at(g, now) ? cm::kCtlBusy : 0);
}

void ClockManagerModel::write(std::uint32_t word, std::uint32_t value, Time now) {
    unsigned g = 0;
    bool is_div = false;
    if (!generator_of(word, g, is_div)) return;
    // This check comes before the hook and both register writes, so a refused write has no effect
    // beyond the report.
    if ((value & cm::kPasswordMask) != cm::kPassword) {
        diagnostics().report(DiagnosticKind::no_password, *this, word, now,
                             "write without the password 0x5A in bits 31-24: ignored", value);
        return;
    }
    // The hook must run before the registers change, so that it still sees the old PWM clock
    // settings.
    if (g == kPwmIndex && change_hook_) {
        change_hook_(now);
    }
    if (is_div) {
        write_div(g, word, value, now);
    } else {
        write_ctl(g, word, value, now);
    }
}

void ClockManagerModel::write_ctl(unsigned g, std::uint32_t word, std::uint32_t value, Time now) {
    Generator& c = gens_[g];
    const std::uint32_t next = value & cm::kCtlStored;
    const bool was_busy = busy_at(g, now);
    const bool was_generating = c.generating();
    const std::uint32_t config_bits = cm::kCtlSrc | cm::kCtlMash;
    const bool config_changed = ((next ^ c.ctl) & config_bits) != 0;
    const bool raises_enab = (next & cm::kCtlEnab) != 0 && (c.ctl & cm::kCtlEnab) == 0;
    // The generator must be idle (BUSY 0) for SRC/MASH to change, and they must not change in
    // the write that enables it.
    if (config_changed && (was_busy || raises_enab)) {
        diagnostics().report(
            DiagnosticKind::busy_change, *this, word, now,
            was_busy ? "SRC or MASH changed while BUSY" : "SRC or MASH changed with ENAB set", value);
    }
    c.ctl = next;
    const bool generating = c.generating();
    if (generating && !was_generating) {
        c.started_at = now;
        c.draining = false;
        check_start(g, word, now);
    } else if (!generating && was_generating) {
        if ((c.ctl & cm::kCtlKill) != 0) {
            c.draining = false;  // KILL stops the generator at once
        } else {
            c.draining = true;
            c.stopped_at = now;
        }
    } else if ((c.ctl & cm::kCtlKill) != 0) {
        c.draining = false;
    }
}

// What the model does not give as a board would, said when a generator starts: a source other
// than the oscillator and PLLD that a board clocks (the PLLs the firmware sets up, the test and
// HDMI clocks) gives no clock here; MASH needs a minimum DIVI (2, 3 and 5 for MASH 1-3), below
// which the register documentation leaves the output undefined.
void ClockManagerModel::check_start(unsigned g, std::uint32_t word, Time now) const {
    static constexpr const char* kNoClock[] = {
        nullptr,
        nullptr,
        "SRC 2 (test debug 0) gives no clock in the model: the generator stays silent",
        "SRC 3 (test debug 1) gives no clock in the model: the generator stays silent",
        "SRC 4 (PLLA) gives no clock in the model (a board's firmware sets its rate)",
        "SRC 5 (PLLC) gives no clock in the model (a board's firmware sets its rate)",
        nullptr,
        "SRC 7 (HDMI auxiliary) gives no clock in the model: the generator stays silent",
    };
    const Generator& c = gens_[g];
    const std::uint32_t src = c.ctl & cm::kCtlSrc;
    if (src < 8 && kNoClock[src] != nullptr) {
        diagnostics().report(DiagnosticKind::unmodelled, *this, word, now, kNoClock[src], c.ctl);
    }
    static constexpr std::uint32_t kMashMinDivi[] = {1, 2, 3, 5};
    const std::uint32_t mash = (c.ctl & cm::kCtlMash) >> cm::kCtlMashShift;
    if (c.divi() != 0 && c.divi() < kMashMinDivi[mash]) {
        static constexpr const char* kText[] = {
            nullptr,
            "MASH 1 needs DIVI >= 2: undefined on a board; the model divides by DIVI + DIVF/4096",
            "MASH 2 needs DIVI >= 3: undefined on a board; the model divides by DIVI + DIVF/4096",
            "MASH 3 needs DIVI >= 5: undefined on a board; the model divides by DIVI + DIVF/4096",
        };
        diagnostics().report(DiagnosticKind::unmodelled, *this, word, now, kText[mash], c.div);
    }
}

void ClockManagerModel::write_div(unsigned g, std::uint32_t word, std::uint32_t value, Time now) {
    if (busy_at(g, now)) {
        diagnostics().report(DiagnosticKind::busy_change, *this, word, now, "divisor written while BUSY",
                             value);
    }
    // The divisor is stored even after a BUSY report, and the mask drops the password bits.
    gens_[g].div = value & (cm::kDivDivi | cm::kDivDivf);
}

// Restores only the BUSY overrides; registers and running drains stay as they are.
void ClockManagerModel::clear_setup() {
    busy_clear_delay_ = kDefaultBusyClearDelay;
    stuck_busy_ = false;
}

void ClockManagerModel::reset() {
    Generator g{};
    g.oscillator_hz = oscillator_hz_;
    gens_.fill(g);
}

void ClockManagerModel::set_oscillator_hz(std::uint64_t hz) {
    oscillator_hz_ = hz;
    for (Generator& g : gens_) g.oscillator_hz = hz;
}

}  // namespace sorvel_sim
