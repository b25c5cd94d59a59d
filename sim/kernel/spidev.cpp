// SPDX-License-Identifier: MIT
// SPI0's kernel driver and spidev above it (/dev/spidev0.0, /dev/spidev0.1), as the board's
// kernel runs them.
//
// The controller driver, transfer by transfer, on its polled path: CLK set to the core clock over
// the transfer's speed (rounded up, then to even; 2 at half the core clock or above; 0, the
// slowest, past 65535), CS written with TA and the mode's CPOL/CPHA and chip select, the TX FIFO
// filled blind with up to 64 bytes, then CS read for TXD and RXD while bytes are left to move,
// writing and draining the FIFOs. At the end of the message (and after a transfer with cs_change)
// CS is read and written back without TA and the interrupt and DMA enables, with both FIFOs
// cleared. The kernel drives the chip selects as GPIOs (GPIO 8 and 7) and keeps them asserted
// across a message; the model keeps the controller's own chip select (the pins in ALT0) asserted
// with TA across the message instead, so a target sees the same framing, and takes the polled
// path for every length (the kernel uses interrupts or DMA for long transfers: the same bytes
// and framing), looking at CS again when a byte has arrived rather than in a run of reads that
// would find nothing. DLEN is not written (only DMA uses it). Word sizes other than 8 bits and the mode
// bits the driver lacks (LSB first, dual and quad lines) are refused with EINVAL.
#include <cerrno>
#include <cstring>

#include "kernel/bus_access.hpp"
#include "kernel/drivers.hpp"

namespace sorvel_sim {
namespace {

using namespace kernel_bus;
using namespace spi0;

// The mode bits the controller's driver supports.
constexpr std::uint32_t kModeBits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_NO_CS | SPI_3WIRE;
// The mode bits the SPI core takes for any controller (SPI_CS_WORD, SPI_NO_TX, SPI_NO_RX).
constexpr std::uint32_t kCoreModeBits = SPI_CS_WORD | 1u << 27 | 1u << 28;
// What spidev buffers at most per message (its bufsiz).
constexpr std::size_t kBufSize = 4096;

std::uint64_t core_clock() {
    const std::uint64_t c = registry.core_clock_hz.load();
    return c != 0 ? c : 250000000;
}

std::uint32_t divider_for(std::uint32_t hz) {
    const std::uint64_t clk = core_clock();
    if (hz >= clk / 2) return 2;
    if (hz == 0) return 0;
    std::uint64_t cdiv = (clk + hz - 1) / hz;
    cdiv += cdiv % 2;
    return cdiv >= 65536 ? 0 : static_cast<std::uint32_t>(cdiv);
}

std::uint32_t prepare_cs(const SpidevFile& f) {
    std::uint32_t cs = f.cs & kCsCs;
    if ((f.mode & SPI_CPOL) != 0) cs |= kCsCpol;
    if ((f.mode & SPI_CPHA) != 0) cs |= kCsCpha;
    if ((f.mode & SPI_NO_CS) != 0) cs |= kCsCs;  // no chip select line driven
    return cs;
}

void reset_hw() {
    std::uint32_t cs = rd(Block::spi0, kCs);
    cs &= ~(kCsIntr | kCsIntd | kCsDmaen | kCsTa);
    cs |= kCsClear;
    wr(Block::spi0, kCs, cs);
}

/// One transfer with the chip select already asserted (TA set): false if it did not end within
/// the SPI core's timeout (twice the transfer's time at its speed, and 200 ms).
bool transfer_bytes(const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len, std::uint32_t hz) {
    const std::uint64_t ms = 8ULL * 1000 * len / (hz != 0 ? hz : 1);
    const Time deadline = now() + (2 * ms + 200) * 1000000ULL;
    std::uint32_t tx_len = len;
    std::uint32_t rx_len = len;
    for (std::uint32_t n = 0; n < kFifoDepth && tx_len != 0; ++n, --tx_len)
        wr(Block::spi0, kFifo, tx != nullptr ? *tx++ : 0);
    while (rx_len != 0) {
        bool moved = false;
        while (tx_len != 0 && (rd(Block::spi0, kCs) & kCsTxd) != 0) {
            wr(Block::spi0, kFifo, tx != nullptr ? *tx++ : 0);
            --tx_len;
            moved = true;
        }
        while (rx_len != 0 && (rd(Block::spi0, kCs) & kCsRxd) != 0) {
            const auto b = static_cast<std::uint8_t>(rd(Block::spi0, kFifo));
            if (rx != nullptr) *rx++ = b;
            --rx_len;
            moved = true;
        }
        // Nothing to move yet: the driver's next look at CS comes when a byte has arrived (as its
        // interrupt would wake it), not after a run of reads that would find nothing.
        if (!moved && rx_len != 0) {
            const bool more_tx = tx_len != 0;
            if (!wait_for_line(
                    Block::spi0, kCs,
                    [more_tx](std::uint32_t cs) {
                        return (cs & kCsRxd) != 0 || (more_tx && (cs & kCsTxd) != 0);
                    },
                    deadline))
                return false;
        }
    }
    return true;
}

// A program's buffers need not be aligned (the kernel's get_user and put_user take any address).
template <class T>
long put(void* p, T v) {
    if (p == nullptr) return -EFAULT;
    std::memcpy(p, &v, sizeof v);
    return 0;
}
template <class T>
T get(const void* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);
    return v;
}

long setup_mode(SpidevFile& f, std::uint32_t mode) {
    if ((mode & ~kModeBits & ~kCoreModeBits) != 0) return -EINVAL;
    f.mode = mode;
    return 0;
}

}  // namespace

