// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/spi.hpp"

#include <algorithm>
#include <utility>

#include "base/context.hpp"
#include "base/safe_text.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

using namespace spi0;

namespace {

// The CS bits the model stores but does not model, as they are reported when a write sets them.
constexpr std::pair<std::uint32_t, const char*> kCsBitTexts[] = {
    {kCsCspol,
     "CS.CSPOL set: approximate: the chip-select lines follow CSPOL0/CSPOL1 alone, active while TA is "
     "set and inactive while it is 0; whether a board holds an active-high line asserted between "
     "transfers is not known"},
    {kCsDmaen, "CS.DMAEN set: DMA is not modelled"},
    {kCsIntd, "CS.INTD set: interrupts are not modelled"},
    {kCsIntr, "CS.INTR set: interrupts are not modelled"},
    {kCsAdcs, "CS.ADCS set: DMA chip-select handling is not modelled"},
    {kCsRen, "CS.REN set: bidirectional mode is not modelled"},
    {kCsLen, "CS.LEN set: LoSSI mode is not modelled"},
    {kCsLmono, "CS.LMONO set: not modelled"},
    {kCsTeEn, "CS.TE_EN set: not modelled"},
    {kCsDmaLen, "CS.DMA_LEN set: DMA is not modelled"},
    {kCsLenLong, "CS.LEN_LONG set: LoSSI mode is not modelled"},
};

// The register map (word, name, power-on read, stored bits, plain storage). CS reads TXD at
// power-on (the transmit FIFO has room); CLK is plain storage; DLEN, LTOH and DC are stored but
// a write is reported as an unmodelled use.
constexpr RegisterInfo kRegisters[] = {
    {kCs, "CS", kCsReset | kCsTxd, kCsStored, false},
    {kFifo, "FIFO", 0, 0, false},
    {kClk, "CLK", 0, kClkCdiv, true},
    {kDlen, "DLEN", 0, kDlenLen, false},
    {kLtoh, "LTOH", kLtohReset, 0xF, false},
    {kDc, "DC", kDcReset, 0xFFFFFFFF, false},
};

// SCLK periods per byte: the 8 bits, then one period with the clock at its idle level (the
// controller's gap between bytes in polled mode).
constexpr Time kPeriodsPerByte = 9;

// The time from a launching clock edge to the data lines' change (CPHA 1): one core clock cycle,
// at most a quarter of an SCLK period.
constexpr Time kPropagationDelay = kCoreClockPeriod;

}  // namespace

Spi0Model::Spi0Model() : RegisterTableDevice(kRegisters) {
    reset();  // the lines drawn at their power-on levels too
}

Spi0Model::~Spi0Model() = default;

void Spi0Model::reset() {
    if (active_cs_) {
        release_line(sorvel_sim::now());
    }
    cs_ = kCsReset;
    reset_storage();
    dlen_ = 0;
    ltoh_ = kLtohReset;
    dc_ = kDcReset;
    tx_.clear();
    rx_.clear();
    in_flight_ = false;
    unrouted_reported_ = false;
    shift_byte_ = 0;
    done_at_ = 0;
    stalled_ = false;
    bytes_total_ = 0;
    bytes_cs_ = {};
    transfers_ = 0;
    last_cs_.reset();
    rx_stalls_ = aborted_ = 0;
    wave_.reset(0);
    draw_idle_lines();
    reset_targets();
}

void Spi0Model::clear_setup() {
    never_done_ = false;
    byte_time_override_.reset();
    for (auto& d : targets_) {
        if (d) d->clear_setup();
    }
}

// CE lines and the idle clock follow the CS register at once; MOSI and MISO keep their last bit.
void Spi0Model::draw_idle_lines() {
    for (unsigned n = 0; n < 2; ++n) {
        const bool pol = ((cs_polarity_bits() >> n) & 1u) != 0;
        const bool selected = transfer_active() && active_cs_ && *active_cs_ == n;
        wave_.set_base(n, selected ? pol : !pol);
    }
    if (!in_flight_) {
        wave_.set_base(static_cast<unsigned>(SpiLine::sclk), (cs_ & kCsCpol) != 0);
    }
}

