// SPDX-License-Identifier: MIT
// BSC1 I2C master model.
//
// What is modelled, register by register:
//  C     I2CEN, READ, ST, CLEAR; INTR/INTT/INTD and bit 1 are stored and read back but have no
//        effect (there are no interrupt lines in the simulation; bit 1 is reserved on the
//        hardware, and the library sets it after every transfer). CLEAR during a transfer
//        aborts it (ERR, then STOP); a START written before that STOP has ended is reported
//        (unmodelled: what the hardware does then is not documented) and queued as a repeated
//        START. Not modelled: clearing I2CEN during a transfer does not abort it; reserved bits
//        other than bit 1 read 0.
//  S     all bits. CLKT, ERR and DONE are sticky and cleared by writing 1; a new START does not
//        clear them, as on the hardware.
//  DLEN  16 bits. Reads give the bytes still to move while TA or DONE is set, else the value
//        last written. A write during a transfer only sets the length of the next START.
//  A     7 bits (the upper bits of a write are dropped), latched at every START.
//  FIFO  16 bytes shared by both directions; a write to a full FIFO and a read of an empty one
//        are lost / read 0.
//  DIV   16 bits stored as written; the bus uses it rounded down to even, 0 meaning 32768,
//        latched at every START.
//  DEL   stored, no effect (the data delays are far below the model's bit-time resolution); a
//        START with FEDL or REDL not below half the divider, which the register documentation
//        forbids (the data would change after the clock edge it must precede), is reported
//        (timing).
//  CLKT  TOUT (16 bits): only used by the injected clock-stretch fault.
#include "sorvel_sim/models/bsc.hpp"

#include <cstdio>
#include <limits>

#include "base/context.hpp"
#include "base/safe_text.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {
namespace {

constexpr std::uint32_t kCStoredBits = Bsc1Model::kCI2cen | Bsc1Model::kCIntr | Bsc1Model::kCIntt |
                                       Bsc1Model::kCIntd | Bsc1Model::kCReserved1 | Bsc1Model::kCRead;
constexpr std::uint32_t kSStickyBits = Bsc1Model::kSClkt | Bsc1Model::kSErr | Bsc1Model::kSDone;
// An address phase and a data byte are each 8 bits and the acknowledge bit.
constexpr Time kBitsPerByte = 9;
constexpr Time kNever = std::numeric_limits<Time>::max();

}  // namespace

std::string describe(const I2cEvent& e) {
    char buf[64];
    const char* dir = e.read ? "R" : "W";
    const char* ack = e.ack ? "ack" : "nack";
    switch (e.kind) {
        case I2cEvent::Kind::start:
            std::snprintf(buf, sizeof buf, "start 0x%02X %s %s", e.addr, dir, ack);
            break;
        case I2cEvent::Kind::repeated_start:
            std::snprintf(buf, sizeof buf, "rstart 0x%02X %s %s", e.addr, dir, ack);
            break;
        case I2cEvent::Kind::byte:
            std::snprintf(buf, sizeof buf, "byte %s 0x%02X %s", dir, e.byte, ack);
            break;
        case I2cEvent::Kind::stop:
            std::snprintf(buf, sizeof buf, "stop");
            break;
        case I2cEvent::Kind::clock_stretch_timeout:
            std::snprintf(buf, sizeof buf, "clkt");
            break;
    }
    return buf;
}

Bsc1Model::~Bsc1Model() = default;

namespace {

using B = Bsc1Model;

// The register map (word, name, power-on read, stored bits, plain storage). S reads TXD and TXE
// at power-on (the FIFO is empty); DLEN reads the bytes left while a transfer runs.
constexpr RegisterInfo kRegisters[] = {
    {B::kC, "C", 0, 0, false},  // I2CEN/INTR/INTT/INTD/READ stored; ST and CLEAR act
    {B::kS, "S", B::kSTxd | B::kSTxe, 0, false},
    {B::kDlen, "DLEN", 0, 0xFFFF, false},
    {B::kA, "A", 0, 0x7F, true},
    {B::kFifo, "FIFO", 0, 0, false},
    {B::kDiv, "DIV", B::kDivPowerOn, 0xFFFF, false},  // the bus timing follows it
    {B::kDel, "DEL", B::kDelPowerOn, 0xFFFFFFFF, true},
    {B::kClkt, "CLKT", B::kClktPowerOn, 0xFFFF, false},
};

}  // namespace

