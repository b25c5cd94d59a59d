// SPDX-License-Identifier: MIT
// The kernel's BSC1 and SPI0 drivers and their user-space devices (i2c-dev, spidev), driven
// directly: the register sequences they produce, the errors they return, and the program's own
// access to a block a driver owns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/drivers.hpp"
#include "sorvel_sim/devices/i2c_devices.hpp"
#include "sorvel_sim/devices/spi_devices.hpp"
#include "sorvel_sim/sim.hpp"
#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

using B = Bsc1Model;
using Kind = I2cEvent::Kind;
// The 7-bit address at which the fixture attaches its sensor. The tests use 0x33 for an address
// where nothing answers.
constexpr std::uint8_t kSensor = 0x48;

// Both drivers are bound and probed before each test, with a sensor on BSC1, and the logs start
// empty. A test that leaves a diagnostic behind fails in TearDown, so cases that provoke one
// belong outside this fixture, as KernelOwnership does.
class KernelDrivers : public ::testing::Test {
  protected:
    // The order matters: the drivers are bound before they are probed, and the logs are cleared
    // last because the probes write registers themselves. Without the clearing, tests that compare
    // whole write sequences would find the probe's writes in front of their own.
    void SetUp() override {
        soc().reset();
        soc().set_kernel_driver(KernelController::bsc1, KernelDriver::bound);
        soc().set_kernel_driver(KernelController::spi0, KernelDriver::bound);
        soc().bsc1().attach(kSensor, make_i2c_target("sensor"));
        kernel_i2c_probe();
        kernel_spi_probe();
        soc().bus_log().clear();
        soc().bsc1().clear_transactions();
    }
    // The diagnostics are checked before the reset, while the SoC is still as the test left it.
    void TearDown() override {
        EXPECT_TRUE(diagnostics().empty()) << diagnostics().summary();
        soc().reset();
    }
    // Returns the writes to one block in bus order, without their origin, so that they compare
    // directly with a literal list. Reads are dropped, which keeps the expected lists independent
    // of how often a driver reads a status register.
    static std::vector<Access> writes(Block b) {
        std::vector<Access> out;
        for (const BusAccess& a : soc().bus_log().entries(b)) {
            if (a.dir == Dir::write) out.push_back(Access{a.block, a.word, a.dir, a.value});
        }
        return out;
    }
};

// ---- BSC1's driver --------------------------------------------------------------------------

TEST_F(KernelDrivers, ProbeSetsTheBusSpeedAndThePins) {
    // The fixture has already probed both controllers and cleared the log, so this starts over
    // with BSC1 alone and catches its probe from the first access.
    soc().reset();
    soc().set_kernel_driver(KernelController::bsc1, KernelDriver::bound);
    kernel_i2c_probe();
    // 250 MHz over 100 kHz: DIV 2500; DEL a sixteenth and a quarter of it; no stretch timeout.
    const std::vector<Access> expected = {
        {Block::gpio, 0, Dir::write, 4u << 6 | 4u << 9},  // GPIO 2 and 3 in ALT0
        {Block::bsc1, B::kDiv, Dir::write, 2500},
        {Block::bsc1, B::kDel, Dir::write, 156u << 16 | 625u},
        {Block::bsc1, B::kClkt, Dir::write, 0},
        {Block::bsc1, B::kC, Dir::write, 0},
    };
    // Entries of every block are taken here, so the order between blocks is checked as well: the
    // pins are switched before the controller is set up. In DEL, 2500 / 16 = 156.25 is cut to 156,
    // and 2500 / 4 is 625.
    std::vector<Access> got;
    for (const BusAccess& a : soc().bus_log().entries()) {
        EXPECT_EQ(a.origin, Origin::kernel) << a;
        if (a.dir == Dir::write) got.push_back(Access{a.block, a.word, a.dir, a.value});
    }
    EXPECT_EQ(got, expected);
}