std::unique_ptr<SpiTarget> Spi0Model::attach(unsigned cs, std::unique_ptr<SpiTarget> target) {
    if (cs >= kChipSelects) {
        return target;
    }
    // Swapping the target on the line of a running transfer: the old one sees CS released, the
    // new one sees it asserted, as if the line had been re-wired between two bytes.
    const bool live = active_cs_ && *active_cs_ == cs;
    const Time t = sorvel_sim::now();
    if (live) {
        release_line(t);
    }
    auto old = std::exchange(targets_[cs], std::move(target));
    if (live) {
        select_line(cs, t);
    }
    return old;
}

SpiTarget* Spi0Model::target(unsigned cs) const { return cs < kChipSelects ? targets_[cs].get() : nullptr; }

void Spi0Model::reset_targets() {
    for (auto& d : targets_) {
        if (d) {
            d->reset();
        }
    }
}

std::uint32_t Spi0Model::effective_divider() const {
    // Only even dividers exist in the hardware: the register documentation rounds odd ones down
    // and makes 0 the largest, 65536, so 1 is 65536 too (as BSC's DIV 1 is its 32768). The
    // kernel's driver never writes 1: its fastest is 2.
    const std::uint32_t cdiv = stored(kClk) & ~1u;
    return cdiv == 0 ? 65536 : cdiv;
}

Time Spi0Model::byte_time() const {
    if (byte_time_override_) {
        return *byte_time_override_;
    }
    // Polled transfers take 9 SCLK periods per byte: 8 bits and one idle clock after them.
    return core_cycles(kPeriodsPerByte * static_cast<Time>(effective_divider()), core_clock_hz_);
}

// Completes every byte whose 9 clock periods have ended by `now`, starting the next byte at the
// moment the previous one finished (the shifter runs back to back while it has data and room).
void Spi0Model::catch_up(Time now) {
    while (in_flight_ && done_at_ <= now) {
        const Time finished = done_at_;
        complete_byte();
        try_start(finished);
    }
}

void Spi0Model::try_start(Time t) {
    if (in_flight_ || !transfer_active() || tx_.empty()) {
        return;
    }
    // The receive FIFO must have room for the byte that comes back; otherwise the hardware
    // stops the clock until the program reads.
    if (rx_.full()) {
        if (!stalled_) {
            stalled_ = true;
            ++rx_stalls_;
        }
        return;
    }
    stalled_ = false;
    notify(t);
    wave_.rebase(t);
    shift_byte_ = tx_.pop();
    in_flight_ = true;
    byte_start_ = t;
    done_at_ = t + byte_time();
    // The target answers as the byte starts: MISO's first bit must be on the line before the
    // first sampling edge, so the whole answer is drawn with the byte. It reaches the RX FIFO when
    // the byte completes.
    // With no target answering (none reached, nothing on the chip select, or no chip select) the
    // controller shifts in its MISO input (a wire from the MOSI pin: the byte sent): the pin's pull (GPIO 9
    // powers on pulled down, so a bare board reads 0x00), 0 when MISO is not routed, 0xFF with no pins at all
    // (the model alone).
    SpiTarget* target = nullptr;
    if (reaches_target(t) && active_cs_ && *active_cs_ < kChipSelects) target = targets_[*active_cs_].get();
    if (target != nullptr) {
        preserve_program_vectors();  // a target may be a test's (base/context.hpp)
        target->set_time(t);
        shift_miso_ = target->transfer(shift_byte_);
    } else if (const PinRouting* r = routing()) {
        const auto miso = static_cast<unsigned>(SpiLine::miso);
        const auto mosi = static_cast<unsigned>(SpiLine::mosi);
        shift_miso_ = 0;
        if (r->line_routed(LineSource::spi0, miso)) {
            const unsigned pin = r->line_pin(LineSource::spi0, miso);
            const std::optional<unsigned> w = r->wired_to(pin);
            if (w && r->line_routed(LineSource::spi0, mosi) && *w == r->line_pin(LineSource::spi0, mosi)) {
                shift_miso_ = shift_byte_;  // a wire from MOSI: each bit comes back as it goes out
            } else if (r->pad_level(pin)) {
                shift_miso_ = 0xFF;
            }
        }
    } else {
        shift_miso_ = 0xFF;
    }
    // Bit k is sampled on the middle edge of period k. With CPHA 0 it is put out half a clock
    // before that edge (at the previous period's trailing edge, or as the byte starts); with CPHA 1
    // the leading edge of period k launches it and the data lines change a propagation delay
    // later, so a dump decoded in the wrong mode reads the bits shifted.
    const Time period = (done_at_ - t) / kPeriodsPerByte;
    const Time half = period / 2;
    const bool cpol = (cs_ & kCsCpol) != 0;
    const bool cpha = (cs_ & kCsCpha) != 0;
    const Time data_delay = cpha ? std::min(kPropagationDelay, half / 2) : 0;
    const auto sclk = static_cast<unsigned>(SpiLine::sclk);
    for (unsigned k = 0; k < 8; ++k) {
        const Time at = t + k * period;
        wave_.add(at + data_delay, static_cast<unsigned>(SpiLine::mosi),
                  ((shift_byte_ >> (7 - k)) & 1u) != 0);
        wave_.add(at + data_delay, static_cast<unsigned>(SpiLine::miso),
                  ((shift_miso_ >> (7 - k)) & 1u) != 0);
        const Time lead = cpha ? at : at + half;
        const Time trail = cpha ? at + half : at + period;
        wave_.add(lead, sclk, !cpol);
        wave_.add(trail, sclk, cpol);
    }
    notify(t);
}