Bsc1Model::Bsc1Model() : RegisterTableDevice(kRegisters) { reset(); }

void Bsc1Model::reset() {
    c_ = 0;
    s_flags_ = 0;
    dlen_ = 0;
    a_ = 0;
    div_ = kDivPowerOn;
    reset_storage();
    clkt_ = kClktPowerOn;
    fifo_head_ = 0;
    fifo_count_ = 0;
    phase_ = Phase::idle;
    phase_end_ = 0;
    bit_ = 0;
    xfer_read_ = false;
    repeated_ = false;
    xfer_addr_ = 0;
    remaining_ = 0;
    extra_left_ = 0;
    shifting_ = 0;
    pending_start_ = false;
    aborted_ = false;
    pending_read_ = false;
    pending_dlen_ = 0;
    last_ = 0;
    transfers_started_ = 0;
    clear_transactions();
    phase_start_ = 0;
    wave_.reset(3);  // both lines released: pulled high
    for (auto& d : targets_) {
        if (d) {
            d->reset();
        }
    }
}

void Bsc1Model::clear_setup() {
    clkt_fault_ = false;
    never_done_ = false;
    extra_read_bytes_ = 0;
    for (auto& d : targets_) {
        if (d) d->clear_setup();
    }
}

// ---- register access -------------------------------------------------------------------------

std::uint32_t Bsc1Model::read(std::uint32_t word, Time now) {
    advance_to(now);
    switch (word) {
        case kC:
            return c_;  // ST and CLEAR are actions and read 0
        case kS:
            return status();
        case kDlen:
            return (active() || (s_flags_ & kSDone) != 0) ? remaining_ : dlen_;
        case kA:
            return a_;
        case kFifo: {
            if (fifo_count_ == 0) {
                diagnostics().report(DiagnosticKind::fifo_underflow, *this, word, now,
                                     "FIFO read with the FIFO empty: reads 0");
            }
            const std::uint8_t b = fifo_pop();
            // A read stalled on a full FIFO continues as soon as there is room again.
            if (phase_ == Phase::fifo_wait && xfer_read_) {
                begin_next_byte(last_);
            }
            return b;
        }
        case kDiv:
            return div_;
        case kDel:
            return stored(word);
        case kClkt:
            return clkt_;
        default:
            return 0;
    }
}