// A register read (SMBus read byte data): the pointer write and the read joined by a repeated
// start, the second message started from the first one's TXW interrupt.
TEST_F(KernelDrivers, WriteThenReadIsOneTransferWithARepeatedStart) {
    std::uint8_t reg = I2cRegisterSensor::kWhoAmI;
    std::uint8_t value = 0;
    i2c_msg msgs[] = {{kSensor, 0, 1, &reg}, {kSensor, I2C_M_RD, 1, &value}};
    // The result is the number of messages completed, not of bytes.
    ASSERT_EQ(kernel_i2c_transfer(msgs, 2), 2);
    EXPECT_EQ(value, I2cRegisterSensor::kWhoAmIValue);
    const std::vector<Access> expected = {
        {Block::bsc1, B::kA, Dir::write, kSensor},
        {Block::bsc1, B::kDlen, Dir::write, 1},
        {Block::bsc1, B::kC, Dir::write, B::kCI2cen | B::kCSt | B::kCIntt},
        {Block::bsc1, B::kFifo, Dir::write, reg},
        {Block::bsc1, B::kA, Dir::write, kSensor},
        {Block::bsc1, B::kDlen, Dir::write, 1},
        {Block::bsc1, B::kC, Dir::write, B::kCI2cen | B::kCSt | B::kCRead | B::kCIntr | B::kCIntd},
        {Block::bsc1, B::kC, Dir::write, 1u << 4},  // CLEAR
        {Block::bsc1, B::kS, Dir::write, B::kSClkt | B::kSErr | B::kSDone},
    };
    // The second message's A, DLEN and C follow the first one's FIFO write with no CLEAR between
    // them; a CLEAR there would break up the joined transfer. CLEAR and the write to S come once,
    // at the end. The FIFO read that fetches the value is missing from the list because writes()
    // leaves reads out.
    EXPECT_EQ(writes(Block::bsc1), expected);
    for (const BusAccess& a : soc().bus_log().entries()) EXPECT_EQ(a.origin, Origin::kernel) << a;
    // The bus events confirm what the register writes should cause: one stop for both messages,
    // and a repeated start where a separate transfer would show a stop and a new start.
    std::vector<Kind> kinds;
    for (const I2cEvent& e : soc().bsc1().transactions()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds,
              (std::vector<Kind>{Kind::start, Kind::byte, Kind::repeated_start, Kind::byte, Kind::stop}));
}

