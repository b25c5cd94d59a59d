// SPDX-License-Identifier: MIT
#include "sorvel_sim/devices/spi_devices.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/safe_text.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/devices/builtin.hpp"
#include "sorvel_sim/devices/parts.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

// ---- SpiLoopback -------------------------------------------------------------------------------

void SpiLoopback::select(bool active) {
    selected_ = active;
    if (active) {
        ++selections_;
    }
}

// The count rises even while the chip is not selected, because selected_ is only recorded, not
// consulted here.
std::uint8_t SpiLoopback::transfer(std::uint8_t mosi) {
    ++bytes_;
    last_ = mosi;
    return mosi;
}

// Unlike the EEPROM and ADC resets, this one also puts the bus settings back to their defaults.
void SpiLoopback::reset() {
    bytes_ = 0;
    selections_ = 0;
    last_ = 0;
    selected_ = false;
    settings_ = {};
}

// ---- SpiEeprom ---------------------------------------------------------------------------------

namespace {

// SO is high impedance outside READ data and RDSR; the master sees the line idle high.
constexpr std::uint8_t kHighZ = 0xFF;

}  // namespace

// The size and the page must be powers of two, since exchange() wraps addresses with size - 1 and
// page - 1 as masks. Memory starts at 0xFF, the erased state.
SpiEeprom::SpiEeprom(std::size_t size, std::size_t page, Time write_cycle)
    : mem_(size, 0xFF),
      page_(page),
      write_cycle_(write_cycle),
      default_write_cycle_(write_cycle),
      page_buf_(page, 0xFF),
      page_dirty_(page, false) {}

// mem_ is left alone, as the contents outlive a power cycle. A running write cycle is simply
// dropped; its bytes went into mem_ when it started.
void SpiEeprom::reset() {
    fit_.reset();
    selected_by_bus_ = false;
    state_ = State::idle;
    selected_ = false;
    instruction_ = 0;
    addr_bytes_ = 0;
    addr_ = 0;
    data_bytes_ = 0;
    pending_wel_set_ = pending_wel_clear_ = false;
    status_ &= kStatusWritable;  // BP and WPEN are non-volatile, WEL powers up 0
    busy_ = false;
    busy_until_ = 0;
    write_cycles_ = 0;
    ignored_ = 0;
}

// No timer ends a write cycle: its end is noticed the next time somebody looks. Code that reads
// busy_ or the write-enable latch has to call this first, or it sees a cycle that is already over.
// A cycle counts as finished at exactly busy_until_.
void SpiEeprom::settle() const {
    if (busy_ && time() >= busy_until_) {
        busy_ = false;
        // The part resets the write-enable latch when a write cycle completes.
        status_ &= static_cast<std::uint8_t>(~kStatusWel);
    }
}

// The write-in-progress bit is worked out from busy_ on each call and not kept in status_, so the
// two cannot disagree.
std::uint8_t SpiEeprom::status() const {
    settle();
    return static_cast<std::uint8_t>(status_ | (busy_ ? kStatusWip : 0));
}

bool SpiEeprom::write_in_progress() const {
    settle();
    return busy_;
}

// The two block-protect bits select the top quarter, the top half or everything. With 32 KiB,
// value 1 protects from 0x6000 up and value 2 from 0x4000 up; value 0 protects nothing.
bool SpiEeprom::protected_address(std::size_t addr) const {
    const std::size_t size = mem_.size();
    switch ((status_ & (kStatusBp0 | kStatusBp1)) >> 2) {
        case 1:
            return addr >= size - size / 4;
        case 2:
            return addr >= size / 2;
        case 3:
            return true;
        default:
            return false;
    }
}

void SpiEeprom::select_chip(bool active) {
    settle();
    if (active) {
        selected_ = true;
        state_ = State::instruction;
        instruction_ = 0;
        addr_bytes_ = 0;
        addr_ = 0;
        data_bytes_ = 0;
        pending_wel_set_ = pending_wel_clear_ = false;
        return;
    }
    // A release with no selection before it must not run the steps below, or the previous
    // instruction could be committed a second time.
    if (!selected_) {
        return;
    }
    selected_ = false;
    // WREN, WRDI and the write cycles of WRITE and WRSR all take effect on the rising edge of CS.
    if (pending_wel_set_) {
        status_ |= kStatusWel;
    }
    if (pending_wel_clear_) {
        status_ &= static_cast<std::uint8_t>(~kStatusWel);
    }
    // A WRITE released after its address but before a data byte starts no cycle. For WRSR the
    // state cannot be tested, as it has already moved on to ignore; a non-zero data_bytes_ is the
    // proof that the latch was set and a status byte arrived.
    if (instruction_ == kWrite && state_ == State::write_data && data_bytes_ > 0) {
        commit_write();
    } else if (instruction_ == kWrsr && data_bytes_ > 0) {
        // Only the writable bits come from the master. The write-enable latch stays set until
        // settle() sees the cycle end.
        status_ = static_cast<std::uint8_t>((status_ & ~kStatusWritable) | (new_status_ & kStatusWritable));
        busy_ = true;
        busy_until_ = time() + write_cycle_;
        ++write_cycles_;
    }
    state_ = State::idle;
}

