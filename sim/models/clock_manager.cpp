// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/clock_manager.hpp"

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

ClockManagerModel::~ClockManagerModel() {
    if (on_destroy_) {
        on_destroy_();
    }
}

bool ClockManagerModel::has_register(std::uint32_t word) const {
    return word == cm::kPwmCtl || word == cm::kPwmDiv;
}

const char* ClockManagerModel::register_name(std::uint32_t word) const {
    switch (word) {
        case cm::kPwmCtl:
            return "CM_PWMCTL";
        case cm::kPwmDiv:
            return "CM_PWMDIV";
        default:
            return "?";
    }
}

std::uint64_t ClockManagerModel::source_hz() const {
    switch (source()) {
        case cm::kSrcOscillator:
            return cm::kOscillatorHz;
        case cm::kSrcPlld:
            return cm::kPlldHz;
        default:
            return 0;
    }
}

bool ClockManagerModel::running() const {
    return enabled() && (ctl_ & cm::kCtlKill) == 0 && source_hz() != 0 && divisor() != 0;
}

double ClockManagerModel::frequency() const {
    if (!running()) {
        return 0.0;
    }
    return static_cast<double>(source_hz()) / static_cast<double>(divisor());
}

bool ClockManagerModel::busy_at(Time t) const {
    if (stuck_busy_) {
        return true;
    }
    if (enabled() && (ctl_ & cm::kCtlKill) == 0) {
        return true;
    }
    return draining_ && t < stopped_at_ + busy_clear_delay_;
}

std::optional<Time> ClockManagerModel::next_event(Time now) const {
    if (stuck_busy_ || !draining_ || busy_at(now) == false) return std::nullopt;
    if (enabled() && (ctl_ & cm::kCtlKill) == 0) return std::nullopt;
    return stopped_at_ + busy_clear_delay_;
}

bool ClockManagerModel::busy() const { return busy_at(sorvel_sim::now()); }

std::uint32_t ClockManagerModel::read(std::uint32_t word, Time now) {
    // The write-enable code is not stored: bits 31-24 read 0.
    if (word == cm::kPwmCtl) {
        return ctl_ | (busy_at(now) ? cm::kCtlBusy : 0);
    }
    if (word == cm::kPwmDiv) {
        return div_;
    }
    return 0;
}

void ClockManagerModel::write(std::uint32_t word, std::uint32_t value, Time now) {
    if ((value & cm::kPasswordMask) != cm::kPassword) {
        diagnostics().report(DiagnosticKind::no_password, *this, word, now,
                             "write without the password 0x5A in bits 31-24: ignored", value);
        return;
    }
    if (change_hook_) {
        change_hook_(now);
    }
    if (word == cm::kPwmCtl) {
        write_ctl(value, now);
    } else if (word == cm::kPwmDiv) {
        write_div(value, now);
    }
}

void ClockManagerModel::write_ctl(std::uint32_t value, Time now) {
    const std::uint32_t next = value & cm::kCtlStored;
    const bool was_busy = busy_at(now);
    const bool was_generating = enabled() && (ctl_ & cm::kCtlKill) == 0;
    const std::uint32_t config_bits = cm::kCtlSrc | cm::kCtlMash;
    const bool config_changed = ((next ^ ctl_) & config_bits) != 0;
    const bool raises_enab = (next & cm::kCtlEnab) != 0 && (ctl_ & cm::kCtlEnab) == 0;
    // The generator must be idle (BUSY 0) for SRC/MASH to change, and they must not change in
    // the write that enables it.
    if (config_changed && (was_busy || raises_enab)) {
        diagnostics().report(
            DiagnosticKind::busy_change, *this, cm::kPwmCtl, now,
            was_busy ? "SRC or MASH changed while BUSY" : "SRC or MASH changed with ENAB set", value);
    }
    ctl_ = next;
    const bool generating = enabled() && (ctl_ & cm::kCtlKill) == 0;
    if (generating && !was_generating) {
        started_at_ = now;
        draining_ = false;
    } else if (!generating && was_generating) {
        if ((ctl_ & cm::kCtlKill) != 0) {
            draining_ = false;  // KILL stops the generator at once
        } else {
            draining_ = true;
            stopped_at_ = now;
        }
    } else if ((ctl_ & cm::kCtlKill) != 0) {
        draining_ = false;
    }
}

void ClockManagerModel::write_div(std::uint32_t value, Time now) {
    if (busy_at(now)) {
        diagnostics().report(DiagnosticKind::busy_change, *this, cm::kPwmDiv, now,
                             "divisor written while BUSY", value);
    }
    div_ = value & (cm::kDivDivi | cm::kDivDivf);
}

void ClockManagerModel::clear_setup() {
    busy_clear_delay_ = kDefaultBusyClearDelay;
    stuck_busy_ = false;
}

void ClockManagerModel::reset() {
    ctl_ = 0;
    div_ = 0;
    started_at_ = 0;
    draining_ = false;
    stopped_at_ = 0;
}

}  // namespace sorvel_sim