TEST_F(KernelDrivers, TransferErrorsAsTheDriverReturnsThem) {
    struct Case {
        const char* name;
        std::uint8_t addr;
        bool read_first;  // a read message before a write: only the last may read
        bool stretch;     // the target holds SCL (the driver sets no stretch timeout)
        // The number of messages on success, a negative errno on failure.
        int result;
        // False where the driver must refuse the request before it touches a register.
        bool bus_touched;
    };
    const Case cases[] = {
        {"an acknowledged transfer", kSensor, false, false, 2, true},
        {"no target at the address: a NACK", 0x33, false, false, -EREMOTEIO, true},
        {"a read before the last message", kSensor, true, false, -EOPNOTSUPP, false},
        {"SCL held: the adapter's timeout", kSensor, false, true, -ETIMEDOUT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, since bus_touched is judged by whether the log is still empty
        // after the call.
        soc().bus_log().clear();
        soc().bsc1().inject_clock_stretch_timeout(c.stretch);
        std::uint8_t reg = 0x0f;
        std::uint8_t value = 0;
        // The casts are needed: the conditional has type int, and list initialisation doesn't
        // allow that to narrow to the 16-bit flags field. With read_first set, reg serves as the
        // buffer of the read, but the request is refused before a byte moves, so reg still holds
        // 0x0f for the transfer further down.
        i2c_msg msgs[] = {{c.addr, static_cast<std::uint16_t>(c.read_first ? I2C_M_RD : 0), 1, &reg},
                          {c.addr, static_cast<std::uint16_t>(c.read_first ? 0 : I2C_M_RD), 1, &value}};
        const Time before = now();
        EXPECT_EQ(kernel_i2c_transfer(msgs, 2), c.result);
        EXPECT_EQ(soc().bus_log().size() != 0, c.bus_touched);
        // A held SCL ends only when the adapter's own timeout runs out, and the driver's last
        // write is then the CLEAR that aborts the transfer. Other outcomes, the NACK included,
        // must come back within a hundredth of that time, so an error can't pass by way of the
        // timeout.
        if (c.stretch) {
            EXPECT_GE(now() - before, kI2cTimeoutNs);
            EXPECT_EQ(writes(Block::bsc1).back(), (Access{Block::bsc1, B::kC, Dir::write, 1u << 4}));
        } else {
            EXPECT_LT(now() - before, kI2cTimeoutNs / 100);
        }
        soc().bsc1().inject_clock_stretch_timeout(false);
        // The next transfer works, except after the timeout (the last case): the driver leaves S
        // as the transfer its CLEAR aborted left it, and the next transfer's first interrupt
        // finds that ERR (see kernel/i2c_dev.cpp).
        i2c_msg again[] = {{kSensor, 0, 1, &reg}, {kSensor, I2C_M_RD, 1, &value}};
        EXPECT_EQ(kernel_i2c_transfer(again, 2), c.stretch ? -EREMOTEIO : 2);
        if (!c.stretch) {
            EXPECT_EQ(value, 0xA5);
        }
    }
    // An empty request is an error, not a transfer that completes zero messages.
    EXPECT_EQ(kernel_i2c_transfer(nullptr, 0), -EINVAL);
}

// ---- i2c-dev ----------------------------------------------------------------------------------

TEST_F(KernelDrivers, I2cDevIoctlsAsI2cDevAnswersThem) {
    // Holds what i2c-dev keeps for one open file: the address, the 10-bit setting and the timeout.
    // The same object serves the whole table, so the rows depend on the ones before them.
    I2cDevFile f;
    soc().set_i2c_held(0x68, true);  // an RTC overlay's client
    struct Case {
        const char* name;
        unsigned long request;
        unsigned long arg;
        long result;
    };
    // The order of the rows is part of the test. 0x3ff is refused at first, accepted once
    // I2C_TENBIT is on, and 0x80 is refused again after it is switched off. 0x68 is busy as a
    // 7-bit address but free as a 10-bit one, because the two are different addresses on the bus.
    const Case cases[] = {
        {"a 7-bit address", I2C_SLAVE, 0x48, 0},
        {"an address a kernel driver holds", I2C_SLAVE, 0x68, -EBUSY},
        {"the same, forced", I2C_SLAVE_FORCE, 0x68, 0},
        {"past 7 bits without I2C_TENBIT", I2C_SLAVE, 0x80, -EINVAL},
        {"forced, past 7 bits", I2C_SLAVE_FORCE, 0x3ff, -EINVAL},
        {"I2C_TENBIT taken", I2C_TENBIT, 1, 0},
        {"a 10-bit address then", I2C_SLAVE, 0x3ff, 0},
        {"a 10-bit address of the held 7-bit one's number", I2C_SLAVE, 0x68, 0},
        {"past 10 bits", I2C_SLAVE, 0x400, -EINVAL},
        {"I2C_TENBIT off", I2C_TENBIT, 0, 0},
        {"past 7 bits again", I2C_SLAVE_FORCE, 0x80, -EINVAL},
        {"I2C_PEC", I2C_PEC, 1, 0},
        {"I2C_RETRIES", I2C_RETRIES, 3, 0},
        {"I2C_TIMEOUT in 10 ms", I2C_TIMEOUT, 5, 0},
        {"another driver's request", _IOR('x', 1, int), 0, -ENOTTY},
    };
    for (const Case& c : cases) EXPECT_EQ(i2c_dev_ioctl(f, c.request, c.arg), c.result) << c.name;
    // I2C_TIMEOUT counts in units of 10 ms, so the 5 in the table is 50 ms, or 50,000,000 ns.
    EXPECT_EQ(f.timeout_ns, 50000000u);
    unsigned long funcs = 0;
    ASSERT_EQ(i2c_dev_ioctl(f, I2C_FUNCS, reinterpret_cast<unsigned long>(&funcs)), 0);
    // I2C_FUNC_SMBUS_EMUL is a set of several bits, so the masked value is compared with the full
    // mask. A test for non-zero would pass with a single one of them present.
    EXPECT_EQ(funcs & (I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL), I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL);
    EXPECT_EQ(funcs & I2C_FUNC_10BIT_ADDR, 0u) << "the controller has 7-bit addresses only";
}

TEST_F(KernelDrivers, SmbusTransactionsOfEverySize) {
    I2cDevFile f;
    ASSERT_EQ(i2c_dev_ioctl(f, I2C_SLAVE, kSensor), 0);
    // Packs one SMBus request as a program would and returns the driver's result, 0 or a negative
    // errno. Data goes both ways through the caller's union, so what an earlier call left in it
    // stays until it is overwritten.
    auto smbus = [&](std::uint8_t rw, std::uint8_t cmd, std::uint32_t size, i2c_smbus_data* d) {
        i2c_smbus_ioctl_data a{rw, cmd, size, d};
        return i2c_dev_ioctl(f, I2C_SMBUS, reinterpret_cast<unsigned long>(&a));
    };
    i2c_smbus_data d{};
    // A quick command carries no data, so a null data pointer is valid here. The same goes for a
    // byte write, where the command byte is the whole message.
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), 0);
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0x0f, I2C_SMBUS_BYTE, nullptr), 0);  // the pointer
    EXPECT_EQ(smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d), 0);
    EXPECT_EQ(d.byte, 0xA5);
    d.byte = 0x5A;
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, I2cRegisterSensor::kConfig, I2C_SMBUS_BYTE_DATA, &d), 0);
    // Cleared so that the 0x5A expected next must come from the sensor and not from the write
    // before it.
    d.byte = 0;
    EXPECT_EQ(smbus(I2C_SMBUS_READ, I2cRegisterSensor::kConfig, I2C_SMBUS_BYTE_DATA, &d), 0);
    EXPECT_EQ(d.byte, 0x5A);
    EXPECT_EQ(smbus(I2C_SMBUS_READ, I2cRegisterSensor::kTempMsb, I2C_SMBUS_WORD_DATA, &d), 0);
    EXPECT_EQ(d.word, 0x0019) << "the low byte first on the bus: the MSB register's 0x19";
    // The low byte goes out first: 0x3412 puts 0x12 in register 0x10 and 0x34 in 0x11.
    d.word = 0x3412;
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0x10, I2C_SMBUS_WORD_DATA, &d), 0);
    EXPECT_EQ(soc().bsc1().target_as<I2cRegisterSensor>(kSensor)->reg(0x10), 0x12);
    EXPECT_EQ(soc().bsc1().target_as<I2cRegisterSensor>(kSensor)->reg(0x11), 0x34);
    // block[0] holds the length and the data starts at block[1]. For an I2C block the length stays
    // off the bus, so 7, 8 and 9 land in registers 0x20 to 0x22.
    d.block[0] = 3;
    d.block[1] = 7;
    d.block[2] = 8;
    d.block[3] = 9;
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0x20, I2C_SMBUS_I2C_BLOCK_DATA, &d), 0);
    // The old data is wiped before the read back, and the length is set again because an I2C block
    // read takes its size from block[0].
    std::memset(&d, 0, sizeof d);
    d.block[0] = 3;
    EXPECT_EQ(smbus(I2C_SMBUS_READ, 0x20, I2C_SMBUS_I2C_BLOCK_DATA, &d), 0);
    EXPECT_EQ((std::vector<int>{d.block[1], d.block[2], d.block[3]}), (std::vector<int>{7, 8, 9}));
    // An SMBus block does send its count. Register 0x30 therefore receives the 2 and the data
    // moves up by one, with 0xAB in 0x31.
    d.block[0] = 2;
    d.block[1] = 0xAB;
    d.block[2] = 0xCD;
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0x30, I2C_SMBUS_BLOCK_DATA, &d), 0);  // count byte first
    EXPECT_EQ(soc().bsc1().target_as<I2cRegisterSensor>(kSensor)->reg(0x30), 2);
    EXPECT_EQ(soc().bsc1().target_as<I2cRegisterSensor>(kSensor)->reg(0x31), 0xAB);
    // Here the target supplies the count: the first byte read is the 2 that the write left in
    // register 0x30.
    EXPECT_EQ(smbus(I2C_SMBUS_READ, 0x30, I2C_SMBUS_BLOCK_DATA, &d), 0);
    EXPECT_EQ(d.block[0], 2);
    // Bad requests, as i2c-dev refuses them.
    d.block[0] = 33;
    // 33 is one more than the 32 bytes an SMBus block can hold. The next three requests each have
    // one fault: no data pointer where data is needed, a direction that is neither read nor write,
    // and an unknown transaction size.
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0x20, I2C_SMBUS_I2C_BLOCK_DATA, &d), -EINVAL);
    EXPECT_EQ(smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, nullptr), -EINVAL);
    EXPECT_EQ(smbus(7, 0, I2C_SMBUS_BYTE_DATA, &d), -EINVAL);
    EXPECT_EQ(smbus(I2C_SMBUS_READ, 0, 99, &d), -EINVAL);
    // A NACK through i2c-dev.
    ASSERT_EQ(i2c_dev_ioctl(f, I2C_SLAVE, 0x33), 0);
    // Setting the address succeeded although nothing answers at 0x33, because I2C_SLAVE only
    // records it. The missing target shows up with the first transfer.
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), -EREMOTEIO);
}