bool Spi0Model::cs_routed(unsigned cs) const {
    const PinRouting* r = routing();
    return r == nullptr || cs >= 2 || r->line_routed(LineSource::spi0, cs);  // CE2 and CS 3: no pin
}

bool Spi0Model::reaches_target(Time t) {
    const PinRouting* r = routing();
    if (r == nullptr) return true;
    // The data lines first, then the chip select's pin (CE2 and "no chip select" have none).
    static constexpr SpiLine kNeeded[] = {SpiLine::sclk, SpiLine::mosi, SpiLine::miso};
    std::optional<unsigned> missing;
    for (SpiLine l : kNeeded) {
        if (!r->line_routed(LineSource::spi0, static_cast<unsigned>(l))) {
            missing = static_cast<unsigned>(l);
            break;
        }
    }
    if (!missing && active_cs_ && !cs_routed(*active_cs_)) {
        missing = *active_cs_;
    }
    if (!missing) return true;
    if (!unrouted_reported_) {
        unrouted_reported_ = true;
        const unsigned pin = r->line_pin(LineSource::spi0, *missing);
        SafeText text;
        text.str("SPI0 transfer with GPIO ").dec(pin).ch(' ').str("in ").str(r->function_name(pin));
        text.str(": no target sees the clock").ch('\0');
        diagnostics().report(DiagnosticKind::unrouted, *this, kCs, t, text.data());
    }
    return false;
}

void Spi0Model::complete_byte() {
    in_flight_ = false;
    if (active_cs_ && *active_cs_ < kChipSelects) {
        ++bytes_cs_[*active_cs_];
    }
    ++bytes_total_;
    rx_.push(shift_miso_);
    notify(done_at_);
    wave_.rebase(done_at_);
}

void Spi0Model::select_line(unsigned cs, Time t) {
    active_cs_ = cs;
    last_cs_ = cs;
    if (cs >= kChipSelects) {
        return;  // CS field 3: the transfer runs with no chip-select line driven (modelled)
    }
    if (!cs_routed(cs)) return;  // the target sees its chip select only through its pin
    if (SpiTarget* target = targets_[cs].get()) {
        if (cs == 2 && routing() != nullptr) {
            diagnostics().report(DiagnosticKind::unrouted, *this, kCs, t,
                                 "transfer on CS 2: CE2 has no pin on the header, so no target there is ever "
                                 "selected on a board; served anyway");
        }
        target_selected_[cs] = true;
        preserve_program_vectors();
        SpiBusSettings s;
        s.mode = data_mode();
        s.cs_active_high = (cs_polarity_bits() >> cs) & 1u;
        s.sclk_hz = sclk_hz();
        target->set_time(t);
        target->configure(s);
        target->select(true);
    }
}

void Spi0Model::release_line(Time t) {
    const unsigned cs = *active_cs_;
    active_cs_.reset();
    if (cs < kChipSelects && std::exchange(target_selected_[cs], false)) {
        if (SpiTarget* target = targets_[cs].get()) {
            preserve_program_vectors();
            target->set_time(t);
            target->select(false);
        }
    }
}

