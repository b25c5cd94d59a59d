// SPDX-License-Identifier: MIT
// BSC1's kernel driver and i2c-dev above it (/dev/i2c-1), as the board's kernel runs them.
//
// The controller driver, message by message: A, DLEN, then C with I2CEN and ST (READ and INTR for
// a read, INTT for a write, INTD on the last message). Its interrupt handler reads S: CLKT or ERR
// ends the transfer with that error; DONE ends it (a read's FIFO drained first; bytes left over
// are a length error); TXW fills the FIFO while S says TXD and, once a message's bytes are all in
// it, starts the next message at once, which the controller joins by a repeated start; RXR drains
// the FIFO while S says RXD. The end: C = CLEAR, S = CLKT|ERR|DONE written back. Only the last
// message may be a read. Errors: ERR (a NACK) -EREMOTEIO, CLKT or a length error -EIO, no
// interrupt within the adapter's timeout -ETIMEDOUT (after C = CLEAR). At its probe the driver
// sets DIV to the core clock over the bus speed (rounded up, then to even), DEL to a sixteenth and
// a quarter of it, and CLKT to 0 (no clock-stretch timeout), and the pins 2 and 3 to ALT0.
// After a timeout the driver leaves S as it is: the controller model's abort (its CLEAR during a
// transfer) has set ERR, which fails the next transfer, whose own CLEAR aborts the transfer it
// had started; with this model the bus does not come back after a timeout (not settled against
// a board: the hardware's response to CLEAR during a transfer is not documented).
//
// i2c-dev: I2C_SLAVE/I2C_SLAVE_FORCE (7-bit addresses, or 10-bit with I2C_TENBIT; I2C_SLAVE is
// EBUSY for an address a kernel driver's client holds: Soc::set_i2c_held, --i2c-held), I2C_TENBIT,
// I2C_PEC, I2C_RETRIES, I2C_TIMEOUT, I2C_FUNCS (the driver's: plain I2C and the emulated SMBus,
// no 10-bit addressing), I2C_RDWR (at most 42 messages of at most 8192 bytes), I2C_SMBUS (the i2c
// core's emulation of every SMBus transaction with plain messages), read and write.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kernel/bus_access.hpp"
#include "kernel/drivers.hpp"