// The new bytes are in mem_ at once, but exchange() refuses READ until the cycle has run out, so
// the master cannot see them early.
void SpiEeprom::commit_write() {
    // Testing the page base is enough for the whole page as long as the protected blocks begin on
    // page boundaries. A refused write starts no cycle, so the write-enable latch stays set.
    if (protected_address(page_base_)) {
        ++ignored_;
        return;
    }
    for (std::size_t i = 0; i < page_; ++i) {
        // page_buf_ is not cleared between writes, so unmarked offsets may hold bytes from an
        // earlier page and must not be copied.
        if (page_dirty_[i]) {
            mem_[page_base_ + i] = page_buf_[i];
        }
    }
    busy_ = true;
    busy_until_ = time() + write_cycle_;
    ++write_cycles_;
}

// Returns what the chip shifts out while mosi shifts in, so a reply can never depend on a later
// byte. A READ gives three high-impedance bytes, for the instruction and two address bytes, and
// its first data in the fourth.
std::uint8_t SpiEeprom::exchange(std::uint8_t mosi) {
    if (!selected_) {
        return kHighZ;
    }
    settle();
    switch (state_) {
        case State::instruction:
            instruction_ = mosi;
            // While a write cycle runs the part answers RDSR only.
            if (busy_ && mosi != kRdsr) {
                // The ignore state lasts until chip select is released, so the rest of a refused
                // instruction is not taken for a new one.
                ++ignored_;
                state_ = State::ignore;
                return kHighZ;
            }
            switch (mosi) {
                case kRead:
                    state_ = State::address;
                    break;
                case kWrite:
                case kWrsr:
                    if ((status_ & kStatusWel) == 0) {
                        ++ignored_;
                        state_ = State::ignore;
                    } else {
                        state_ = mosi == kWrite ? State::address : State::status_in;
                    }
                    break;
                case kWren:
                    // The latch is set only on release, so a WRITE has to come in a separate
                    // selection after WREN.
                    pending_wel_set_ = true;
                    state_ = State::ignore;
                    break;
                case kWrdi:
                    pending_wel_clear_ = true;
                    state_ = State::ignore;
                    break;
                case kRdsr:
                    state_ = State::status_out;
                    break;
                default:
                    ++ignored_;
                    state_ = State::ignore;
                    break;
            }
            return kHighZ;
        case State::address:
            // The high byte comes first: 0x12 then 0x34 gives 0x1234.
            addr_ = (addr_ << 8) | mosi;
            if (++addr_bytes_ == 2) {
                // Address bits beyond the memory are dropped: with 32 KiB, 0x8010 becomes 0x0010.
                // This keeps the index into mem_ in range.
                addr_ &= mem_.size() - 1;
                if (instruction_ == kRead) {
                    state_ = State::read_data;
                } else {
                    // With 64-byte pages, address 0x1274 has its page base at 0x1240.
                    page_base_ = addr_ & ~(page_ - 1);
                    std::fill(page_dirty_.begin(), page_dirty_.end(), false);
                    state_ = State::write_data;
                }
            }
            return kHighZ;
        case State::read_data: {
            const std::uint8_t out = mem_[addr_];
            // A sequential read runs across pages and goes from the last address back to 0.
            addr_ = (addr_ + 1) & (mem_.size() - 1);
            return out;
        }
        case State::write_data: {
            // The address counter wraps inside the page: bytes past its end overwrite its start.
            const std::size_t off = addr_ & (page_ - 1);
            page_buf_[off] = mosi;
            page_dirty_[off] = true;
            // With 64-byte pages, three bytes written from 0x127E land at offsets 62, 63 and 0,
            // the last one at 0x1240.
            addr_ = page_base_ + ((off + 1) & (page_ - 1));
            ++data_bytes_;
            return kHighZ;
        }
        case State::status_out:
            // The state does not change, so a master can keep clocking in one selection and watch
            // the write-in-progress bit drop.
            return status();
        case State::status_in:
            new_status_ = mosi;
            ++data_bytes_;
            // Only the first byte after WRSR counts; later ones are ignored.
            state_ = State::ignore;
            return kHighZ;
        case State::idle:
        case State::ignore:
            break;
    }
    return kHighZ;
}