void Bsc1Model::write(std::uint32_t word, std::uint32_t value, Time now) {
    advance_to(now);
    switch (word) {
        case kC:
            // CLEAR acts before ST, so one write can empty the FIFO and start a transfer.
            if ((value & kCClear) != 0) {
                fifo_head_ = 0;
                fifo_count_ = 0;
                if (active() && phase_ != Phase::stop) {
                    // CLEAR during a transfer aborts it: the byte in progress is not
                    // acknowledged and the controller sends STOP.
                    notify(last_);
                    wave_.rebase(last_);
                    wave_.clear_pending();  // the rest of the byte is never clocked
                    abort_transfer(last_, kSErr);
                    aborted_ = true;
                }
            }
            c_ = value & kCStoredBits;
            if ((value & kCSt) != 0 && (value & kCI2cen) != 0) {
                if (active() && aborted_) {
                    // What a START does while the controller is still stopping the transfer a
                    // FIFO clear aborted is not documented; it is queued as below.
                    diagnostics().report(DiagnosticKind::unmodelled, *this, word, now,
                                         "START written while the controller is still stopping the transfer "
                                         "a FIFO clear aborted (TA set): wait for TA to drop first",
                                         value);
                }
                if (active()) {
                    // The controller finishes the transfer in progress and then, instead of a
                    // STOP, issues a repeated START for the new one. The repeated-start
                    // transfers write DLEN and the new ST while the first half is still
                    // running and depend on exactly this.
                    pending_start_ = true;
                    pending_read_ = (value & kCRead) != 0;
                    pending_dlen_ = dlen_;
                } else {
                    xfer_read_ = (value & kCRead) != 0;
                    remaining_ = dlen_;
                    start_transfer(last_, false);
                }
            }
            break;
        case kS:
            s_flags_ &= ~(value & kSStickyBits);
            break;
        case kDlen:
            dlen_ = value & 0xFFFF;
            break;
        case kA:
            a_ = value & 0x7F;
            break;
        case kFifo:
            if (fifo_count_ == kFifoDepth) {
                diagnostics().report(DiagnosticKind::fifo_overflow, *this, word, now,
                                     "FIFO written with the FIFO full: byte dropped", value);
            }
            fifo_push(static_cast<std::uint8_t>(value));
            // A write stalled on an empty FIFO (the master holds SCL low) continues now.
            if (phase_ == Phase::fifo_wait && !xfer_read_) {
                begin_next_byte(last_);
            }
            break;
        case kDiv:
            div_ = value & 0xFFFF;
            break;
        case kDel:
            write_storage(word, value);
            break;
        case kClkt:
            clkt_ = value & 0xFFFF;
            break;
        default:
            break;
    }
}

std::uint32_t Bsc1Model::status() const {
    std::uint32_t s = s_flags_;
    if (active()) {
        s |= kSTa;
    }
    if (fifo_count_ == kFifoDepth) {
        s |= kSRxf;
    } else {
        s |= kSTxd;
    }
    if (fifo_count_ == 0) {
        s |= kSTxe;
    } else {
        s |= kSRxd;
    }
    if (active() && xfer_read_ && fifo_count_ >= kFifoDepth * 3 / 4) {
        s |= kSRxr;
    }
    // TXW: a write needs data; clear once the FIFO holds every byte the transfer still needs.
    const std::uint32_t needed = remaining_ - (phase_ == Phase::byte && remaining_ != 0 ? 1 : 0);
    if (active() && phase_ != Phase::stop && !xfer_read_ && fifo_count_ < kFifoDepth / 4 &&
        fifo_count_ < needed) {
        s |= kSTxw;
    }
    return s;
}

// ---- bus evaluation --------------------------------------------------------------------------

std::optional<Time> Bsc1Model::next_event(Time now) const {
    if (phase_ == Phase::idle || phase_ == Phase::fifo_wait || phase_end_ == kNever) return std::nullopt;
    return phase_end_ > now ? phase_end_ : now + 1;
}

void Bsc1Model::advance_to(Time t) {
    if (t < last_) {
        t = last_;  // time never runs backwards for the bus
    }
    for (;;) {
        if (phase_ == Phase::idle || phase_ == Phase::fifo_wait || phase_end_ > t) {
            break;
        }
        switch (phase_) {
            case Phase::address:
                complete_address();
                break;
            case Phase::byte:
                complete_byte();
                break;
            case Phase::stretched:
                log(phase_end_, I2cEvent::Kind::clock_stretch_timeout);
                abort_transfer(phase_end_, kSClkt);
                break;
            case Phase::stop:
                finish_stop();
                break;
            case Phase::idle:
            case Phase::fifo_wait:
                break;
        }
    }
    last_ = t;
}

std::uint32_t Bsc1Model::effective_divider() const {
    // The hardware rounds CDIV down to an even value; 0 stands for the largest divider.
    const std::uint32_t d = div_ & 0xFFFE;
    return d == 0 ? 32768 : d;
}

I2cTarget* Bsc1Model::current_target(Time t) const {
    I2cTarget* target = targets_[xfer_addr_ & 0x7F].get();
    if (target != nullptr) {
        preserve_program_vectors();  // a target may be a test's (base/context.hpp)
        target->set_time(t);
    }
    return target;
}

