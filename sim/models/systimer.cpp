// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/systimer.hpp"

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

namespace {

// The register map (word, name, power-on read, stored bits, plain storage). CLO/CHI count the
// microseconds of simulated time, so their power-on read is that of time 0.
constexpr RegisterInfo kRegisters[] = {
    {st::kCs, "CS", 0, 0, false},  // match flags, write 1 to clear
    {st::kClo, "CLO", 0, 0, false},
    {st::kChi, "CHI", 0, 0, false},
    {st::kC0, "C0", 0, 0xFFFFFFFF, true},
    {st::kC0 + 1, "C1", 0, 0xFFFFFFFF, true},
    {st::kC0 + 2, "C2", 0, 0xFFFFFFFF, true},
    {st::kC0 + 3, "C3", 0, 0xFFFFFFFF, true},
};

constexpr std::uint64_t kLowWord = 0xFFFFFFFFull;

}  // namespace

SysTimerModel::SysTimerModel() : RegisterTableDevice(kRegisters) {}

std::uint64_t SysTimerModel::counter() const { return counter_at(sorvel_sim::now()); }

void SysTimerModel::set_counter(std::uint64_t value) {
    const Time t = sorvel_sim::now();
    update(t);
    offset_ = value - t / kMicrosecond;  // modulo 2^64, like the counter
    checked_to_ = value;
}

bool SysTimerModel::matched(unsigned n) {
    update(sorvel_sim::now());
    return n < st::kCompares && (cs_ & (1u << n)) != 0;
}

void SysTimerModel::update(Time now) {
    // A compare matches when the low word equals its value; look for such a counter value in
    // (checked_to_, counter]. The counter only moves forward while the offset stays.
    const std::uint64_t current = counter_at(now);
    if (current == checked_to_) {
        return;
    }
    const std::uint64_t first = checked_to_ + 1;
    for (unsigned n = 0; n < st::kCompares; ++n) {
        std::uint64_t hit = (first & ~kLowWord) | stored(st::kC0 + n);
        if (hit < first) {
            hit += kLowWord + 1;
        }
        if (hit >= first && hit <= current) {
            cs_ |= 1u << n;
        }
    }
    checked_to_ = current;
}

std::uint32_t SysTimerModel::read(std::uint32_t word, Time now) {
    update(now);
    const std::uint64_t c = counter_at(now);
    switch (word) {
        case st::kCs:
            return cs_;
        case st::kClo:
            return static_cast<std::uint32_t>(c & kLowWord);
        case st::kChi:
            return static_cast<std::uint32_t>(c >> 32);
        default:
            return stored(word);  // C0-C3
    }
}

void SysTimerModel::write(std::uint32_t word, std::uint32_t value, Time now) {
    update(now);
    if (word == st::kCs) {
        cs_ &= ~(value & st::kCsMatchMask);   // write 1 clears a match flag
    } else if (write_storage(word, value)) {  // C0-C3
        const unsigned n = word - st::kC0;
        if (linux_warnings_ && n != 1 && !warned_[n]) {
            warned_[n] = true;
            diagnostics().report(DiagnosticKind::board, *this, word, now,
                                 n == 3 ? "C3 written: on a board running Linux it is the kernel's tick"
                                        : "C0/C2 written: on a board running Linux the GPU uses them",
                                 value);
        }
    }
    // CLO and CHI are read only.
}

void SysTimerModel::reset() {
    offset_ = 0;
    reset_storage();
    cs_ = 0;
    warned_.fill(false);
    checked_to_ = counter_at(sorvel_sim::now());
}

}  // namespace sorvel_sim