TEST_F(KernelDrivers, RdwrAndReadWriteThroughI2cDev) {
    I2cDevFile f;
    ASSERT_EQ(i2c_dev_ioctl(f, I2C_SLAVE, kSensor), 0);
    std::uint8_t reg = 0x0f;
    // Plain write and read return byte counts. They are two separate transfers, and the second
    // gets 0xA5 because the sensor keeps its register pointer between them.
    EXPECT_EQ(i2c_dev_write(f, &reg, 1), 1);
    std::uint8_t v = 0;
    EXPECT_EQ(i2c_dev_read(f, &v, 1), 1);
    EXPECT_EQ(v, 0xA5);
    std::uint8_t two[2] = {};
    i2c_msg msgs[] = {{kSensor, 0, 1, &reg}, {kSensor, I2C_M_RD, 2, two}};
    i2c_rdwr_ioctl_data rd{msgs, 2};
    // I2C_RDWR returns messages, not bytes: three bytes move here and the result is 2.
    EXPECT_EQ(i2c_dev_ioctl(f, I2C_RDWR, reinterpret_cast<unsigned long>(&rd)), 2);
    EXPECT_EQ(two[0], 0xA5);
    // One message over the limit, each valid by itself, so the count alone must cause the refusal.
    std::vector<i2c_msg> many(I2C_RDWR_IOCTL_MAX_MSGS + 1, i2c_msg{kSensor, 0, 1, &reg});
    i2c_rdwr_ioctl_data too_many{many.data(), static_cast<std::uint32_t>(many.size())};
    EXPECT_EQ(i2c_dev_ioctl(f, I2C_RDWR, reinterpret_cast<unsigned long>(&too_many)), -EINVAL);
    // One byte more than the 8192 that i2c-dev allows in a message.
    std::vector<std::uint8_t> big(8193);
    i2c_msg long_msg{kSensor, 0, static_cast<std::uint16_t>(big.size()), big.data()};
    i2c_rdwr_ioctl_data too_long{&long_msg, 1};
    EXPECT_EQ(i2c_dev_ioctl(f, I2C_RDWR, reinterpret_cast<unsigned long>(&too_long)), -EINVAL);
}