bool Bsc1Model::bus_routed(Time t) {
    const PinRouting* r = routing();
    if (r == nullptr) return true;
    for (BscLine l : {BscLine::sda, BscLine::scl}) {
        const auto line = static_cast<unsigned>(l);
        if (r->line_routed(LineSource::bsc1, line)) continue;
        const unsigned pin = r->line_pin(LineSource::bsc1, line);
        SafeText text;
        text.str("BSC1 transfer with GPIO ").dec(pin).ch(' ').str("in ").str(r->function_name(pin));
        text.str(": no target sees the bus, the address is not acknowledged").ch('\0');
        diagnostics().report(DiagnosticKind::unrouted, *this, kC, t, text.data());
        return false;
    }
    return true;
}

void Bsc1Model::start_transfer(Time t, bool repeated) {
    bit_ = bit_time();
    const std::uint32_t half = effective_divider() / 2;
    if ((stored(kDel) >> 16) >= half || (stored(kDel) & 0xFFFF) >= half) {
        diagnostics().report(DiagnosticKind::timing, *this, kDel, t,
                             "START with DEL's FEDL or REDL not below half of DIV: the data would change "
                             "after the clock edge on a board",
                             stored(kDel));
    }
    xfer_addr_ = static_cast<std::uint8_t>(a_);
    extra_left_ = xfer_read_ ? extra_read_bytes_ : 0;
    repeated_ = repeated;
    phase_ = Phase::address;
    // The START condition takes a bit time of its own before the address bits, a repeated START
    // a bit and a half (see draw_phase()).
    phase_end_ = t + (1 + kBitsPerByte) * bit_ + (repeated ? bit_ / 2 : 0);
    ++transfers_started_;
    routed_ = bus_routed(t);
    draw_phase(t, true, repeated, static_cast<std::uint8_t>((xfer_addr_ << 1) | (xfer_read_ ? 1 : 0)));
}

void Bsc1Model::complete_address() {
    const Time t = phase_end_;
    I2cTarget* target = routed_ ? current_target(t) : nullptr;  // unrouted: nothing on the wires
    if (target != nullptr) target->bus_rate(static_cast<std::uint32_t>(core_clock_hz_ / effective_divider()));
    const bool ack = target != nullptr && target->address(xfer_read_);
    log(t, repeated_ ? I2cEvent::Kind::repeated_start : I2cEvent::Kind::start, 0, ack);
    if (ack) {
        draw_target_bits(0, 8, 1);
    }
    if (!ack) {
        abort_transfer(t, kSErr);
        return;
    }
    if (clkt_fault_) {
        // The target holds SCL low after its acknowledge; with TOUT 0 the timeout is disabled.
        const Time tout = clkt_ & 0xFFFF;
        phase_ = Phase::stretched;
        phase_end_ = tout == 0 ? kNever : t + tout * bit_;
        draw_scl_held(t);
        return;
    }
    begin_next_byte(t);
}

void Bsc1Model::begin_next_byte(Time t) {
    if (!xfer_read_) {
        if (remaining_ == 0) {
            end_transfer(t);
            return;
        }
        if (fifo_count_ == 0) {
            phase_ = Phase::fifo_wait;
            draw_scl_held(t);
            return;
        }
        shifting_ = fifo_pop();
    } else {
        if (remaining_ == 0 && extra_left_ == 0) {
            end_transfer(t);
            return;
        }
        // Only the bytes DLEN asked for wait for room; the injected extra bytes do not.
        if (remaining_ != 0 && fifo_count_ == kFifoDepth) {
            phase_ = Phase::fifo_wait;
            draw_scl_held(t);
            return;
        }
    }
    phase_ = Phase::byte;
    phase_end_ = t + kBitsPerByte * bit_;
    // On a read the master releases SDA for the target's bits; they are drawn when received.
    draw_phase(t, false, false, xfer_read_ ? 0xFF : shifting_);
}