namespace sorvel_sim {
namespace {

using namespace kernel_bus;
using B = Bsc1Model;

// The driver's names for the C bits it writes.
constexpr std::uint32_t kClearFifo = 1u << 4;
// i2c-dev's client flag for SMBus packet error checking (the kernel's kClientPec).
constexpr std::uint16_t kClientPec = 0x04;

struct Transfer {
    i2c_msg* msg;       // the message whose bytes move now
    int left;           // messages not yet started
    std::uint8_t* buf;  // the current message's next byte
    std::uint32_t remaining;
    std::uint32_t c;  // the C value of the message started last (its interrupt enables)
    int err = 0;      // the status bits the transfer ended with, or kLenError
    bool done = false;
};
constexpr int kLenError = 1 << 16;

void start_message(Transfer& x) {
    if (x.left == 0) return;
    const bool last = x.left == 1;
    --x.left;
    x.buf = x.msg->buf;
    x.remaining = x.msg->len;
    std::uint32_t c = B::kCSt | B::kCI2cen;
    if ((x.msg->flags & I2C_M_RD) != 0) {
        c |= B::kCRead | B::kCIntr;
    } else {
        c |= B::kCIntt;
    }
    if (last) c |= B::kCIntd;
    x.c = c;
    wr(Block::bsc1, B::kA, x.msg->addr);
    wr(Block::bsc1, B::kDlen, x.msg->len);
    wr(Block::bsc1, B::kC, c);
}

void fill_fifo(Transfer& x) {
    while (x.remaining != 0) {
        if ((rd(Block::bsc1, B::kS) & B::kSTxd) == 0) break;
        wr(Block::bsc1, B::kFifo, *x.buf++);
        --x.remaining;
    }
}

void drain_fifo(Transfer& x) {
    while (x.remaining != 0) {
        if ((rd(Block::bsc1, B::kS) & B::kSRxd) == 0) break;
        *x.buf++ = static_cast<std::uint8_t>(rd(Block::bsc1, B::kFifo));
        --x.remaining;
    }
}

void complete(Transfer& x, int err) {
    x.err = err;
    x.done = true;
    wr(Block::bsc1, B::kC, kClearFifo);
    wr(Block::bsc1, B::kS, B::kSClkt | B::kSErr | B::kSDone);
}

/// The interrupt handler, once the line is up.
void interrupt(Transfer& x) {
    std::uint32_t s = rd(Block::bsc1, B::kS);
    if (const std::uint32_t err = s & (B::kSClkt | B::kSErr); err != 0) {
        complete(x, static_cast<int>(err));
        return;
    }
    if ((s & B::kSDone) != 0) {
        if ((x.msg->flags & I2C_M_RD) != 0) {
            drain_fifo(x);
            s = rd(Block::bsc1, B::kS);
        }
        complete(x, (s & B::kSRxd) != 0 || x.remaining != 0 ? kLenError : 0);
        return;
    }
    if ((s & B::kSTxw) != 0) {
        if (x.remaining == 0) {
            complete(x, kLenError);
            return;
        }
        fill_fifo(x);
        if (x.left != 0 && x.remaining == 0) {
            ++x.msg;
            start_message(x);
        }
        return;
    }
    if ((s & B::kSRxr) != 0) {
        if (x.remaining == 0) {
            complete(x, kLenError);
            return;
        }
        drain_fifo(x);
    }
}

}  // namespace

int kernel_i2c_transfer(i2c_msg* msgs, int n, std::uint64_t timeout_ns) noexcept {
    if (msgs == nullptr || n < 1) return -EINVAL;
    for (int i = 0; i + 1 < n; ++i) {
        if ((msgs[i].flags & I2C_M_RD) != 0) return -EOPNOTSUPP;  // "only one read message supported"
    }
    SignalsBlocked blocked;
    const TransferMark mark;
    const Time deadline = now() + timeout_ns;
    // A transfer that ended in a timeout left the controller sending its STOP; the return to user
    // space and the next system call take longer than that on a board (a bit time at 100 kHz).
    (void)wait_for_line(
        Block::bsc1, B::kS, [](std::uint32_t s) { return (s & B::kSTa) == 0; }, deadline);
    Transfer x{msgs, n, nullptr, 0, 0};
    start_message(x);
    while (!x.done) {
        const std::uint32_t c = x.c;
        const bool up = wait_for_line(
            Block::bsc1, B::kS,
            [c](std::uint32_t s) {
                return ((c & B::kCIntd) != 0 && (s & B::kSDone) != 0) ||
                       ((c & B::kCIntt) != 0 && (s & B::kSTxw) != 0) ||
                       ((c & B::kCIntr) != 0 && (s & B::kSRxr) != 0);
            },
            deadline);
        if (!up) {
            wr(Block::bsc1, B::kC, kClearFifo);
            return -ETIMEDOUT;
        }
        interrupt(x);
    }
    if (x.err == 0) return n;
    if ((x.err & static_cast<int>(B::kSErr)) != 0) return -EREMOTEIO;
    return -EIO;
}

void kernel_i2c_probe() noexcept {
    SignalsBlocked blocked;
    const std::uint64_t core = registry.core_clock_hz.load() != 0 ? registry.core_clock_hz.load() : 250000000;
    std::uint32_t div = static_cast<std::uint32_t>((core + kI2cBusHz - 1) / kI2cBusHz);
    if ((div & 1u) != 0) ++div;
    if (div < 2) div = 2;
    if (div > 0xFFFE) div = 0xFFFE;
    const std::uint32_t fedl = div / 16 > 1 ? div / 16 : 1;
    const std::uint32_t redl = div / 4 > 1 ? div / 4 : 1;
    // The pin controller first: GPIO 2 and 3 (SDA1, SCL1) to ALT0 (function 4).
    const std::uint32_t fsel = rd(Block::gpio, 0);
    wr(Block::gpio, 0, (fsel & ~(7u << 6 | 7u << 9)) | 4u << 6 | 4u << 9);
    wr(Block::bsc1, B::kDiv, div);
    wr(Block::bsc1, B::kDel, fedl << 16 | redl);
    wr(Block::bsc1, B::kClkt, 0);
    wr(Block::bsc1, B::kC, 0);
}

// ---- i2c-dev -----------------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxMessageBytes = 8192;

/// The i2c core's SMBus emulation: the transaction as one or two plain messages.
int smbus_emulated(const I2cDevFile& f, std::uint8_t read_write, std::uint8_t command, std::uint32_t size,
                   i2c_smbus_data* data) {
    std::uint8_t buf0[I2C_SMBUS_BLOCK_MAX + 3] = {command};
    std::uint8_t buf1[I2C_SMBUS_BLOCK_MAX + 2] = {};
    const auto flags = static_cast<std::uint16_t>(f.flags & I2C_M_TEN);
    i2c_msg msg[2] = {{f.addr, flags, 1, buf0},
                      {f.addr, static_cast<std::uint16_t>(flags | I2C_M_RD), 0, buf1}};
    const bool read = read_write == I2C_SMBUS_READ;
    int n = read ? 2 : 1;
    switch (size) {
        case I2C_SMBUS_QUICK:
            msg[0].len = 0;
            msg[0].flags = static_cast<std::uint16_t>(flags | (read ? I2C_M_RD : 0));
            n = 1;
            break;
        case I2C_SMBUS_BYTE:
            if (read) {
                msg[0].flags = static_cast<std::uint16_t>(flags | I2C_M_RD);
                n = 1;
            }
            break;
        case I2C_SMBUS_BYTE_DATA:
            if (read) {
                msg[1].len = 1;
            } else {
                msg[0].len = 2;
                buf0[1] = data->byte;
            }
            break;
        case I2C_SMBUS_WORD_DATA:
            if (read) {
                msg[1].len = 2;
            } else {
                msg[0].len = 3;
                buf0[1] = static_cast<std::uint8_t>(data->word & 0xFF);
                buf0[2] = static_cast<std::uint8_t>(data->word >> 8);
            }
            break;
        case I2C_SMBUS_PROC_CALL:
            n = 2;
            msg[0].len = 3;
            msg[1].len = 2;
            buf0[1] = static_cast<std::uint8_t>(data->word & 0xFF);
            buf0[2] = static_cast<std::uint8_t>(data->word >> 8);
            break;
        case I2C_SMBUS_BLOCK_DATA:
            if (read) {
                // The count byte is the length the bus driver would add (I2C_M_RECV_LEN); this
                // controller's driver reads the one byte the message asks for.
                msg[1].len = 1;
            } else {
                if (data->block[0] == 0 || data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
                msg[0].len = static_cast<std::uint16_t>(data->block[0] + 2);
                std::memcpy(buf0 + 1, data->block, data->block[0] + 1u);
            }
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
            if (read) {
                msg[1].len = data->block[0];
            } else {
                msg[0].len = static_cast<std::uint16_t>(data->block[0] + 1);
                std::memcpy(buf0 + 1, data->block + 1, data->block[0]);
            }
            break;
        default:
            return -EOPNOTSUPP;  // block process call: the controller's driver cannot (I2C_M_RECV_LEN)
    }
    const int r = kernel_i2c_transfer(msg, n, f.timeout_ns);
    if (r < 0) return r;
    if (!read && size != I2C_SMBUS_PROC_CALL) return 0;
    switch (size) {
        case I2C_SMBUS_BYTE:
            data->byte = buf0[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = buf1[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = static_cast<std::uint16_t>(buf1[0] | buf1[1] << 8);
            break;
        case I2C_SMBUS_BLOCK_DATA:
            if (buf1[0] > I2C_SMBUS_BLOCK_MAX) return -EPROTO;
            std::memcpy(data->block, buf1, buf1[0] + 1u);
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            std::memcpy(data->block + 1, buf1, data->block[0]);
            break;
        default:
            break;
    }
    return 0;
}

long ioctl_smbus(const I2cDevFile& f, const void* arg) {
    if (arg == nullptr) return -EFAULT;
    i2c_smbus_ioctl_data copy{};
    std::memcpy(&copy, arg, sizeof copy);  // the program's copy may be unaligned
    const i2c_smbus_ioctl_data* a = &copy;
    std::uint32_t size = a->size;
    if (size != I2C_SMBUS_BYTE && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_BYTE_DATA &&
        size != I2C_SMBUS_WORD_DATA && size != I2C_SMBUS_PROC_CALL && size != I2C_SMBUS_BLOCK_DATA &&
        size != I2C_SMBUS_I2C_BLOCK_BROKEN && size != I2C_SMBUS_I2C_BLOCK_DATA &&
        size != I2C_SMBUS_BLOCK_PROC_CALL)
        return -EINVAL;
    if (a->read_write != I2C_SMBUS_READ && a->read_write != I2C_SMBUS_WRITE) return -EINVAL;
    if (size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && a->read_write == I2C_SMBUS_WRITE))
        return smbus_emulated(f, a->read_write, a->command, size, nullptr);
    if (a->data == nullptr) return -EINVAL;
    i2c_smbus_data temp{};
    std::uint8_t rw = a->read_write;
    if (size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL) rw = I2C_SMBUS_READ;
    const std::size_t datasize = size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA ? sizeof temp.byte
                                 : size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL
                                     ? sizeof temp.word
                                     : sizeof temp.block;
    if (a->read_write == I2C_SMBUS_WRITE || size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_I2C_BLOCK_DATA ||
        size == I2C_SMBUS_BLOCK_PROC_CALL)
        std::memcpy(&temp, a->data, datasize);
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (a->read_write == I2C_SMBUS_READ) temp.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    const int r = smbus_emulated(f, rw, a->command, size, &temp);
    if (r == 0 && rw == I2C_SMBUS_READ) std::memcpy(a->data, &temp, datasize);
    return r;
}

long ioctl_rdwr(const I2cDevFile& f, const void* arg) {
    if (arg == nullptr) return -EFAULT;
    i2c_rdwr_ioctl_data copy{};
    std::memcpy(&copy, arg, sizeof copy);  // the program's copies may be unaligned
    const i2c_rdwr_ioctl_data* a = &copy;
    if (a->msgs == nullptr) return -EFAULT;
    if (a->nmsgs == 0 || a->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EINVAL;
    i2c_msg msgs[I2C_RDWR_IOCTL_MAX_MSGS];
    for (std::uint32_t i = 0; i < a->nmsgs; ++i) {
        std::memcpy(&msgs[i], reinterpret_cast<const char*>(a->msgs) + i * sizeof(i2c_msg), sizeof(i2c_msg));
        if (msgs[i].len > kMaxMessageBytes) return -EINVAL;
        if ((msgs[i].flags & I2C_M_RECV_LEN) != 0) return -EOPNOTSUPP;
        if (msgs[i].len != 0 && msgs[i].buf == nullptr) return -EFAULT;
    }
    return kernel_i2c_transfer(msgs, static_cast<int>(a->nmsgs), f.timeout_ns);
}

}  // namespace

long i2c_dev_ioctl(I2cDevFile& f, unsigned long request, unsigned long arg) noexcept {
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
            if (((f.flags & I2C_M_TEN) == 0 && arg > 0x7f) || arg > 0x3ff) return -EINVAL;
            // i2cdev_check_addr: an address whose client a driver is bound to is busy, unless forced.
            if (request == I2C_SLAVE && (f.flags & I2C_M_TEN) == 0 &&
                (registry.i2c_held[arg / 64].load() >> (arg % 64) & 1u) != 0)
                return -EBUSY;
            f.addr = static_cast<std::uint16_t>(arg);
            return 0;
        case I2C_TENBIT:
            if (arg != 0) {
                f.flags = static_cast<std::uint16_t>(f.flags | I2C_M_TEN);
            } else {
                f.flags = static_cast<std::uint16_t>(f.flags & ~I2C_M_TEN);
            }
            return 0;
        case I2C_PEC:
            if (arg != 0) {
                f.flags = static_cast<std::uint16_t>(f.flags | kClientPec);
            } else {
                f.flags = static_cast<std::uint16_t>(f.flags & ~kClientPec);
            }
            return 0;
        case I2C_FUNCS: {
            void* out = reinterpret_cast<void*>(arg);
            if (out == nullptr) return -EFAULT;
            // A program's buffer need not be aligned (the kernel's put_user takes any address).
            const unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_PROTOCOL_MANGLING;
            std::memcpy(out, &funcs, sizeof funcs);
            return 0;
        }
        case I2C_RDWR:
            return ioctl_rdwr(f, reinterpret_cast<const void*>(arg));
        case I2C_SMBUS:
            return ioctl_smbus(f, reinterpret_cast<const void*>(arg));
        case I2C_RETRIES:
            if (arg > INT_MAX) return -EINVAL;
            return 0;
        case I2C_TIMEOUT:
            if (arg > INT_MAX) return -EINVAL;
            f.timeout_ns = static_cast<std::uint64_t>(arg) * 10000000ULL;  // in units of 10 ms
            return 0;
        default:
            return -ENOTTY;
    }
}

ssize_t i2c_dev_read(I2cDevFile& f, void* buf, std::size_t len) noexcept {
    if (len > kMaxMessageBytes) len = kMaxMessageBytes;
    i2c_msg m{f.addr, static_cast<std::uint16_t>((f.flags & I2C_M_TEN) | I2C_M_RD),
              static_cast<std::uint16_t>(len), static_cast<std::uint8_t*>(buf)};
    const int r = kernel_i2c_transfer(&m, 1, f.timeout_ns);
    return r == 1 ? static_cast<ssize_t>(len) : r;
}

ssize_t i2c_dev_write(I2cDevFile& f, const void* buf, std::size_t len) noexcept {
    if (len > kMaxMessageBytes) len = kMaxMessageBytes;
    std::uint8_t copy[kMaxMessageBytes];
    std::memcpy(copy, buf, len);
    i2c_msg m{f.addr, static_cast<std::uint16_t>(f.flags & I2C_M_TEN), static_cast<std::uint16_t>(len), copy};
    const int r = kernel_i2c_transfer(&m, 1, f.timeout_ns);
    return r == 1 ? static_cast<ssize_t>(len) : r;
}

}  // namespace sorvel_sim