// A program's buffers need not be aligned (smbus2's I2C_FUNCS buffer is not): the kernel's
// copies take any address. Under UBSan a misaligned store fails this.
TEST_F(KernelDrivers, RequestBuffersAtAnyAddress) {
    // alignas makes the address certain: raw is a multiple of 8, so raw + 1 is misaligned for
    // every type wider than a byte. Without it the compiler could place raw so that raw + 1
    // happened to be aligned.
    alignas(8) unsigned char raw[64] = {};
    unsigned char* odd = raw + 1;
    I2cDevFile f;
    ASSERT_EQ(i2c_dev_ioctl(f, I2C_FUNCS, reinterpret_cast<unsigned long>(odd)), 0);
    unsigned long funcs = 0;
    // The test itself must go through memcpy as well, since reading *odd as an unsigned long would
    // be the very misaligned access it looks for in the driver.
    std::memcpy(&funcs, odd, sizeof funcs);
    EXPECT_NE(funcs & I2C_FUNC_I2C, 0u);
    ASSERT_EQ(i2c_dev_ioctl(f, I2C_SLAVE, kSensor), 0);
    std::uint8_t reg = 0x0f;
    std::uint8_t v = 0;
    i2c_msg msgs[] = {{kSensor, 0, 1, &reg}, {kSensor, I2C_M_RD, 1, &v}};
    // The message array is misaligned too, not just the request that points to it. With a 16-byte
    // i2c_rdwr_ioctl_data the messages start at offset 19, and the 8 spare bytes leave room for
    // that shift.
    alignas(8) unsigned char rdwr_raw[sizeof(i2c_rdwr_ioctl_data) + 8 + sizeof msgs] = {};
    unsigned char* msgs_odd = rdwr_raw + sizeof(i2c_rdwr_ioctl_data) + 3;
    std::memcpy(msgs_odd, msgs, sizeof msgs);
    const i2c_rdwr_ioctl_data head{reinterpret_cast<i2c_msg*>(msgs_odd), 2};
    std::memcpy(odd, &head, sizeof head);
    EXPECT_EQ(i2c_dev_ioctl(f, I2C_RDWR, reinterpret_cast<unsigned long>(odd)), 2);
    EXPECT_EQ(v, 0xA5);
    SpidevFile s;
    ASSERT_EQ(spidev_ioctl(s, SPI_IOC_RD_MAX_SPEED_HZ, reinterpret_cast<unsigned long>(odd)), 0);
    std::uint32_t hz = 0;
    std::memcpy(&hz, odd, sizeof hz);
    EXPECT_EQ(hz, kSpidevMaxHz);
    hz = 250000;
    std::memcpy(odd, &hz, sizeof hz);
    ASSERT_EQ(spidev_ioctl(s, SPI_IOC_WR_MAX_SPEED_HZ, reinterpret_cast<unsigned long>(odd)), 0);
    EXPECT_EQ(s.max_hz, 250000u);
    std::uint8_t tx = 0x3C;
    std::uint8_t rx = 0;
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(&tx);
    t.rx_buf = reinterpret_cast<std::uintptr_t>(&rx);
    t.len = 1;
    // Only the transfer description sits at the odd address; tx and rx are ordinary variables that
    // it points to.
    std::memcpy(odd, &t, sizeof t);
    EXPECT_EQ(spidev_ioctl(s, SPI_IOC_MESSAGE(1), reinterpret_cast<unsigned long>(odd)), 1);
    EXPECT_EQ(rx, 0x3C);
}

// ---- SPI0's driver and spidev -------------------------------------------------------------------

TEST_F(KernelDrivers, SpiClockDividerFromTheTransfersSpeed) {
    // Worked through: 3 MHz gives 83.3, up to 84. 3815 Hz gives 65530.8, up to 65531 and then to
    // the even 65532, which still fits. 3814 Hz gives 65547.98, up to 65548, which is past 65535
    // and becomes 0.
    struct Case {
        std::uint32_t hz;
        std::uint32_t cdiv;
    };
    // The core clock (250 MHz) over the speed, rounded up, then up to even; 2 from half the core
    // clock; 0 (the slowest) past 65535.
    const Case cases[] = {{0, 2},        {125000000, 2}, {200000000, 2}, {1000000, 250}, {3000000, 84},
                          {7000000, 36}, {100000, 2500}, {3815, 65532},  {3814, 0},      {1000, 0}};
    SpidevFile f;
    for (const Case& c : cases) {
        soc().bus_log().clear();
        std::uint8_t tx[2] = {0x12, 0x34};
        std::uint8_t rx[2] = {};
        spi_ioc_transfer t{};
        t.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
        t.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
        t.len = 2;
        t.speed_hz = c.hz;
        // A message returns the total number of bytes, not the number of transfers.
        ASSERT_EQ(kernel_spi_message(f, &t, 1), 2) << c.hz;
        EXPECT_EQ(rx[0], 0x12) << "the loopback on chip select 0";
        // Without this flag the loop below would pass when the driver never wrote CLK at all.
        bool seen = false;
        for (const Access& a : writes(Block::spi0)) {
            if (a.word == spi0::kClk) {
                EXPECT_EQ(a.value, c.cdiv) << c.hz;
                seen = true;
            }
        }
        EXPECT_TRUE(seen) << c.hz;
    }
}