void Bsc1Model::complete_byte() {
    const Time t = phase_end_;
    I2cTarget* target = current_target(t);
    if (!xfer_read_) {
        const bool ack = target != nullptr && target->write(shifting_);
        log(t, I2cEvent::Kind::byte, shifting_, ack);
        if (ack) {
            draw_target_bits(0, 8, 1);
        }
        --remaining_;
        if (!ack) {
            abort_transfer(t, kSErr);
            return;
        }
    } else {
        // With no target left (detached mid-transfer) SDA stays released: 0xFF.
        const std::uint8_t b = target != nullptr ? target->read() : 0xFF;
        if (remaining_ != 0) {
            --remaining_;
        } else {
            --extra_left_;
        }
        fifo_push(b);
        // The master acknowledges every byte but the last one of the transfer.
        const bool ack = remaining_ != 0 || extra_left_ != 0;
        log(t, I2cEvent::Kind::byte, b, ack);
        draw_target_bits(b, 0, 8);
        if (ack) {
            draw_target_bits(0, 8, 1);
        }
    }
    begin_next_byte(t);
}

void Bsc1Model::end_transfer(Time t) {
    if (pending_start_) {
        pending_start_ = false;
        xfer_read_ = pending_read_;
        remaining_ = pending_dlen_;
        start_transfer(t, true);
        return;
    }
    if (I2cTarget* target = current_target(t)) {
        target->stop();
    }
    log(t, I2cEvent::Kind::stop);
    draw_stop(t);
    phase_ = Phase::stop;
    phase_end_ = t + bit_;
}

// The STOP condition has taken its bit time: the bus is free, TA falls and DONE is set.
void Bsc1Model::finish_stop() {
    phase_ = Phase::idle;
    aborted_ = false;
    set_done();
    if (pending_start_) {  // ST written during the STOP: the next transfer begins now
        pending_start_ = false;
        xfer_read_ = pending_read_;
        remaining_ = pending_dlen_;
        start_transfer(phase_end_, false);
    }
}

void Bsc1Model::abort_transfer(Time t, std::uint32_t error_bit) {
    // After a NACK or a clock-stretch timeout the controller sends STOP and drops any queued
    // repeated START: the error ends the whole combined transfer.
    if (I2cTarget* target = current_target(t)) {
        target->stop();
    }
    log(t, I2cEvent::Kind::stop);
    s_flags_ |= error_bit;
    pending_start_ = false;
    draw_stop(t);
    phase_ = Phase::stop;
    phase_end_ = t + bit_;
}

// ---- bus lines -------------------------------------------------------------------------------

void Bsc1Model::draw_phase(Time t, bool start, bool repeated, std::uint8_t byte) {
    notify(t);
    wave_.rebase(t);
    phase_start_ = t;
    const Time b = bit_;
    constexpr auto sda = static_cast<unsigned>(BscLine::sda);
    constexpr auto scl = static_cast<unsigned>(BscLine::scl);
    Time first = t;
    if (start) {
        // A START: SDA falls while SCL is high, half a bit time later SCL falls and the address
        // bits follow (the hold time is half a bit: 5 us at 100 kHz, over the standard mode's
        // 4.0 us). A repeated START first ends the last bit's clock: SCL low for half a bit,
        // SDA released, SCL high for half a bit (the setup time, over the 4.7 us minimum), then
        // the START, so it takes a bit and a half.
        Time s = t;
        if (repeated) {
            wave_.add(t, scl, false);
            wave_.add(t + b / 4, sda, true);
            wave_.add(t + b / 2, scl, true);
            s += b / 2;
        }
        wave_.add(s + b / 2, sda, false);  // the START condition
        first = s + b;
    }
    phase_start_ = first;  // the target's bits are drawn from here
    for (unsigned k = 0; k < kBitsPerByte; ++k) {
        const Time c = first + k * b;
        // Bits 0-7 MSB first, then the acknowledge bit with SDA released.
        const bool level = k == 8 || ((byte >> (7 - k)) & 1u) != 0;
        wave_.add(c, scl, false);
        wave_.add(c + b / 4, sda, level);
        wave_.add(c + b / 2, scl, true);
    }
    notify(t);
}