// ---- SpiAdc ------------------------------------------------------------------------------------

namespace {

// Bit positions counted from the start bit (position 0).
constexpr int kConfigLast = 4;  // SGL/DIFF at 1, D2..D0 at 2..4
constexpr int kSampleBit = 5;   // the input is sampled; DOUT still high impedance
constexpr int kNullBit = 6;     // DOUT drives 0
constexpr int kMsbFirst = 7;    // B9 at 7 .. B0 at 16
constexpr int kLsbFirst = 17;   // B1 at 17 .. B9 at 25, zeros after

}  // namespace

// Codes above kMaxCode are clamped and unknown channels dropped. A conversion already sampled
// keeps its result, since inputs_ is read only at kSampleBit.
void SpiAdc::set_channel(unsigned n, std::uint16_t value) {
    if (n < kChannels) {
        inputs_[n] = std::min(value, kMaxCode);
    }
}

// Both edges of chip select restart the frame. result_ may stay stale, because it is sampled again
// before its bits are shifted out.
void SpiAdc::select_chip(bool active) {
    selected_ = active;
    phase_ = 0;
    config_ = 0;
}

// The channel inputs survive a reset, as they stand for outside voltages and not chip state.
void SpiAdc::reset() {
    fit_.reset();
    selected_by_bus_ = false;
    selected_ = false;
    phase_ = 0;
    config_ = 0;
    result_ = 0;
    conversions_ = 0;
}

// Runs one SPI clock and returns the level on DOUT, with high impedance reported as 0. phase_ is 0
// while waiting for the start bit and afterwards holds the position of the next clock.
bool SpiAdc::clock_bit(bool din) {
    if (phase_ == 0) {
        // Leading zeros before the start bit are ignored.
        if (din) {
            phase_ = 1;
        }
        return false;
    }
    const int k = phase_++;
    if (k <= kConfigLast) {
        // After four clocks bit 3 holds SGL/DIFF and bits 2..0 the channel code: 1, 0, 1, 0 gives
        // 0xA, single-ended channel 2.
        config_ = (config_ << 1) | (din ? 1u : 0u);
        return false;
    }
    if (k == kSampleBit) {
        const bool single = (config_ & 0x8) != 0;
        const unsigned code = config_ & 0x7;
        if (single) {
            result_ = inputs_[code];
        } else {
            const unsigned plus = code;
            // Code 2 measures CH2 against CH3, and code 3 the reverse. A negative difference reads
            // as 0: with CH2 at 300 and CH3 at 500, code 2 gives 0 and code 3 gives 200.
            const unsigned minus = code ^ 1u;  // CH(2p+s) against CH(2p+1-s)
            result_ = inputs_[plus] > inputs_[minus]
                          ? static_cast<std::uint16_t>(inputs_[plus] - inputs_[minus])
                          : 0;
        }
        ++conversions_;
        return false;
    }
    if (k == kNullBit) {
        return false;
    }
    if (k < kLsbFirst) {
        // Position 7 shifts by 9 for B9, and position 16 shifts by 0 for B0.
        return ((result_ >> (9 - (k - kMsbFirst))) & 1u) != 0;
    }
    if (k < kLsbFirst + 9) {
        // B0 is not repeated: position 17 shifts by 1 for B1, and position 25 by 9 for B9.
        return ((result_ >> (k - kLsbFirst + 1)) & 1u) != 0;
    }
    return false;
}

// Bits go most significant first, and the frame need not line up with bytes. Sending 0x01, 0x80,
// 0x00 puts the start bit at the end of the first byte; a code of 0x2A5 on channel 0 then comes
// back as 0x00, 0x02, 0xA5.
std::uint8_t SpiAdc::exchange(std::uint8_t mosi) {
    if (!selected_) {
        return 0;
    }
    std::uint8_t out = 0;
    for (int bit = 7; bit >= 0; --bit) {
        out = static_cast<std::uint8_t>((out << 1) | (clock_bit(((mosi >> bit) & 1u) != 0) ? 1u : 0u));
    }
    return out;
}

// ---- the EEPROM and the ADC on a bus that may not fit them ---------------------------------------

void SpiEeprom::select(bool active) {
    if (active) {
        selected_by_bus_ = true;
        // The fit is judged at every selection, so settings changed between transfers are noticed.
        if (fit_.select(settings_, kLimits, "eeprom") != SpiFit::Fit::ok) fit_.report(time());
    } else if (!selected_by_bus_) {
        return;
    }
    if (!active) selected_by_bus_ = false;
    // A wrong mode or clock still selects the chip; only wrong polarity keeps the edge from it. On
    // release the verdict is the one made at selection, so both edges are treated alike.
    if (fit_.fit() != SpiFit::Fit::polarity) select_chip(active);
}

