// SPDX-License-Identifier: MIT
// A small program for the runner's tests: it maps the GPIO block from /dev/mem as any driver
// would, does one thing per command-line word, and knows nothing of the simulator.
//   toggle  drive GPIO 17 high for 1 ms, then low
//   wait    wait for GPIO 22 to read high (pulled down at power-on; a pin script or nothing else
//           can make it so)
//   narrow  make a byte-wide access to the GPIO block (refused by the simulator)
//   errors  three writes to the PWM clock without its password, and a read of GPSET0

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr off_t kGpioBase = 0x20200000;
constexpr off_t kClockBase = 0x20101000;
constexpr unsigned kCmPwmCtl = 40;
constexpr unsigned kGpfsel1 = 1, kGpfsel2 = 2, kGpset0 = 7, kGpclr0 = 10, kGplev0 = 13;

volatile std::uint32_t* map_block(off_t base = kGpioBase) {
    int fd = open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<volatile std::uint32_t*>(p);
}

/// Sets pin's 3-bit function field (pins 10-29) by a read-modify-write of its GPFSEL word.
void set_function(volatile std::uint32_t* gpio, unsigned pin, std::uint32_t code) {
    const unsigned word = pin / 10, shift = (pin % 10) * 3;
    const std::uint32_t v = gpio[word];
    gpio[word] = (v & ~(7u << shift)) | (code << shift);
}

}  // namespace

int main(int argc, char** argv) {
    volatile std::uint32_t* gpio = argc == 2 ? map_block() : nullptr;
    if (gpio == nullptr) return 3;
    if (std::strcmp(argv[1], "toggle") == 0) {
        static_assert(17 / 10 == kGpfsel1);
        set_function(gpio, 17, 1);
        gpio[kGpset0] = 1u << 17;
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
        gpio[kGpclr0] = 1u << 17;
    } else if (std::strcmp(argv[1], "wait") == 0) {
        static_assert(22 / 10 == kGpfsel2);
        set_function(gpio, 22, 0);
        while ((gpio[kGplev0] & (1u << 22)) == 0) {
        }
        std::puts("seen");
    } else if (std::strcmp(argv[1], "errors") == 0) {
        volatile std::uint32_t* clk = map_block(kClockBase);
        if (clk == nullptr) return 3;
        for (int i = 0; i < 3; ++i) clk[kCmPwmCtl] = 0x11;
        (void)gpio[kGpset0];
    } else if (std::strcmp(argv[1], "narrow") == 0) {
        (void)*reinterpret_cast<volatile std::uint8_t*>(gpio + kGplev0);
    } else {
        return 3;
    }
    munmap(const_cast<std::uint32_t*>(gpio), 4096);
    return 0;
}