TEST_F(KernelDrivers, SpiChipSelectSpansTheMessageUnlessCsChange) {
    struct Case {
        const char* name;
        unsigned cs;
        std::uint8_t cs_change;
        std::uint64_t selections;
    };
    const Case cases[] = {{"chip select 0, one selection", 0, 0, 1},
                          {"chip select 1, one selection", 1, 0, 1},
                          {"cs_change: released between the transfers", 0, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new loopback for every case, so that its selection count starts from nothing. The
        // model owns it; the pointer fetched next is borrowed and must not be used after another
        // target is attached to this chip select.
        soc().spi0().attach(c.cs, std::make_unique<SpiLoopback>());
        auto* loop = dynamic_cast<SpiLoopback*>(soc().spi0().target(c.cs));
        ASSERT_NE(loop, nullptr);
        SpidevFile f;
        f.cs = c.cs;
        std::uint8_t tx[4] = {1, 2, 3, 4};
        std::uint8_t rx[4] = {};
        spi_ioc_transfer t[2] = {};
        t[0].tx_buf = reinterpret_cast<std::uintptr_t>(tx);
        t[0].rx_buf = reinterpret_cast<std::uintptr_t>(rx);
        t[0].len = 2;
        // Set on the first transfer only, so it decides what happens to chip select between the
        // two. The delay is on the same transfer, and its 10 us are the 10000 ns checked at the
        // end.
        t[0].cs_change = c.cs_change;
        t[0].delay_usecs = 10;
        t[1].tx_buf = reinterpret_cast<std::uintptr_t>(tx + 2);
        t[1].rx_buf = reinterpret_cast<std::uintptr_t>(rx + 2);
        t[1].len = 2;
        const Time before = now();
        ASSERT_EQ(kernel_spi_message(f, t, 2), 4);
        EXPECT_EQ((std::vector<int>{rx[0], rx[1], rx[2], rx[3]}), (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(loop->selections(), c.selections);
        EXPECT_FALSE(loop->selected()) << "released at the message's end";
        EXPECT_GE(now() - before, 10000u) << "delay_usecs";
    }
}

// A long, slow transfer: the driver looks at CS again when a byte has arrived, so the bus sees a
// few accesses a byte, not a run of reads through the transfer's whole time.
TEST_F(KernelDrivers, ASlowTransferWaitsForItsBytes) {
    SpidevFile f;
    std::vector<std::uint8_t> tx(4096);
    std::vector<std::uint8_t> rx(4096);
    // 7 is odd, so the values run through all 256 bytes before they repeat, and a lost, doubled or
    // shifted byte shows in the comparison.
    for (std::size_t i = 0; i < tx.size(); ++i) tx[i] = static_cast<std::uint8_t>(i * 7);
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(tx.data());
    t.rx_buf = reinterpret_cast<std::uintptr_t>(rx.data());
    t.len = 4096;
    t.speed_hz = 100000;
    const Time before = now();
    ASSERT_EQ(kernel_spi_message(f, &t, 1), 4096);
    EXPECT_EQ(rx, tx) << "the loopback";
    // 4096 bytes of 8 bits at 10,000 ns each come to 327.68 ms of virtual time.
    EXPECT_GE(now() - before, 4096u * 8u * 10000u) << "80 us a byte at 100 kHz";
    EXPECT_LT(soc().bus_log().entries(Block::spi0).size(), 10u * 4096u)
        << "spinning would take 800 reads a byte";
}

TEST_F(KernelDrivers, SpidevSettingsAsTheDriverTakesThem) {
    SpidevFile f;
    // The width of the variable has to match the request, because the driver copies as many bytes
    // as the request is defined for. Hence one helper for 32-bit settings and one for single
    // bytes.
    auto set32 = [&](unsigned long req, std::uint32_t v) {
        return spidev_ioctl(f, req, reinterpret_cast<unsigned long>(&v));
    };
    auto set8 = [&](unsigned long req, std::uint8_t v) {
        return spidev_ioctl(f, req, reinterpret_cast<unsigned long>(&v));
    };
    EXPECT_EQ(set8(SPI_IOC_WR_MODE, SPI_MODE_3), 0);
    EXPECT_EQ(f.mode, static_cast<std::uint32_t>(SPI_MODE_3));
    EXPECT_EQ(set32(SPI_IOC_WR_MODE32, SPI_MODE_1 | SPI_CS_HIGH), 0);
    EXPECT_EQ(set8(SPI_IOC_WR_MODE, SPI_MODE_0 | SPI_LSB_FIRST), -EINVAL)
        << "the controller sends MSB first only";
    EXPECT_EQ(set8(SPI_IOC_WR_LSB_FIRST, 1), -EINVAL);
    EXPECT_EQ(set32(SPI_IOC_WR_MODE32, SPI_TX_DUAL), -EINVAL);
    EXPECT_EQ(set32(SPI_IOC_WR_MODE32, SPI_RX_QUAD), -EINVAL);
    // Still the mode set before the four refusals: a request is checked in full before any of it
    // is stored.
    EXPECT_EQ(f.mode, static_cast<std::uint32_t>(SPI_MODE_1 | SPI_CS_HIGH))
        << "a refused mode changes nothing";
    std::uint32_t mode = 0;
    EXPECT_EQ(spidev_ioctl(f, SPI_IOC_RD_MODE32, reinterpret_cast<unsigned long>(&mode)), 0);
    EXPECT_EQ(mode, static_cast<std::uint32_t>(SPI_MODE_1 | SPI_CS_HIGH));
    EXPECT_EQ(set8(SPI_IOC_WR_BITS_PER_WORD, 16), -EINVAL);
    EXPECT_EQ(set8(SPI_IOC_WR_BITS_PER_WORD, 8), 0);
    EXPECT_EQ(set32(SPI_IOC_WR_MAX_SPEED_HZ, 0), -EINVAL);
    EXPECT_EQ(set32(SPI_IOC_WR_MAX_SPEED_HZ, 500000), 0);
    std::uint32_t hz = 0;
    EXPECT_EQ(spidev_ioctl(f, SPI_IOC_RD_MAX_SPEED_HZ, reinterpret_cast<unsigned long>(&hz)), 0);
    EXPECT_EQ(hz, 500000u);
    // The mode reaches CS: CPHA for mode 1.
    ASSERT_EQ(set32(SPI_IOC_WR_MODE32, SPI_MODE_1), 0);
    std::uint8_t b = 0x5A;
    soc().bus_log().clear();
    EXPECT_EQ(spidev_write(f, &b, 1), 1);
    ASSERT_FALSE(writes(Block::spi0).empty());
    // The first write to CS has the phase bit and nothing else, so the mode is in place before TA
    // starts the transfer.
    EXPECT_EQ(writes(Block::spi0).front(), (Access{Block::spi0, spi0::kCs, Dir::write, spi0::kCsCpha}));
    // Messages spidev refuses.
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(&b);
    t.len = 1;
    t.bits_per_word = 16;
    EXPECT_EQ(spidev_ioctl(f, SPI_IOC_MESSAGE(1), reinterpret_cast<unsigned long>(&t)), -EINVAL);
    // Set back to its default so that the length is the only fault left. tx_buf points at a single
    // byte, so the driver has to refuse 4097 before it copies any data.
    t.bits_per_word = 0;
    t.len = 4097;
    EXPECT_EQ(spidev_ioctl(f, SPI_IOC_MESSAGE(1), reinterpret_cast<unsigned long>(&t)), -EMSGSIZE);
    // The size encoded in the request must be a whole number of spi_ioc_transfer structures, and 5
    // bytes is not. The line after it uses another driver's request type, which gets ENOTTY
    // instead.
    EXPECT_EQ(spidev_ioctl(f, _IOW(SPI_IOC_MAGIC, 0, char[5]), reinterpret_cast<unsigned long>(&t)), -EINVAL);
    EXPECT_EQ(spidev_ioctl(f, _IOR('x', 1, int), 0), -ENOTTY);
    std::vector<std::uint8_t> big(4097);
    // Plain reads have the same limit as messages: 4096 bytes pass in the slow transfer above, and
    // one more is refused.
    EXPECT_EQ(spidev_read(f, big.data(), big.size()), -EMSGSIZE);
}

// ---- the nodes --------------------------------------------------------------------------------

// A node opened by name: a character device with the board's numbers, also in sysfs, and the
// driver behind it; missing with the driver's dtparam off.
TEST(KernelNodes, NodesLookAndWorkAsTheBoards) {
    struct Case {
        const char* path;
        const char* sysfs;
        KernelController controller;
        unsigned major, minor;
        gid_t gid;
    };
    const Case cases[] = {
        {"/dev/i2c-1", "/sys/class/i2c-dev/i2c-1/dev", KernelController::bsc1, 89, 1, 998},
        {"/dev/spidev0.0", "/sys/class/spidev/spidev0.0/dev", KernelController::spi0, 153, 0, 999},
        {"/dev/spidev0.1", "/sys/class/spidev/spidev0.1/dev", KernelController::spi0, 153, 1, 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        soc().reset();
        // Cleared first, so that an ENOENT left by an earlier call can't satisfy the check.
        errno = 0;
        EXPECT_LT(::open(c.path, O_RDWR | O_CLOEXEC), 0);
        EXPECT_EQ(errno, ENOENT);
        struct stat none {};
        EXPECT_NE(::stat(c.path, &none), 0) << "no node with the dtparam off";
        EXPECT_LT(::open(c.sysfs, O_RDONLY | O_CLOEXEC), 0);
        soc().set_kernel_driver(c.controller, KernelDriver::bound);
        soc().bsc1().attach(kSensor, make_i2c_target("sensor"));
        const int fd = ::open(c.path, O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(major(st.st_rdev), c.major);
        EXPECT_EQ(minor(st.st_rdev), c.minor);
        EXPECT_EQ(st.st_gid, c.gid);
        // Owner and group may read and write, others may not, which is why the group id matters to
        // a program that doesn't run as root.
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        struct stat by_name {};
        ASSERT_EQ(::stat(c.path, &by_name), 0) << "by its name too";
        EXPECT_TRUE(S_ISCHR(by_name.st_mode));
        EXPECT_EQ(by_name.st_rdev, st.st_rdev);
        if (c.controller == KernelController::bsc1) {
            ASSERT_EQ(::ioctl(fd, I2C_SLAVE, kSensor), 0);
            std::uint8_t reg = 0x0f;
            EXPECT_EQ(::write(fd, &reg, 1), 1);
            std::uint8_t v = 0;
            EXPECT_EQ(::read(fd, &v, 1), 1);
            EXPECT_EQ(v, 0xA5);
            errno = 0;
            // Through the C library a refusal is -1 with the code in errno, whereas
            // i2c_dev_ioctl() returns -EINVAL itself.
            EXPECT_EQ(::ioctl(fd, I2C_SLAVE, 0x80), -1);
            EXPECT_EQ(errno, EINVAL);
        } else {
            std::uint8_t tx[3] = {9, 8, 7};
            std::uint8_t rx[3] = {};
            spi_ioc_transfer t{};
            t.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
            t.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
            t.len = 3;
            EXPECT_EQ(::ioctl(fd, SPI_IOC_MESSAGE(1), &t), 3);
            EXPECT_EQ(rx[2], 7) << "the loopback";
        }
        // The program has only used the node, so every register access in the log must be marked
        // as the kernel's.
        for (const BusAccess& a : soc().bus_log().entries()) EXPECT_EQ(a.origin, Origin::kernel) << a;
        EXPECT_EQ(::close(fd), 0);
        errno = 0;
        // This has to come before the next open, which may be given the same descriptor number and
        // would then hide the EBADF.
        EXPECT_EQ(::ioctl(fd, I2C_SLAVE, kSensor), -1) << "closed: the descriptor is no node any more";
        EXPECT_EQ(errno, EBADF);
        const int dev = ::open(c.sysfs, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(dev, 0);
        char buf[32] = {};
        // One byte less than the buffer, so the zero fill always leaves a terminator for the
        // string built from it. The node /dev/i2c-1 is expected to read "89:1" and a newline.
        EXPECT_GT(::read(dev, buf, sizeof buf - 1), 0);
        ::close(dev);
        EXPECT_EQ(std::string(buf), std::to_string(c.major) + ":" + std::to_string(c.minor) + "\n");
    }
    EXPECT_TRUE(diagnostics().empty()) << diagnostics().summary();
    soc().reset();
}

// ---- the program beside the drivers ----------------------------------------------------------

TEST(KernelOwnership, TheProgramsAccessToAnOwnedBlockIsABoardDiagnostic) {
    struct Case {
        Block block;
        KernelController controller;
        KernelDriver driver;
        std::uint64_t reports;
    };
    // A report needs the accessed block's own driver to hold it: an unbound driver, none at all,
    // or a driver bound to the other controller gives 0.
    const Case cases[] = {
        {Block::bsc1, KernelController::bsc1, KernelDriver::bound, 1},
        {Block::bsc1, KernelController::bsc1, KernelDriver::bound_without_sysfs, 1},
        {Block::bsc1, KernelController::bsc1, KernelDriver::unbound, 0},
        {Block::bsc1, KernelController::spi0, KernelDriver::bound, 0},
        {Block::spi0, KernelController::spi0, KernelDriver::bound, 1},
        {Block::spi0, KernelController::spi0, KernelDriver::none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(block_name(c.block)) + " " + std::to_string(static_cast<int>(c.driver)));
        soc().reset();
        soc().set_kernel_driver(c.controller, c.driver);
        // Mapped and accessed as a program would do it, so the accesses count as the program's and
        // not as the kernel's.
        testing::MappedBlock m(c.block);
        ASSERT_NE(m.regs(), nullptr);
        (void)m.regs()[0];
        m.regs()[2] = 0;  // once a block, not at every access
        EXPECT_EQ(diagnostics().count(DiagnosticKind::board), c.reports) << diagnostics().summary();
        if (c.reports != 0) {
            const std::string line = diagnostics().entries(DiagnosticKind::board).front().line();
            EXPECT_NE(line.find("belongs to the kernel's driver"), std::string::npos) << line;
        }
    }
    // The driver's own accesses are not the program's.
    soc().reset();
    soc().set_kernel_driver(KernelController::bsc1, KernelDriver::bound);
    kernel_i2c_probe();
    std::uint8_t b = 0;
    i2c_msg m{0x33, 0, 1, &b};
    // Nothing answers at 0x33, so the transfer fails, but the driver has still used the block's
    // registers to find that out. Neither the probe nor the failed transfer may be reported.
    EXPECT_EQ(kernel_i2c_transfer(&m, 1), -EREMOTEIO);
    EXPECT_EQ(diagnostics().count(DiagnosticKind::board), 0u) << diagnostics().summary();
    soc().reset();
}

}  // namespace
}  // namespace sorvel_sim