void Spi0Model::write_cs(std::uint32_t value, Time now) {
    const std::uint32_t old = cs_;
    const std::uint32_t next = value & kCsStored;
    notify(now);
    wave_.rebase(now);

    // CLEAR acts before TA, so that one write may empty the FIFOs and start a transfer. A byte
    // already in the shifter is not affected.
    if (value & kCsClearTx) {
        tx_.clear();
    }
    if (value & kCsClearRx) {
        rx_.clear();
        stalled_ = false;
    }

    const std::uint32_t newly_set = next & ~old & kCsUnmodelled;
    for (const auto& [bit, text] : kCsBitTexts) {
        if ((newly_set & bit) != 0) unmodelled(kCs, now, text);
    }

    const bool was_active = (old & kCsTa) != 0;
    const bool active = (next & kCsTa) != 0;
    cs_ = next;

    if (was_active && !active) {
        // TA off stops the shifter: a byte in it is lost, bytes in the TX FIFO wait for the next
        // transfer (the library only clears TA after DONE, so neither happens in its use).
        if (in_flight_) {
            in_flight_ = false;
            ++aborted_;
            wave_.clear_pending();  // the clock stops where it is and returns to its idle level
        }
        stalled_ = false;
        if (active_cs_) {
            release_line(now);
        }
    } else if (!was_active && active) {
        ++transfers_;
        unrouted_reported_ = false;
        select_line(next & kCsCs, now);
    } else if (active && (old & kCsCs) != (next & kCsCs)) {
        // Chip select changed mid-transfer: the old line is released, the new one asserted.
        if (active_cs_) {
            release_line(now);
        }
        select_line(next & kCsCs, now);
    }
    draw_idle_lines();
    notify(now);
    try_start(now);
}

std::uint32_t Spi0Model::cs_status() const {
    std::uint32_t s = 0;
    if (transfer_active() && tx_.empty() && !in_flight_ && !never_done_) {
        s |= kCsDone;
    }
    if (!rx_.empty()) {
        s |= kCsRxd;
    }
    if (!tx_.full()) {
        s |= kCsTxd;
    }
    if (transfer_active() && rx_.size() >= kFifoDepth * 3 / 4) {
        s |= kCsRxr;
    }
    if (rx_.full()) {
        s |= kCsRxf;
    }
    return s;
}

std::uint32_t Spi0Model::read(std::uint32_t word, Time now) {
    catch_up(now);
    switch (word) {
        case kCs:
            return cs_ | cs_status();
        case kFifo: {
            if (rx_.empty()) {
                diagnostics().report(DiagnosticKind::fifo_underflow, *this, kFifo, now,
                                     "FIFO read with the receive FIFO empty: reads 0");
                return 0;
            }
            const std::uint8_t b = rx_.pop();
            try_start(now);  // a stalled shifter resumes once there is room
            return b;
        }
        case kClk:
            return stored(word);
        case kDlen:
            return dlen_;
        case kLtoh:
            return ltoh_;
        case kDc:
            return dc_;
        default:
            return 0;
    }
}

void Spi0Model::write(std::uint32_t word, std::uint32_t value, Time now) {
    catch_up(now);
    switch (word) {
        case kCs:
            write_cs(value, now);
            break;
        case kFifo:
            if (!transfer_active()) {
                unmodelled(kFifo, now, "FIFO-write-with-TA-clear (a DMA-mode DLEN/CS word): dropped");
            } else if (tx_.full()) {
                diagnostics().report(DiagnosticKind::fifo_overflow, *this, kFifo, now,
                                     "FIFO written with the transmit FIFO full: byte dropped", value);
            } else {
                tx_.push(static_cast<std::uint8_t>(value & 0xFF));
                try_start(now);
            }
            break;
        case kClk:
            write_storage(word, value);
            break;
        case kDlen:
            dlen_ = value & kDlenLen;
            unmodelled(kDlen, now, "DLEN written: the DMA-mode data length is not modelled");
            break;
        case kLtoh:
            ltoh_ = value & kLtohTh;
            unmodelled(kLtoh, now, "LTOH written: the LoSSI output hold delay is not modelled");
            break;
        case kDc:
            dc_ = value;
            unmodelled(kDc, now, "DC written: the DMA DREQ/panic thresholds are not modelled");
            break;
        default:
            break;
    }
}

void Spi0Model::unmodelled(std::uint32_t word, Time t, const char* what) const {
    diagnostics().report(DiagnosticKind::unmodelled, *this, word, t, what);
}

}  // namespace sorvel_sim