long kernel_spi_message(const SpidevFile& f, const spi_ioc_transfer* xfers, unsigned n) noexcept {
    std::size_t total = 0;
    for (unsigned i = 0; i < n; ++i) {
        const spi_ioc_transfer& t = xfers[i];
        const unsigned bits = t.bits_per_word != 0 ? t.bits_per_word : f.bits;
        if (bits != 8) return -EINVAL;
        if (t.tx_nbits > 1 || t.rx_nbits > 1) return -EINVAL;
        total += t.len;
        if (total > kBufSize) return -EMSGSIZE;
    }
    if (n == 0) return 0;
    SignalsBlocked blocked;
    const TransferMark mark;
    const std::uint32_t cs = prepare_cs(f);
    wr(Block::spi0, kCs, cs);  // the message's preparation
    bool selected = false;
    for (unsigned i = 0; i < n; ++i) {
        const spi_ioc_transfer& t = xfers[i];
        std::uint32_t hz = t.speed_hz != 0 ? t.speed_hz : f.max_hz;
        if (hz > core_clock() / 2) hz = static_cast<std::uint32_t>(core_clock() / 2);
        wr(Block::spi0, kClk, divider_for(hz));
        if (!selected) {
            wr(Block::spi0, kCs, cs | kCsTa);
            selected = true;
        }
        if (!transfer_bytes(reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(t.tx_buf)),
                            reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(t.rx_buf)), t.len,
                            hz)) {
            reset_hw();  // the SPI core's timeout: the controller stopped, the chip select released
            return -ETIMEDOUT;
        }
        const bool last = i + 1 == n;
        if (last || t.cs_change != 0) {
            reset_hw();
            selected = false;
        }
        const std::uint64_t delay_ns = static_cast<std::uint64_t>(t.delay_usecs) * 1000u;
        if (delay_ns != 0 && !real_time()) {
            HandlerBusGuard g(bus().lock);
            set_now(now() + delay_ns);
        }
    }
    return static_cast<long>(total);
}