std::uint8_t SpiEeprom::transfer(std::uint8_t mosi) {
    return fit_.transfer(mosi, [this](std::uint8_t seen) { return exchange(seen); });
}

void SpiAdc::select(bool active) {
    if (active) {
        selected_by_bus_ = true;
        // The ADC follows the same steps as SpiEeprom::select, and its frame restarts only when
        // the edge gets through to select_chip().
        if (fit_.select(settings_, kLimits, "adc") != SpiFit::Fit::ok) fit_.report(time());
    } else if (!selected_by_bus_) {
        return;
    }
    if (!active) selected_by_bus_ = false;
    if (fit_.fit() != SpiFit::Fit::polarity) select_chip(active);
}

std::uint8_t SpiAdc::transfer(std::uint8_t mosi) {
    return fit_.transfer(mosi, [this](std::uint8_t seen) { return exchange(seen); });
}

// ---- a chip's fit to the bus ------------------------------------------------------------------

SpiFit::Fit SpiFit::select(const SpiBusSettings& bus, const SpiChipLimits& chip, const char* name) noexcept {
    // Bytes remembered from the previous transfer must not carry over into this one.
    last_mosi_ = 0;
    last_miso_ = 0xFF;
    chip_.label = name;
    SafeText text;
    if (bus.cs_active_high != chip.cs_active_high) {
        // The checks run from polarity to mode to clock and stop at the first mismatch, so one
        // selection yields one verdict and one message.
        fit_ = Fit::polarity;
        text.str("chip select driven active ").str(bus.cs_active_high ? "high" : "low");
        text.str(", the ").str(name).str("'s is active ").str(chip.cs_active_high ? "high" : "low");
        text.str(": it is not selected during the transfer");
    } else if ((chip.modes >> (bus.mode & 3u) & 1u) == 0) {
        // Bit n of modes stands for SPI mode n: a mask of 0b1001 takes modes 0 and 3, while mode 1
        // shifts a 0 into the lowest place and ends up here.
        fit_ = Fit::mode;
        text.str("SPI mode ").dec(bus.mode & 3u).str(", which the ").str(name);
        text.str(" does not take: its bits are sampled on the other edge");
    } else if (chip.max_hz != 0 && bus.sclk_hz > chip.max_hz) {
        // A max_hz of 0 means no limit, and a clock equal to the limit still fits.
        fit_ = Fit::clock;
        text.str("SPI clock ").dec(bus.sclk_hz).str(" Hz, above the ").str(name).str("'s ");
        text.dec(chip.max_hz).str(" Hz: its output comes a bit late");
    } else {
        fit_ = Fit::ok;
    }
    // A long message is cut to leave room for the terminator. On a good fit the text is empty,
    // which also wipes the previous message.
    const std::size_t n = std::min(text.size(), text_.size() - 1);
    std::memcpy(text_.data(), text.data(), n);
    text_[n] = '\0';
    return fit_;
}

// Sends the text left by the last select(), so it has to be called after a select() that found a
// mismatch.
void SpiFit::report(Time t) noexcept {
    diagnostics().report(DiagnosticKind::device, chip_, 0, t, text_.data());
}

// ---- the built-in kinds ----------------------------------------------------------------------

const char* SpiLoopback::kind() const { return kSpiLoopbackKind.part.name; }
const char* SpiEeprom::kind() const { return kSpiEepromKind.part.name; }
const char* SpiAdc::kind() const { return kSpiAdcKind.part.name; }