// Bits the target drives (its acknowledge, the data of a read), drawn after the master released
// SDA for them: a later change at the same time wins.
void Bsc1Model::draw_target_bits(std::uint8_t byte, unsigned first, unsigned count) {
    for (unsigned k = first; k < first + count; ++k) {
        const bool level = k < 8 && ((byte >> (7 - k)) & 1u) != 0;
        wave_.add(phase_start_ + k * bit_ + bit_ / 4, static_cast<unsigned>(BscLine::sda), level);
    }
}

void Bsc1Model::draw_stop(Time t) {
    notify(t);
    wave_.rebase(t);
    const Time b = bit_;
    // SCL low for half a bit with SDA pulled low, SCL high, and half a bit later (the setup
    // time: 5 us at 100 kHz, over the standard mode's 4.0 us) SDA rises: the STOP, at the end of
    // its bit time, when the controller sets DONE. The bus is then free for at least the half bit
    // before the next START's SDA falls (4.7 us minimum).
    wave_.add(t, static_cast<unsigned>(BscLine::scl), false);
    wave_.add(t + b / 4, static_cast<unsigned>(BscLine::sda), false);
    wave_.add(t + b / 2, static_cast<unsigned>(BscLine::scl), true);
    wave_.add(t + b, static_cast<unsigned>(BscLine::sda), true);  // the STOP condition
    notify(t);
}

void Bsc1Model::draw_scl_held(Time t) {
    notify(t);
    wave_.rebase(t);
    wave_.add(t, static_cast<unsigned>(BscLine::scl), false);
    notify(t);
}

void Bsc1Model::set_done() {
    if (!never_done_) {
        s_flags_ |= kSDone;
    }
}

// ---- FIFO ------------------------------------------------------------------------------------

void Bsc1Model::fifo_push(std::uint8_t b) {
    if (fifo_count_ == kFifoDepth) {
        return;
    }
    fifo_[(fifo_head_ + fifo_count_) % kFifoDepth] = b;
    ++fifo_count_;
}

std::uint8_t Bsc1Model::fifo_pop() {
    if (fifo_count_ == 0) {
        return 0;
    }
    const std::uint8_t b = fifo_[fifo_head_];
    fifo_head_ = (fifo_head_ + 1) % kFifoDepth;
    --fifo_count_;
    return b;
}

// ---- back door -------------------------------------------------------------------------------

I2cTarget& Bsc1Model::attach(std::uint8_t addr7, std::unique_ptr<I2cTarget> target) {
    auto& slot = targets_[addr7 & 0x7F];
    slot = std::move(target);
    return *slot;
}

std::unique_ptr<I2cTarget> Bsc1Model::detach(std::uint8_t addr7) { return std::move(targets_[addr7 & 0x7F]); }

I2cTarget* Bsc1Model::target(std::uint8_t addr7) const { return targets_[addr7 & 0x7F].get(); }

void Bsc1Model::log(Time t, I2cEvent::Kind kind, std::uint8_t byte, bool ack) {
    I2cEvent& e = log_[(log_head_ + log_count_) % kLogCapacity];
    e = I2cEvent{t, kind, xfer_addr_, xfer_read_, byte, ack};
    if (log_count_ == kLogCapacity) {
        log_head_ = (log_head_ + 1) % kLogCapacity;
        ++log_dropped_;
    } else {
        ++log_count_;
    }
}

std::vector<I2cEvent> Bsc1Model::transactions() const {
    std::vector<I2cEvent> out;
    out.reserve(log_count_);
    for (std::size_t k = 0; k < log_count_; ++k) {
        out.push_back(log_[(log_head_ + k) % kLogCapacity]);
    }
    return out;
}

void Bsc1Model::clear_transactions() {
    log_head_ = 0;
    log_count_ = 0;
    log_dropped_ = 0;
}

}  // namespace sorvel_sim