void kernel_spi_probe() noexcept {
    SignalsBlocked blocked;
    // The pin controller: GPIO 7-11 (CE1, CE0, MISO, MOSI, SCLK) to ALT0 (function 4).
    const std::uint32_t f0 = rd(Block::gpio, 0);
    wr(Block::gpio, 0, (f0 & ~(0777u << 21)) | 0444u << 21);
    const std::uint32_t f1 = rd(Block::gpio, 1);
    wr(Block::gpio, 1, (f1 & ~077u) | 044u);
    wr(Block::spi0, kCs, kCsClear);
}

long spidev_ioctl(SpidevFile& f, unsigned long request, unsigned long arg) noexcept {
    void* p = reinterpret_cast<void*>(arg);
    if (_IOC_TYPE(request) != SPI_IOC_MAGIC) return -ENOTTY;
    if (p == nullptr && _IOC_SIZE(request) != 0 && _IOC_NR(request) != 0) return -EFAULT;
    switch (request) {
        case SPI_IOC_RD_MODE:
            return put<std::uint8_t>(p, static_cast<std::uint8_t>(f.mode & 0xFF));
        case SPI_IOC_RD_MODE32:
            return put<std::uint32_t>(p, f.mode);
        case SPI_IOC_RD_LSB_FIRST:
            return put<std::uint8_t>(p, (f.mode & SPI_LSB_FIRST) != 0 ? 1 : 0);
        case SPI_IOC_RD_BITS_PER_WORD:
            return put<std::uint8_t>(p, f.bits);
        case SPI_IOC_RD_MAX_SPEED_HZ:
            return put<std::uint32_t>(p, f.max_hz);
        case SPI_IOC_WR_MODE:
            return setup_mode(f, (f.mode & ~0xFFu) | get<std::uint8_t>(p));
        case SPI_IOC_WR_MODE32:
            return setup_mode(f, get<std::uint32_t>(p));
        case SPI_IOC_WR_LSB_FIRST:
            return setup_mode(f,
                              get<std::uint8_t>(p) != 0 ? f.mode | SPI_LSB_FIRST : f.mode & ~SPI_LSB_FIRST);
        case SPI_IOC_WR_BITS_PER_WORD: {
            const std::uint8_t bits = get<std::uint8_t>(p);
            if (bits != 0 && bits != 8) return -EINVAL;
            f.bits = 8;
            return 0;
        }
        case SPI_IOC_WR_MAX_SPEED_HZ: {
            const std::uint32_t hz = get<std::uint32_t>(p);
            if (hz == 0) return -EINVAL;
            f.max_hz = hz;
            return 0;
        }
        default:
            break;
    }
    // SPI_IOC_MESSAGE(n): a write of n transfers.
    if (_IOC_NR(request) != _IOC_NR(SPI_IOC_MESSAGE(0)) || _IOC_DIR(request) != _IOC_WRITE) return -ENOTTY;
    const std::size_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer) != 0) return -EINVAL;
    if (size != 0 && p == nullptr) return -EFAULT;
    // The program's copy may be unaligned; the request's size field holds at most 511 transfers.
    spi_ioc_transfer xfers[(1u << _IOC_SIZEBITS) / sizeof(spi_ioc_transfer)];
    const auto n = static_cast<unsigned>(size / sizeof(spi_ioc_transfer));
    if (n != 0) std::memcpy(xfers, p, size);
    return kernel_spi_message(f, xfers, n);
}

ssize_t spidev_read(SpidevFile& f, void* buf, std::size_t len) noexcept {
    if (len > kBufSize) return -EMSGSIZE;
    spi_ioc_transfer t{};
    t.rx_buf = reinterpret_cast<std::uintptr_t>(buf);
    t.len = static_cast<std::uint32_t>(len);
    return kernel_spi_message(f, &t, 1);
}

ssize_t spidev_write(SpidevFile& f, const void* buf, std::size_t len) noexcept {
    if (len > kBufSize) return -EMSGSIZE;
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(buf);
    t.len = static_cast<std::uint32_t>(len);
    return kernel_spi_message(f, &t, 1);
}

}  // namespace sorvel_sim