namespace {

// Named arrays, not literals: a kind is known by its name's address, and equal literals may share one.
constexpr char kLoopbackName[] = "loopback";
constexpr char kEepromName[] = "eeprom";
constexpr char kAdcName[] = "adc";

// The published limits are copied from the same SpiChipLimits that SpiFit::select checks for the
// EEPROM and the ADC, so the description and the behaviour stay in step.
constexpr sorvel_sim_part spi_part(const char* name, const char* summary, const SpiChipLimits& limits,
                                   const sorvel_sim_param* params, std::uint32_t count) {
    sorvel_sim_part p = builtin_part(name, summary, params, count);
    p.spi.modes = limits.modes;
    p.spi.max_hz = limits.max_hz;
    p.spi.cs_active_high = limits.cs_active_high ? 1 : 0;
    return p;
}

constexpr sorvel_sim_param kEepromParams[] = {
    {"image", SORVEL_SIM_PARAM_TEXT, 0, 0, "", "",
     "a file the contents are loaded from (missing: blank) and written back to at exit", 0},
};
// One refusal per entry of kEepromParams, in the same order.
constexpr const char* kEepromRefusals[] = {"image wants a file name"};

#define SORVEL_SIM_ADC_CHANNEL(n)                                                             \
    {                                                                                         \
        "ch" #n, SORVEL_SIM_PARAM_INT, 0, SpiAdc::kMaxCode, "", "0",                          \
            "channel " #n "'s input as a code (VIN scaled to VREF)", SORVEL_SIM_PARAM_RUNTIME \
    }
// The order matters: the setter in kSpiAdcKind uses a parameter's index directly as the channel
// number.
constexpr sorvel_sim_param kAdcParams[] = {
    SORVEL_SIM_ADC_CHANNEL(0), SORVEL_SIM_ADC_CHANNEL(1), SORVEL_SIM_ADC_CHANNEL(2),
    SORVEL_SIM_ADC_CHANNEL(3), SORVEL_SIM_ADC_CHANNEL(4), SORVEL_SIM_ADC_CHANNEL(5),
    SORVEL_SIM_ADC_CHANNEL(6), SORVEL_SIM_ADC_CHANNEL(7),
};
#undef SORVEL_SIM_ADC_CHANNEL
// kSpiAdcKind passes kChannels as the table's length, so a shorter table would be read past its
// end.
static_assert(std::size(kAdcParams) == SpiAdc::kChannels);
// The range is spelled out in the text and does not follow kMaxCode, so the two have to be changed
// together.
constexpr const char* kAdcRefusal = "adc %p wants a code 0-1023, not '%v'";
constexpr const char* kAdcRefusals[] = {kAdcRefusal, kAdcRefusal, kAdcRefusal, kAdcRefusal,
                                        kAdcRefusal, kAdcRefusal, kAdcRefusal, kAdcRefusal};

}  // namespace

// constinit makes the compiler reject a run-time initialiser, so other static initialisers can use
// the kinds without depending on link order.
constinit const BuiltinKind kSpiLoopbackKind = {
    spi_part(kLoopbackName, "a wire from MOSI to MISO", SpiChipLimits{}, nullptr, 0),
    true,
    nullptr,
    [] { return std::unique_ptr<SpiTarget>(std::make_unique<SpiLoopback>()); },
    nullptr,
    nullptr,
    nullptr};

constinit const BuiltinKind kSpiEepromKind = {
    spi_part(kEepromName, "a 25xx-series EEPROM (32 KiB, 64-byte pages)", SpiEeprom::kLimits, kEepromParams,
             1),
    true,
    kEepromRefusals,
    [] { return std::unique_ptr<SpiTarget>(std::make_unique<SpiEeprom>()); },
    nullptr,
    [](BusTarget& dev, unsigned, const std::string& value) {
        // The cast relies on dev having been made by this kind's own factory above.
        return load_image(value, static_cast<SpiEeprom&>(dev).memory());
    },
    [](BusTarget& dev) { return static_cast<SpiEeprom&>(dev).memory(); }};

constinit const BuiltinKind kSpiAdcKind = {
    spi_part(kAdcName, "an 8-channel 10-bit ADC (MCP3008)", SpiAdc::kLimits, kAdcParams, SpiAdc::kChannels),
    true,
    kAdcRefusals,
    [] { return std::unique_ptr<SpiTarget>(std::make_unique<SpiAdc>()); },
    nullptr,
    [](BusTarget& dev, unsigned index, const std::string& value) -> std::optional<std::string> {
        // The number is dereferenced unchecked and narrowed to 16 bits before set_channel() clamps
        // it, so the value must already be known to be an integer in range. Otherwise 65536 would
        // turn into 0 instead of the maximum.
        static_cast<SpiAdc&>(dev).set_channel(
            index, static_cast<std::uint16_t>(*param_number(SORVEL_SIM_PARAM_INT, value)));
        return std::nullopt;
    },
    nullptr};

// ---- factory -----------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 3> kKinds = {kLoopbackName, kEepromName, kAdcName};

}  // namespace

// An unknown kind gives a null pointer, which the caller has to check.
std::unique_ptr<SpiTarget> make_spi_target(std::string_view kind) {
    const BuiltinKind* k = find_builtin(true, kind);
    return k == nullptr ? nullptr : k->make_spi();
}

// The span points at a static array, so it stays valid for the whole run.
std::span<const std::string_view> spi_target_kinds() { return kKinds; }

}  // namespace sorvel_sim
