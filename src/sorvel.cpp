// SPDX-License-Identifier: MIT
// sorvel: direct access to the Raspberry Pi SoC's peripherals from user space. See
// sorvel.h for the interface.
//
// One translation unit, in sections by subsystem in the header's order: version, access core
// (primitives, mapping, board check, claims of SPI0 and BSC1), GPIO, pulls and pads, timing, SPI,
// I2C, PWM. Each section holds its register map, its helpers and its public functions. Every
// register access goes through the access primitives, so that debug mode traces every one of them;
// the device sections use the inline forms of the access core, which are the public primitives
// without the call.
//
// The library is C++ written as C: no exceptions, no RTTI, nothing from the C++ runtime, so that
// it links into a plain C program.

#include "sorvel.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// ============================================================================================
// Version
// ============================================================================================

extern "C" const char* sorvel_version(void) { return SORVEL_VERSION; }

// ============================================================================================
// Access core: primitives and the debug trace
// ============================================================================================

namespace {

// 0: off; any other value: debug mode. Written only by sorvel_set_debug().
uint8_t debug = 0;

// The trace prints a register address as the pointer's value taken as a 32-bit number: after a
// debug-mode sorvel_init() that is the register's physical address.
inline unsigned trace_addr(volatile uint32_t* paddr) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(paddr));
}

// The trace lines. Kept out of line and marked cold, so that the hardware path of every
// primitive stays a flag test and its loads or stores, without a stack frame for the print.
[[gnu::cold, gnu::noinline]] void trace_read(volatile uint32_t* paddr) {
    printf("sorvel_peri_read  paddr %08X\n", trace_addr(paddr));
}

[[gnu::cold, gnu::noinline]] void trace_read_nb(volatile uint32_t* paddr) {
    printf("sorvel_peri_read_nb  paddr %08X\n", trace_addr(paddr));
}

[[gnu::cold, gnu::noinline]] void trace_write(volatile uint32_t* paddr, uint32_t value) {
    printf("sorvel_peri_write paddr %08X, value %08X\n", trace_addr(paddr), static_cast<unsigned>(value));
}

[[gnu::cold, gnu::noinline]] void trace_write_nb(volatile uint32_t* paddr, uint32_t value) {
    printf("sorvel_peri_write_nb paddr %08X, value %08X\n", trace_addr(paddr), static_cast<unsigned>(value));
}

// The doubled forms guard against the SoC's bus handing back a stale first read after a switch
// between peripherals; the second load is always made and its value dropped.
inline uint32_t load_twice(const volatile uint32_t* paddr) {
    const uint32_t value = *paddr;
    const uint32_t repeat = *paddr;
    (void)repeat;
    return value;
}

inline void store_twice(volatile uint32_t* paddr, uint32_t value) {
    *paddr = value;
    *paddr = value;
}

inline uint32_t peri_read(volatile uint32_t* paddr) {
    if (debug != 0) [[unlikely]] {
        trace_read(paddr);
        return 0;
    }
    return load_twice(paddr);
}

inline uint32_t peri_read_nb(volatile uint32_t* paddr) {
    if (debug != 0) [[unlikely]] {
        trace_read_nb(paddr);
        return 0;
    }
    return *paddr;
}

inline void peri_write(volatile uint32_t* paddr, uint32_t value) {
    if (debug != 0) [[unlikely]] {
        trace_write(paddr, value);
        return;
    }
    store_twice(paddr, value);
}

inline void peri_write_nb(volatile uint32_t* paddr, uint32_t value) {
    if (debug != 0) [[unlikely]] {
        trace_write_nb(paddr, value);
        return;
    }
    *paddr = value;
}

// The two lines of a read-modify-write in debug mode, in one call: the caller then keeps nothing
// alive across it and needs no saved registers on its hardware path.
[[gnu::cold, gnu::noinline]] void trace_set_bits(volatile uint32_t* paddr, uint32_t written) {
    trace_read(paddr);
    trace_write(paddr, written);
}

// A read with sorvel_peri_read, then a write with sorvel_peri_write. The flag is tested once for
// both: in debug mode the read gives 0, so the write line shows value & mask.
inline void peri_set_bits(volatile uint32_t* paddr, uint32_t value, uint32_t mask) {
    if (debug != 0) [[unlikely]] {
        trace_set_bits(paddr, value & mask);
        return;
    }
    const uint32_t old = load_twice(paddr);
    store_twice(paddr, (old & ~mask) | (value & mask));
}

// A polled status value as a wait sees it. In debug mode every read gives 0 and no awaited bit
// would ever show, so a wait takes the bits it waits for as shown by its one read and goes on.
inline uint32_t awaited(uint32_t status, uint32_t bits) { return debug != 0 ? status | bits : status; }

}  // namespace

extern "C" {

void sorvel_set_debug(uint8_t d) { debug = d; }

uint32_t sorvel_peri_read(volatile uint32_t* paddr) { return peri_read(paddr); }

uint32_t sorvel_peri_read_nb(volatile uint32_t* paddr) { return peri_read_nb(paddr); }

void sorvel_peri_write(volatile uint32_t* paddr, uint32_t value) { peri_write(paddr, value); }

void sorvel_peri_write_nb(volatile uint32_t* paddr, uint32_t value) { peri_write_nb(paddr, value); }

void sorvel_peri_set_bits(volatile uint32_t* paddr, uint32_t value, uint32_t mask) {
    peri_set_bits(paddr, value, mask);
}

}  // extern "C"

// ============================================================================================
// Access core: mapping and the board check
// ============================================================================================

namespace {

constexpr size_t kBlockSize = SORVEL_BLOCK_SIZE;

struct Block {
    const char* name;  // as printed in the mmap failure message
    off_t base;        // physical base on the first-generation SoC, the debug trace's address
    volatile uint32_t** pointer;
};

// In the order sorvel_init() maps them.
const Block kBlocks[] = {
    {"gpio", SORVEL_GPIO_BASE, &sorvel_gpio}, {"pwm", SORVEL_PWM_BASE, &sorvel_pwm},
    {"clk", SORVEL_CLK_BASE, &sorvel_clk},    {"pads", SORVEL_PADS_BASE, &sorvel_pads},
    {"spi0", SORVEL_SPI0_BASE, &sorvel_spi0}, {"bsc0", SORVEL_BSC0_BASE, &sorvel_bsc0},
    {"bsc1", SORVEL_BSC1_BASE, &sorvel_bsc1}, {"st", SORVEL_ST_BASE, &sorvel_st},
};
constexpr size_t kBlockCount = sizeof kBlocks / sizeof kBlocks[0];

// sorvel_close() releases the blocks in this order (indices into kBlocks): pads goes last.
const size_t kCloseOrder[kBlockCount] = {0, 1, 2, 4, 5, 6, 7, 3};

// Which pointers hold a mapping of this process. A pointer can also hold a physical address (set
// by a debug-mode sorvel_init()), which must never be handed to munmap: in a 32-bit process that
// range may well hold some other mapping.
bool block_mapped[kBlockCount] = {};

// Lets go of SPI0 and BSC1 (see the claim below); sorvel_close() calls it.
void release_controllers();

inline volatile uint32_t* unmapped() { return static_cast<volatile uint32_t*>(MAP_FAILED); }

void* mapmem(const char* msg, size_t size, int fd, off_t off) {
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off);
    if (map == MAP_FAILED) {
        fprintf(stderr, "sorvel_init: %s mmap failed: %s\n", msg, strerror(errno));
    }
    return map;
}

void unmapmem(void** pmem, size_t size) {
    if (*pmem == MAP_FAILED) {
        return;
    }
    munmap(*pmem, size);
    *pmem = MAP_FAILED;
}

// ---- the board ----------------------------------------------------------------------------------

constexpr uint32_t kPeriBusAddress = 0x7E000000;
constexpr uint32_t kFirstGenGpios = 54;
constexpr uint32_t kPi4Gpios = 58;
constexpr uint32_t kPi4OscillatorHz = 54000000;
constexpr const char kBoardsSupported[] =
    "only boards with peripherals at physical address 0x20000000, 0x3F000000 or 0xFE000000 are supported";

// The first-generation board as the debug trace describes it; also the board before sorvel_init().
constexpr sorvel_board_info kFirstGenBoard = {0,
                                              0,
                                              kFirstGenGpios,
                                              SORVEL_SOC_PI1,
                                              SORVEL_PERI_BASE,
                                              SORVEL_CORE_CLOCK_HZ,
                                              SORVEL_CLOCK_BOARD_DEFAULT,
                                              SORVEL_OSCILLATOR_HZ,
                                              {}};

// The board decided by the last successful sorvel_init(), and what the device sections take from it.
sorvel_board_info board = kFirstGenBoard;
bool pi4_pulls = false;
uint8_t pi4_pud_pending = SORVEL_GPIO_PUD_OFF;  // the pull of the sorvel_gpio_pud() sequence, Pi 4

inline uint32_t big_endian_cell(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Reads up to `size` bytes of a file with plain open/read/close (nothing buffered or allocated).
// Returns the count, or -1 with errno set.
ssize_t read_file(const char* path, unsigned char* buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<ssize_t>(got);
}

// The reason of a refusal, one line without the newline (as snprintf cuts it).
struct Reason {
    char* text;
    size_t size;
};

[[gnu::format(printf, 2, 3)]] bool refuse(const Reason& r, const char* fmt, ...) {
    if (r.text != nullptr && r.size != 0) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r.text, r.size, fmt, ap);
        va_end(ap);
    }
    return false;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The value of a "Revision<blanks>: <hex>" line, or false.
bool revision_line(const char* line, size_t len, uint32_t& rev) {
    constexpr char kKey[] = "Revision";
    constexpr size_t kKeyLen = sizeof kKey - 1;
    if (len < kKeyLen || memcmp(line, kKey, kKeyLen) != 0) {
        return false;
    }
    size_t i = kKeyLen;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    if (i >= len || line[i] != ':') {
        return false;
    }
    ++i;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    uint32_t v = 0;
    size_t digits = 0;
    for (; i < len && hex_digit(line[i]) >= 0; ++i, ++digits) {
        if (digits == 8) {
            return false;
        }
        v = (v << 4) | static_cast<uint32_t>(hex_digit(line[i]));
    }
    if (digits == 0) {
        return false;
    }
    rev = v;
    return true;
}

// The "Revision" line of /proc/cpuinfo, read line by line through a small buffer (the file is long
// on a many-core machine). Lines longer than the buffer are skipped.
bool cpuinfo_revision(uint32_t& rev) {
    const int fd = open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char line[128];
    size_t len = 0;
    bool overlong = false;
    bool found = false;
    char chunk[512];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t k = 0; k < n && !found; ++k) {
            const char c = chunk[k];
            if (c == '\n') {
                found = !overlong && revision_line(line, len, rev);
                len = 0;
                overlong = false;
            } else if (len < sizeof line) {
                line[len++] = c;
            } else {
                overlong = true;
            }
        }
        if (found) {
            break;
        }
    }
    if (!found && !overlong && len != 0) {
        found = revision_line(line, len, rev);
    }
    close(fd);
    return found;
}

// A code of 0 names no board: Linux prints "Revision : 0000" when no boot firmware gave it one (a
// kernel started without the board's firmware, as QEMU's boards start it), so it counts as none.
bool read_revision(uint32_t& rev) {
    unsigned char cell[4];
    uint32_t code = 0;
    if (read_file(SORVEL_REVISION_PATH, cell, sizeof cell) == 4) {
        code = big_endian_cell(cell);
    } else if (!cpuinfo_revision(code)) {
        return false;
    }
    if (code == 0) {
        return false;
    }
    rev = code;
    return true;
}

constexpr uint32_t kNewStyle = 1U << 23;

inline uint32_t rev_type(uint32_t rev) { return (rev >> 4) & 0xFF; }
inline uint32_t rev_processor(uint32_t rev) { return (rev >> 12) & 0xF; }

// Board types of new-style revision codes (bits 4-11), with their names after "Raspberry Pi ".
struct BoardType {
    uint32_t type;
    const char* name;
};
const BoardType kBoardTypes[] = {
    {0x00, "Model A"},
    {0x01, "Model B"},
    {0x02, "Model A Plus"},
    {0x03, "Model B Plus"},
    {0x04, "2 Model B"},
    {0x06, "Compute Module"},
    {0x08, "3 Model B"},
    {0x09, "Zero"},
    {0x0A, "Compute Module 3"},
    {0x0C, "Zero W"},
    {0x0D, "3 Model B Plus"},
    {0x0E, "3 Model A Plus"},
    {0x10, "Compute Module 3 Plus"},
    {0x11, "4 Model B"},
    {0x12, "Zero 2 W"},
    {0x13, "400"},
    {0x14, "Compute Module 4"},
    {0x15, "Compute Module 4S"},
};
constexpr uint32_t kTypeZero = 0x09;
constexpr uint32_t kTypeZeroW = 0x0C;
constexpr uint32_t kTypePi2B = 0x04;

// Old-style codes (bit 23 clear): first-generation boards only; bits 24 and up are the warranty
// and over-voltage flags.
struct OldCode {
    uint32_t first;
    uint32_t last;
    const char* name;
};
const OldCode kOldCodes[] = {
    {0x0002, 0x0003, "Model B Rev 1"},          {0x0004, 0x0006, "Model B Rev 2"},
    {0x0007, 0x0009, "Model A Rev 2"},          {0x000D, 0x000F, "Model B Rev 2"},
    {0x0010, 0x0010, "Model B Plus Rev 1.2"},   {0x0011, 0x0011, "Compute Module Rev 1.0"},
    {0x0012, 0x0012, "Model A Plus Rev 1.1"},   {0x0013, 0x0013, "Model B Plus Rev 1.2"},
    {0x0014, 0x0014, "Compute Module Rev 1.0"}, {0x0015, 0x0015, "Model A Plus Rev 1.1"},
};

void model_from_revision(uint32_t rev, char* out, size_t size) {
    if ((rev & kNewStyle) == 0) {
        const uint32_t code = rev & 0xFFFFFF;
        for (const OldCode& c : kOldCodes) {
            if (code >= c.first && code <= c.last) {
                snprintf(out, size, "Raspberry Pi %s", c.name);
                return;
            }
        }
        return;
    }
    for (const BoardType& t : kBoardTypes) {
        if (t.type == rev_type(rev)) {
            snprintf(out, size, "Raspberry Pi %s Rev 1.%u", t.name, static_cast<unsigned>(rev & 0xF));
            return;
        }
    }
}

// The device tree's model: a NUL-terminated string (the NUL and anything after it are dropped).
bool read_model(char* out, size_t size) {
    unsigned char buf[SORVEL_MODEL_NAME_SIZE];
    const ssize_t n = read_file(SORVEL_MODEL_PATH, buf, sizeof buf - 1);
    if (n <= 0) {
        return false;
    }
    size_t len = 0;
    while (len < static_cast<size_t>(n) && buf[len] != 0 && buf[len] >= 0x20 && buf[len] < 0x7F) {
        ++len;
    }
    if (len == 0) {
        return false;
    }
    const size_t keep = len < size ? len : size - 1;
    memcpy(out, buf, keep);
    out[keep] = '\0';
    return true;
}

// A cell count file (#address-cells, #size-cells): one big-endian cell; missing counts as 1.
bool read_cells(const char* path, uint32_t& cells, const Reason& r) {
    unsigned char cell[4];
    const ssize_t n = read_file(path, cell, sizeof cell);
    if (n < 0 && errno == ENOENT) {
        cells = 1;
        return true;
    }
    if (n < 0) {
        return refuse(r, "cannot read %s: %s; %s", path, strerror(errno), kBoardsSupported);
    }
    if (n != 4 || (big_endian_cell(cell) != 1 && big_endian_cell(cell) != 2)) {
        return refuse(r, "%s holds no cell count of 1 or 2 (%u bytes); %s", path, static_cast<unsigned>(n),
                      kBoardsSupported);
    }
    cells = big_endian_cell(cell);
    return true;
}

inline uint64_t cells_value(const unsigned char* p, uint32_t cells) {
    return cells == 2 ? (static_cast<uint64_t>(big_endian_cell(p)) << 32) | big_endian_cell(p + 4)
                      : big_endian_cell(p);
}

// The peripheral base from soc/ranges: the first entry for bus address 0x7E000000.
bool read_peri_base(uint32_t& base, const Reason& r) {
    uint32_t parent_cells = 1;
    uint32_t size_cells = 1;
    if (!read_cells(SORVEL_ROOT_ADDRESS_CELLS_PATH, parent_cells, r) ||
        !read_cells(SORVEL_SOC_SIZE_CELLS_PATH, size_cells, r)) {
        return false;
    }
    unsigned char ranges[256];
    const ssize_t n = read_file(SORVEL_SOC_RANGES_PATH, ranges, sizeof ranges);
    if (n < 0) {
        return refuse(r, "cannot read %s: %s; %s", SORVEL_SOC_RANGES_PATH, strerror(errno), kBoardsSupported);
    }
    const size_t got = static_cast<size_t>(n);
    const size_t head = size_t{4} * (1 + parent_cells);  // bus address and physical address
    const size_t stride = head + size_t{4} * size_cells;
    if (got < head) {
        return refuse(r, "%s holds no address range (%u bytes); %s", SORVEL_SOC_RANGES_PATH,
                      static_cast<unsigned>(got), kBoardsSupported);
    }
    for (size_t at = 0; at + head <= got; at += stride) {
        if (big_endian_cell(ranges + at) != kPeriBusAddress) {
            continue;
        }
        const uint64_t phys = cells_value(ranges + at + 4, parent_cells);
        if (phys != SORVEL_PERI_BASE && phys != SORVEL_PERI_BASE_PI2 && phys != SORVEL_PERI_BASE_PI4) {
            return refuse(r, "%s maps bus address 0x%08X to physical address 0x%08llX; %s",
                          SORVEL_SOC_RANGES_PATH, static_cast<unsigned>(kPeriBusAddress),
                          static_cast<unsigned long long>(phys), kBoardsSupported);
        }
        base = static_cast<uint32_t>(phys);
        return true;
    }
    return refuse(r, "%s maps bus address 0x%08X to physical address 0x%08llX; %s", SORVEL_SOC_RANGES_PATH,
                  static_cast<unsigned>(big_endian_cell(ranges)),
                  static_cast<unsigned long long>(cells_value(ranges + 4, parent_cells)), kBoardsSupported);
}

inline sorvel_soc soc_of_base(uint32_t base) {
    if (base == SORVEL_PERI_BASE) {
        return SORVEL_SOC_PI1;
    }
    return base == SORVEL_PERI_BASE_PI4 ? SORVEL_SOC_PI4 : SORVEL_SOC_PI3;
}

inline const char* soc_words(sorvel_soc soc) {
    switch (soc) {
        case SORVEL_SOC_PI1:
            return "the first-generation SoC";
        case SORVEL_SOC_PI2:
            return "the Pi 2's SoC";
        case SORVEL_SOC_PI3:
            return "the Pi 3's SoC";
        case SORVEL_SOC_PI4:
            return "the Pi 4's SoC";
        case SORVEL_SOC_UNKNOWN:
            break;
    }
    return "an unknown SoC";
}

inline sorvel_soc soc_of_revision(uint32_t rev) {
    if ((rev & kNewStyle) == 0) {
        return SORVEL_SOC_PI1;
    }
    switch (rev_processor(rev)) {
        case 0:
            return SORVEL_SOC_PI1;
        case 1:
            return SORVEL_SOC_PI2;
        case 2:
            return SORVEL_SOC_PI3;
        case 3:
            return SORVEL_SOC_PI4;
        default:
            return SORVEL_SOC_UNKNOWN;
    }
}

inline uint32_t base_of_soc(sorvel_soc soc) {
    if (soc == SORVEL_SOC_PI1) {
        return SORVEL_PERI_BASE;
    }
    return soc == SORVEL_SOC_PI4 ? SORVEL_PERI_BASE_PI4 : SORVEL_PERI_BASE_PI2;
}

uint32_t default_core_clock(const sorvel_board_info& b) {
    const bool new_style = b.has_revision != 0 && (b.revision & kNewStyle) != 0;
    switch (b.soc) {
        case SORVEL_SOC_PI1:
            return new_style && (rev_type(b.revision) == kTypeZero || rev_type(b.revision) == kTypeZeroW)
                       ? 400000000U
                       : 250000000U;
        case SORVEL_SOC_PI2:
            return 250000000U;
        case SORVEL_SOC_PI3:
            return new_style && rev_type(b.revision) == kTypePi2B ? 250000000U : 400000000U;
        case SORVEL_SOC_PI4:
            return 500000000U;
        case SORVEL_SOC_UNKNOWN:
            break;
    }
    return SORVEL_CORE_CLOCK_HZ;
}

// The firmware's property interface through its mailbox device: one "get clock rate" request for
// the core clock. 0 when it cannot be asked or gives no answer.
constexpr unsigned long kMailboxProperty = _IOWR(100, 0, char*);
constexpr uint32_t kTagGetClockRate = 0x00030002;
constexpr uint32_t kClockCore = 4;
constexpr uint32_t kMailboxResponseOk = 0x80000000;

uint32_t firmware_core_clock() {
    const int fd = open(SORVEL_MAILBOX_PATH, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // size, request code, tag, value buffer size, request/response size, clock id, rate, end tag
    alignas(16) uint32_t msg[8] = {sizeof msg, 0, kTagGetClockRate, 8, 0, kClockCore, 0, 0};
    int rc = 0;
    do {
        rc = ioctl(fd, kMailboxProperty, msg);
    } while (rc < 0 && errno == EINTR);
    close(fd);
    if (rc < 0 || msg[1] != kMailboxResponseOk || (msg[4] & kMailboxResponseOk) == 0 ||
        msg[5] != kClockCore) {
        return 0;
    }
    return msg[6];
}

bool check_board(sorvel_board_info& b, const Reason& r) {
    b = sorvel_board_info{};
    uint32_t rev = 0;
    if (read_revision(rev)) {
        b.revision = rev;
        b.has_revision = 1;
        b.soc = soc_of_revision(rev);
        if ((rev & kNewStyle) != 0 && rev_processor(rev) == 4) {
            return refuse(
                r,
                "board revision %06x is a Raspberry Pi 5, whose GPIO sits behind a separate I/O chip; "
                "%s",
                static_cast<unsigned>(rev), kBoardsSupported);
        }
        if (b.soc == SORVEL_SOC_UNKNOWN) {
            return refuse(r, "board revision %06x has processor %u, which is not known; %s",
                          static_cast<unsigned>(rev), static_cast<unsigned>(rev_processor(rev)),
                          kBoardsSupported);
        }
    }
    uint32_t base = 0;
    if (!read_peri_base(base, r)) {
        return false;
    }
    if (b.has_revision != 0 && base_of_soc(b.soc) != base) {
        return refuse(
            r, "board revision %06x names %s, but %s places the peripherals at physical address 0x%08X; %s",
            static_cast<unsigned>(rev), soc_words(b.soc), SORVEL_SOC_RANGES_PATH, static_cast<unsigned>(base),
            kBoardsSupported);
    }
    if (b.has_revision == 0) {
        b.soc = soc_of_base(base);
    }
    b.peri_base = base;
    b.gpio_count = static_cast<uint8_t>(b.soc == SORVEL_SOC_PI4 ? kPi4Gpios : kFirstGenGpios);
    b.oscillator_hz = b.soc == SORVEL_SOC_PI4 ? kPi4OscillatorHz : SORVEL_OSCILLATOR_HZ;
    if (!read_model(b.model, sizeof b.model) && b.has_revision != 0) {
        model_from_revision(rev, b.model, sizeof b.model);
    }
    const uint32_t firmware = firmware_core_clock();
    b.core_clock_hz = firmware != 0 ? firmware : default_core_clock(b);
    b.core_clock_source = firmware != 0 ? SORVEL_CLOCK_FIRMWARE : SORVEL_CLOCK_BOARD_DEFAULT;
    if (r.text != nullptr && r.size != 0) {
        r.text[0] = '\0';
    }
    return true;
}

void use_board(const sorvel_board_info& b) {
    board = b;
    pi4_pulls = b.soc == SORVEL_SOC_PI4;
    pi4_pud_pending = SORVEL_GPIO_PUD_OFF;
}

}  // namespace

extern "C" {

volatile uint32_t* sorvel_gpio = static_cast<volatile uint32_t*>(MAP_FAILED);
volatile uint32_t* sorvel_pwm = static_cast<volatile uint32_t*>(MAP_FAILED);
volatile uint32_t* sorvel_clk = static_cast<volatile uint32_t*>(MAP_FAILED);
volatile uint32_t* sorvel_pads = static_cast<volatile uint32_t*>(MAP_FAILED);
volatile uint32_t* sorvel_spi0 = static_cast<volatile uint32_t*>(MAP_FAILED);
volatile uint32_t* sorvel_bsc0 = static_cast<volatile uint32_t*>(MAP_FAILED);
volatile uint32_t* sorvel_bsc1 = static_cast<volatile uint32_t*>(MAP_FAILED);
volatile uint32_t* sorvel_st = static_cast<volatile uint32_t*>(MAP_FAILED);

int sorvel_init(void) {
    if (debug != 0) {
        for (size_t b = 0; b < kBlockCount; ++b) {
            // Physical addresses, for the trace to print; debug mode never dereferences them.
            // NOLINTBEGIN(performance-no-int-to-ptr)
            *kBlocks[b].pointer =
                reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(kBlocks[b].base));
            // NOLINTEND(performance-no-int-to-ptr)
            block_mapped[b] = false;
        }
        use_board(kFirstGenBoard);
        return 1;
    }

    sorvel_board_info found{};
    char reason[512];
    if (!check_board(found, Reason{reason, sizeof reason})) {
        fprintf(stderr, "sorvel_init: %s\n", reason);
        use_board(kFirstGenBoard);
        sorvel_close();  // nothing opened, nothing mapped: every pointer holds MAP_FAILED
        return 0;
    }

    int ok = 0;
    const int memfd = open("/dev/mem", O_RDWR | O_SYNC);
    if (memfd < 0) {
        fprintf(stderr, "sorvel_init: Unable to open /dev/mem: %s\n", strerror(errno));
    } else {
        // Every block sits at the same offset from the peripheral base on every SoC.
        const off_t rebase = static_cast<off_t>(found.peri_base) - static_cast<off_t>(SORVEL_PERI_BASE);
        size_t b = 0;
        for (; b < kBlockCount; ++b) {
            void* map = mapmem(kBlocks[b].name, kBlockSize, memfd, kBlocks[b].base + rebase);
            *kBlocks[b].pointer = static_cast<volatile uint32_t*>(map);
            block_mapped[b] = map != MAP_FAILED;
            if (map == MAP_FAILED) {
                break;  // the later blocks are not attempted
            }
        }
        ok = b == kBlockCount ? 1 : 0;
    }

    if (memfd >= 0) {
        close(memfd);  // the mappings stay valid without the descriptor
    }
    use_board(ok != 0 ? found : kFirstGenBoard);
    if (ok == 0) {
        sorvel_close();
    }
    return ok;
}

int sorvel_init_gpio(void) {
    sorvel_close();  // whatever an earlier init mapped: only the GPIO block stays
    if (debug != 0) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        sorvel_gpio = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(SORVEL_GPIO_BASE));
        block_mapped[0] = false;
        use_board(kFirstGenBoard);
        return 1;
    }

    sorvel_board_info found{};
    char reason[512];
    if (!check_board(found, Reason{reason, sizeof reason})) {
        fprintf(stderr, "sorvel_init_gpio: %s\n", reason);
        use_board(kFirstGenBoard);
        return 0;
    }

    // /dev/gpiomem is the GPIO block alone, at offset 0, open to the gpio group; /dev/mem is the
    // whole physical address space, for root.
    void* map = MAP_FAILED;
    int fd = open(SORVEL_GPIOMEM_PATH, O_RDWR | O_SYNC | O_CLOEXEC);
    const int gpiomem_errno = errno;
    if (fd >= 0) {
        map = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            fprintf(stderr, "sorvel_init_gpio: %s mmap failed: %s\n", SORVEL_GPIOMEM_PATH, strerror(errno));
        }
    } else {
        fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "sorvel_init_gpio: Unable to open %s (%s) or /dev/mem (%s)\n",
                    SORVEL_GPIOMEM_PATH, strerror(gpiomem_errno), strerror(errno));
        } else {
            const off_t base = static_cast<off_t>(SORVEL_GPIO_BASE) - static_cast<off_t>(SORVEL_PERI_BASE) +
                               static_cast<off_t>(found.peri_base);
            map = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
            if (map == MAP_FAILED) {
                fprintf(stderr, "sorvel_init_gpio: gpio mmap failed: %s\n", strerror(errno));
            }
        }
    }
    if (fd >= 0) {
        close(fd);  // the mapping stays valid without the descriptor
    }
    if (map == MAP_FAILED) {
        use_board(kFirstGenBoard);
        return 0;
    }
    sorvel_gpio = static_cast<volatile uint32_t*>(map);
    block_mapped[0] = true;
    use_board(found);
    return 1;
}

int sorvel_board_check(sorvel_board_info* info, char* reason, size_t reason_size) {
    sorvel_board_info found{};
    const bool ok = check_board(found, Reason{reason, reason_size});
    if (info != nullptr) {
        *info = found;
    }
    return ok ? 1 : 0;
}

const sorvel_board_info* sorvel_board(void) { return &board; }

int sorvel_close(void) {
    release_controllers();
    if (debug != 0) {
        return 1;
    }
    for (const size_t b : kCloseOrder) {
        volatile uint32_t** pointer = kBlocks[b].pointer;
        if (block_mapped[b]) {
            void* mem = const_cast<uint32_t*>(*pointer);
            unmapmem(&mem, kBlockSize);
            block_mapped[b] = false;
        }
        *pointer = unmapped();
    }
    return 1;
}

void* malloc_aligned(size_t size) {
    void* mem = nullptr;
    errno = posix_memalign(&mem, kBlockSize, size);
    return errno == 0 ? mem : nullptr;
}

}  // extern "C"

// ============================================================================================
// Access core: claiming SPI0 and BSC1 beside the kernel and other sorvel processes
// ============================================================================================

namespace {

// A controller that a kernel driver owns must not be touched: the FIFO clear of a transfer
// aborts the kernel's transfer in flight, and the status writes clear flags its interrupt handler
// depends on. Raspberry Pi OS binds its SPI0 driver with dtparam=spi=on and its BSC1 driver with
// dtparam=i2c_arm=on in config.txt; the platform device then names its driver in its uevent file,
// and the driver's user-space nodes appear (/dev/spidev0.0 and 0.1, /dev/i2c-1).
//
// Two sorvel processes on one controller would interleave their accesses: each begin takes an
// advisory lock, flock() on a file in /run (root's, a tmpfs that a reboot empties), held until
// the end call, sorvel_close() or the process's end. The holder writes its process id into the
// file and truncates it when it lets go; a file that still holds an id when the lock is taken was
// left by a process that ended without letting go, perhaps killed in the middle of a transfer.
struct Controller {
    const char* caller;    // the begin function, for the messages
    const char* name;      // as the messages name it
    uint32_t base;         // physical base: the platform device is "<base in hex>.<kind>"
    const char* kind;      // the device tree node's name
    const char* dtparam;   // the config.txt line that frees it
    const char* nodes[2];  // the device nodes its kernel driver creates (nullptr: none)
    const char* lock_path;
};

const Controller kSpi0Claim = {
    .caller = "sorvel_spi_begin",
    .name = "SPI0",
    .base = SORVEL_SPI0_BASE,
    .kind = "spi",
    .dtparam = "dtparam=spi=off",
    .nodes = {"/dev/spidev0.0", "/dev/spidev0.1"},
    .lock_path = SORVEL_SPI0_LOCK_PATH,
};
const Controller kBsc1Claim = {
    .caller = "sorvel_i2c_begin",
    .name = "BSC1",
    .base = SORVEL_BSC1_BASE,
    .kind = "i2c",
    .dtparam = "dtparam=i2c_arm=off",
    .nodes = {"/dev/i2c-1", nullptr},
    .lock_path = SORVEL_BSC1_LOCK_PATH,
};

struct ClaimState {
    int lock_fd = -1;        // the lock's descriptor while this process holds it
    bool refused = false;    // the last begin refused the controller: no access until a begin succeeds
    bool unsettled = false;  // the controller may have been left in the middle of a transfer
};

ClaimState spi0_claim;
ClaimState bsc1_claim;

constexpr size_t kUeventBytes = 1024;
constexpr size_t kNameBytes = 64;
constexpr char kDriverKey[] = "DRIVER=";

// Reads the whole of a small file into buf (NUL-terminated); false if it cannot be opened.
bool read_small_file(const char* path, char* buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t got = 0;
    while (got + 1 < size) {
        const ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    close(fd);
    return true;
}

// The name of the kernel driver bound to the controller's platform device, from the device's
// uevent file (its DRIVER line); false when the device is absent (its dtparam off) or unbound.
bool bound_driver(const char* device, char* driver, size_t size) {
    char path[128];
    snprintf(path, sizeof path, "/sys/bus/platform/devices/%s/uevent", device);
    char uevent[kUeventBytes];
    if (!read_small_file(path, uevent, sizeof uevent)) {
        return false;
    }
    for (const char* line = uevent; *line != '\0';) {
        const char* end = strchr(line, '\n');
        const size_t len = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        const size_t key = sizeof kDriverKey - 1;
        if (len > key && strncmp(line, kDriverKey, key) == 0) {
            const size_t name = len - key < size - 1 ? len - key : size - 1;
            memcpy(driver, line + key, name);
            driver[name] = '\0';
            return true;
        }
        line += len + (end != nullptr ? 1 : 0);
    }
    return false;
}

// The first of the controller's device nodes that exists, or nullptr. An O_PATH open asks the
// file system only: the driver's open is not called.
const char* present_node(const Controller& c) {
    for (const char* node : c.nodes) {
        if (node == nullptr) {
            continue;
        }
        const int fd = open(node, O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return node;
        }
    }
    return nullptr;
}

// True when a kernel driver owns the controller; then prints the one line that says which and
// how to free it.
bool kernel_owns(const Controller& c) {
    char device[kNameBytes];
    // The device is named by the controller's address on this board.
    const uint32_t base = c.base - SORVEL_PERI_BASE + board.peri_base;
    snprintf(device, sizeof device, "%x.%s", static_cast<unsigned>(base), c.kind);
    char driver[kNameBytes];
    if (bound_driver(device, driver, sizeof driver)) {
        fprintf(stderr,
                "%s: %s belongs to the kernel's driver %s (device %s): put %s in config.txt and reboot, or "
                "free it now with: echo %s > /sys/bus/platform/drivers/%s/unbind\n",
                c.caller, c.name, driver, device, c.dtparam, device, driver);
        return true;
    }
    if (const char* node = present_node(c); node != nullptr) {
        fprintf(stderr, "%s: %s belongs to a kernel driver (%s exists): put %s in config.txt and reboot\n",
                c.caller, c.name, node, c.dtparam);
        return true;
    }
    return false;
}

// Takes the controller's lock for this process. False when another process holds it (one line
// says so). When the lock file cannot be used at all (no writable /run), the begin goes on
// without the lock after one line: the controller is then guarded against the kernel only.
bool take_lock(const Controller& c, ClaimState& s) {
    if (s.lock_fd >= 0) {
        return true;  // held since an earlier begin
    }
    const int fd = open(c.lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        char mark[kNameBytes] = {};
        s.unsettled = pread(fd, mark, sizeof mark - 1, 0) > 0;
        char pid[kNameBytes];
        const int len = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
        if (ftruncate(fd, 0) == 0 && pwrite(fd, pid, static_cast<size_t>(len), 0) != len) {
            // No half-written mark. A cast to void does not quiet the C library's warn_unused_result
            // (Debian's -D_FORTIFY_SOURCE=2 declares ftruncate so): the result is kept and dropped.
            const int dropped = ftruncate(fd, 0);
            (void)dropped;
        }
        s.lock_fd = fd;
        return true;
    }
    const int err = errno;
    if (fd >= 0 && err == EWOULDBLOCK) {
        char holder[kNameBytes] = {};
        const ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
        const long pid = n > 0 ? strtol(holder, nullptr, 10) : 0;
        close(fd);
        if (pid > 0) {
            fprintf(stderr, "%s: %s is in use by another sorvel process (pid %ld, lock %s)\n", c.caller,
                    c.name, pid, c.lock_path);
        } else {
            fprintf(stderr, "%s: %s is in use by another sorvel process (lock %s)\n", c.caller, c.name,
                    c.lock_path);
        }
        return false;
    }
    if (fd >= 0) {
        close(fd);
    }
    fprintf(stderr, "%s: cannot lock %s: %s; going on without a guard against a second sorvel process\n",
            c.caller, c.lock_path, strerror(err));
    s.unsettled = true;  // nothing says how the last user left the controller
    return true;
}

// The begin functions' claim: true when the controller is this process's to use. Debug mode
// claims nothing (it touches no controller) and always succeeds.
bool claim(const Controller& c, ClaimState& s) {
    if (debug != 0) {
        s.refused = false;
        return true;
    }
    s.refused = kernel_owns(c) || !take_lock(c, s);
    return !s.refused;
}

void release(ClaimState& s) {
    if (s.lock_fd >= 0) {
        const int dropped = ftruncate(s.lock_fd, 0);  // let go cleanly: no mark for the next holder
        (void)dropped;
        close(s.lock_fd);  // and the lock with it
        s.lock_fd = -1;
    }
    s.refused = false;
}

void release_controllers() {
    release(spi0_claim);
    release(bsc1_claim);
}

}  // namespace

// ============================================================================================
// GPIO pin control
// ============================================================================================

namespace {

// Register map (word offsets from sorvel_gpio).
constexpr uint32_t GPFSEL0 = 0;     // function select, ten pins per register, 3 bits each
constexpr uint32_t GPSET0 = 7;      // output set: writing 1 drives the pin high, 0 has no effect
constexpr uint32_t GPCLR0 = 10;     // output clear: writing 1 drives the pin low, 0 has no effect
constexpr uint32_t GPLEV0 = 13;     // pin level
constexpr uint32_t GPEDS0 = 16;     // event detect status: writing 1 clears the flag
constexpr uint32_t GPREN0 = 19;     // rising-edge detect enable
constexpr uint32_t GPFEN0 = 22;     // falling-edge detect enable
constexpr uint32_t GPHEN0 = 25;     // high-level detect enable
constexpr uint32_t GPLEN0 = 28;     // low-level detect enable
constexpr uint32_t GPAREN0 = 31;    // asynchronous rising-edge detect enable
constexpr uint32_t GPAFEN0 = 34;    // asynchronous falling-edge detect enable
constexpr uint32_t GPPUD = 37;      // pull-up/down mode, applied through GPPUDCLKn
constexpr uint32_t GPPUDCLK0 = 38;  // pull clock: the mode in GPPUD is applied to the pins written 1

constexpr uint32_t kPinsPerFsel = 10;
constexpr uint32_t kFselBits = 3;
constexpr uint32_t kBankShift = 5;  // 32 pins per bank
constexpr uint32_t kBitMask = 31;

// Per-bank registers: bank b lies b words after bank 0. The pin is widened first, so that the
// bank and bit come out of one shift and one mask.
inline volatile uint32_t* bank_reg(uint32_t reg0, uint8_t pin) {
    return sorvel_gpio + reg0 + (static_cast<uint32_t>(pin) >> kBankShift);
}

inline uint32_t pin_shift(uint8_t pin) { return static_cast<uint32_t>(pin) & kBitMask; }
inline uint32_t pin_bit(uint8_t pin) { return 1U << pin_shift(pin); }

inline void gpio_set(uint8_t pin) { peri_write(bank_reg(GPSET0, pin), pin_bit(pin)); }
inline void gpio_clr(uint8_t pin) { peri_write(bank_reg(GPCLR0, pin), pin_bit(pin)); }
inline void gpio_set_multi(uint32_t mask) { peri_write(sorvel_gpio + GPSET0, mask); }
inline void gpio_clr_multi(uint32_t mask) { peri_write(sorvel_gpio + GPCLR0, mask); }

// peri_read's two paths written out, so that the debug path returns its 0 at once: shifted after a
// shared call, the pin's shift would live across the trace call and every read would build a frame.
inline uint8_t pin_flag(uint32_t reg0, uint8_t pin) {
    volatile uint32_t* paddr = bank_reg(reg0, pin);
    if (debug != 0) [[unlikely]] {
        trace_read(paddr);
        return 0;
    }
    return static_cast<uint8_t>((load_twice(paddr) >> pin_shift(pin)) & 1U);
}

// The pins that a kernel event request of this process holds (see sorvel_events_open()): the
// kernel's driver owns their detect-enable bits and event flags.
uint64_t kernel_held_pins = 0;

[[gnu::cold, gnu::noinline]] bool detection_refused(uint8_t pin) {
    if (pin >= 64 || (kernel_held_pins & (1ULL << pin)) == 0) {
        return false;
    }
    fprintf(stderr,
            "sorvel_gpio: event detection on GPIO %u refused: the kernel holds the line for this "
            "process's sorvel_events_open()\n",
            static_cast<unsigned>(pin));
    return true;
}

// Enables (on) or disables one pin's detection in one detect-enable register.
inline void detect_enable(uint32_t reg0, uint8_t pin, bool on) {
    if (on && kernel_held_pins != 0 && detection_refused(pin)) {
        return;
    }
    const uint32_t bit = pin_bit(pin);
    peri_set_bits(bank_reg(reg0, pin), on ? bit : 0, bit);
}

}  // namespace

extern "C" {

void sorvel_gpio_fsel(uint8_t pin, uint8_t mode) {
    const uint32_t p = pin;
    volatile uint32_t* paddr = sorvel_gpio + GPFSEL0 + p / kPinsPerFsel;
    const uint32_t shift = (p % kPinsPerFsel) * kFselBits;
    const uint32_t mask = static_cast<uint32_t>(SORVEL_GPIO_FSEL_MASK) << shift;
    const uint32_t value = static_cast<uint32_t>(mode) << shift;
    peri_set_bits(paddr, value, mask);
}

uint8_t sorvel_gpio_count(void) { return board.gpio_count; }

void sorvel_gpio_set(uint8_t pin) { gpio_set(pin); }

void sorvel_gpio_clr(uint8_t pin) { gpio_clr(pin); }

void sorvel_gpio_set_multi(uint32_t mask) { gpio_set_multi(mask); }

void sorvel_gpio_clr_multi(uint32_t mask) { gpio_clr_multi(mask); }

uint8_t sorvel_gpio_lev(uint8_t pin) { return pin_flag(GPLEV0, pin); }

uint8_t sorvel_gpio_eds(uint8_t pin) { return pin_flag(GPEDS0, pin); }

void sorvel_gpio_set_eds(uint8_t pin) { peri_write(bank_reg(GPEDS0, pin), pin_bit(pin)); }

// The register is chosen first, so that one flag test and one pair of stores serve both levels.
void sorvel_gpio_write(uint8_t pin, uint8_t on) {
    peri_write(bank_reg(on != 0 ? GPSET0 : GPCLR0, pin), pin_bit(pin));
}

void sorvel_gpio_write_multi(uint32_t mask, uint8_t on) {
    peri_write(sorvel_gpio + (on != 0 ? GPSET0 : GPCLR0), mask);
}

void sorvel_gpio_write_mask(uint32_t value, uint32_t mask) {
    gpio_set_multi(value & mask);
    gpio_clr_multi(mask & ~value);
}

void sorvel_gpio_ren(uint8_t pin) { detect_enable(GPREN0, pin, true); }
void sorvel_gpio_clr_ren(uint8_t pin) { detect_enable(GPREN0, pin, false); }
void sorvel_gpio_fen(uint8_t pin) { detect_enable(GPFEN0, pin, true); }
void sorvel_gpio_clr_fen(uint8_t pin) { detect_enable(GPFEN0, pin, false); }
void sorvel_gpio_hen(uint8_t pin) { detect_enable(GPHEN0, pin, true); }
void sorvel_gpio_clr_hen(uint8_t pin) { detect_enable(GPHEN0, pin, false); }
void sorvel_gpio_len(uint8_t pin) { detect_enable(GPLEN0, pin, true); }
void sorvel_gpio_clr_len(uint8_t pin) { detect_enable(GPLEN0, pin, false); }
void sorvel_gpio_aren(uint8_t pin) { detect_enable(GPAREN0, pin, true); }
void sorvel_gpio_clr_aren(uint8_t pin) { detect_enable(GPAREN0, pin, false); }
void sorvel_gpio_afen(uint8_t pin) { detect_enable(GPAFEN0, pin, true); }
void sorvel_gpio_clr_afen(uint8_t pin) { detect_enable(GPAFEN0, pin, false); }

uint8_t sorvel_gpio_get_fsel(uint8_t pin) {
    const uint32_t p = pin;
    const uint32_t shift = (p % kPinsPerFsel) * kFselBits;
    const uint32_t fsel = peri_read(sorvel_gpio + GPFSEL0 + p / kPinsPerFsel);
    return static_cast<uint8_t>((fsel >> shift) & SORVEL_GPIO_FSEL_MASK);
}

uint32_t sorvel_gpio_lev_bank(uint8_t bank) { return peri_read(sorvel_gpio + GPLEV0 + (bank & 1U)); }

}  // extern "C"

// ============================================================================================
// Edge events from the kernel
// ============================================================================================

struct sorvel_events {
    int fd;                                // the line request's descriptor
    unsigned count;                        // pins requested
    uint8_t pins[SORVEL_EVENTS_MAX_PINS];  // in request order: line offset i is pins[i]
    uint64_t held;                         // the pins as a mask, for the detection check
    uint32_t last_seqno;                   // the last request-wide sequence number read; 0: none
    uint64_t lost;                         // events dropped so far
    char chip[32];                         // the chip's path
};

namespace {

constexpr unsigned kChipsProbed = 32;
constexpr unsigned kReadBatch = 16;
constexpr const char kChipLabelPrefix[] = "pinctrl-";

// Every open path prints nothing: the reason goes to the caller's buffer (cut as snprintf cuts).
[[gnu::format(printf, 3, 4)]] void say(char* reason, size_t size, const char* fmt, ...) {
    if (reason == nullptr || size == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, size, fmt, ap);
    va_end(ap);
}

inline bool is_soc_chip(const gpiochip_info& info) {
    return strncmp(info.label, kChipLabelPrefix, sizeof kChipLabelPrefix - 1) == 0 &&
           (info.lines == kFirstGenGpios || info.lines == kPi4Gpios);
}

// Opens the chip of the SoC's GPIOs: its descriptor, or -1 with errno and the reason set.
int open_soc_chip(char* path, size_t path_size, uint32_t& lines, char* reason, size_t reason_size) {
    int open_errno = 0;
    char refused[32] = "";
    for (unsigned n = 0; n < kChipsProbed; ++n) {
        char candidate[32];
        snprintf(candidate, sizeof candidate, "/dev/gpiochip%u", n);
        const int fd = open(candidate, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT && open_errno == 0) {
                open_errno = errno;  // a chip is there, but not ours to open: said if no other is
                snprintf(refused, sizeof refused, "%s", candidate);
            }
            continue;
        }
        gpiochip_info info{};
        if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 && is_soc_chip(info)) {
            snprintf(path, path_size, "%s", candidate);
            lines = info.lines;
            return fd;
        }
        close(fd);
    }
    if (open_errno != 0) {
        say(reason, reason_size, "cannot open %s: %s (the gpio group's members may)", refused,
            strerror(open_errno));
        errno = open_errno;
        return -1;
    }
    say(reason, reason_size,
        "no GPIO character device of the SoC's GPIOs (no /dev/gpiochipN labelled %s* with 54 or 58 lines)",
        kChipLabelPrefix);
    errno = ENOENT;
    return -1;
}

// The line's info through uAPI v2: 0, or the ioctl's error.
int line_info(int chip, uint32_t offset, gpio_v2_line_info& info) {
    memset(&info, 0, sizeof info);
    info.offset = offset;
    return ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0 ? 0 : errno;
}

inline bool no_uapi_v2(int err) { return err == EINVAL || err == ENOTTY; }

// Says that `pin` is held, by whom; EBUSY.
void say_busy(char* reason, size_t size, uint8_t pin, const gpio_v2_line_info& info) {
    if (info.consumer[0] != '\0') {
        say(reason, size, "GPIO %u is in use by \"%.*s\"", static_cast<unsigned>(pin),
            static_cast<int>(sizeof info.consumer), info.consumer);
    } else {
        say(reason, size, "GPIO %u is in use (by a kernel driver that gives no name)",
            static_cast<unsigned>(pin));
    }
    errno = EBUSY;
}

uint64_t request_flags(const sorvel_events_config& c) {
    uint64_t flags = GPIO_V2_LINE_FLAG_INPUT;
    if ((c.edges & SORVEL_EDGE_RISING) != 0) {
        flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    }
    if ((c.edges & SORVEL_EDGE_FALLING) != 0) {
        flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    }
    switch (c.bias) {
        case SORVEL_BIAS_DISABLED:
            flags |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
            break;
        case SORVEL_BIAS_PULL_UP:
            flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
            break;
        case SORVEL_BIAS_PULL_DOWN:
            flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
            break;
        default:
            break;
    }
    if (c.clock == SORVEL_EVENT_CLOCK_REALTIME) {
        flags |= GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;
    }
    return flags;
}

// The checks that need no kernel: false with EINVAL and the reason.
bool valid_request(const uint8_t* pins, unsigned count, const sorvel_events_config* c, char* reason,
                   size_t size) {
    errno = EINVAL;
    if (pins == nullptr || count == 0 || count > SORVEL_EVENTS_MAX_PINS) {
        say(reason, size, "give 1 to %d pins (got %u)", SORVEL_EVENTS_MAX_PINS, pins == nullptr ? 0 : count);
        return false;
    }
    if (c == nullptr || c->edges < SORVEL_EDGE_RISING || c->edges > SORVEL_EDGE_BOTH) {
        say(reason, size, "edges must be rising (1), falling (2) or both (3)");
        return false;
    }
    if (c->bias > SORVEL_BIAS_PULL_DOWN || c->clock > SORVEL_EVENT_CLOCK_REALTIME) {
        say(reason, size, "bias must be 0-3 and clock 0-1 (got %u and %u)", static_cast<unsigned>(c->bias),
            static_cast<unsigned>(c->clock));
        return false;
    }
    uint64_t seen = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (pins[i] >= kPi4Gpios) {
            say(reason, size, "GPIO %u: the SoC has GPIO 0-%u", static_cast<unsigned>(pins[i]),
                static_cast<unsigned>(kPi4Gpios - 1));
            return false;
        }
        if ((seen & (1ULL << pins[i])) != 0) {
            say(reason, size, "GPIO %u is given twice", static_cast<unsigned>(pins[i]));
            return false;
        }
        seen |= 1ULL << pins[i];
    }
    return true;
}

}  // namespace

extern "C" {

sorvel_events* sorvel_events_open(const uint8_t* pins, unsigned count, const sorvel_events_config* config,
                                  char* reason, size_t reason_size) {
    say(reason, reason_size, "%s", "");
    if (!valid_request(pins, count, config, reason, reason_size)) {
        return nullptr;
    }
    char path[32];
    uint32_t lines = 0;
    const int chip = open_soc_chip(path, sizeof path, lines, reason, reason_size);
    if (chip < 0) {
        return nullptr;
    }
    int err = 0;
    for (unsigned i = 0; i < count && err == 0; ++i) {
        if (pins[i] >= lines) {
            say(reason, reason_size, "GPIO %u: %s has lines 0-%u", static_cast<unsigned>(pins[i]), path,
                static_cast<unsigned>(lines - 1));
            err = EINVAL;
            break;
        }
        gpio_v2_line_info info;
        const int e = line_info(chip, pins[i], info);
        if (e != 0) {
            if (no_uapi_v2(e)) {
                say(reason, reason_size,
                    "%s does not answer the GPIO uAPI v2 (the kernel is older than Linux 5.10)", path);
                err = EOPNOTSUPP;
            } else {
                say(reason, reason_size, "line info of GPIO %u on %s: %s", static_cast<unsigned>(pins[i]),
                    path, strerror(e));
                err = e;
            }
        } else if ((info.flags & GPIO_V2_LINE_FLAG_USED) != 0) {
            say_busy(reason, reason_size, pins[i], info);
            err = EBUSY;
        }
    }

    gpio_v2_line_request req{};
    if (err == 0) {
        for (unsigned i = 0; i < count; ++i) {
            req.offsets[i] = pins[i];
        }
        req.num_lines = count;
        req.event_buffer_size = 0;  // the kernel's default: 16 events a line
        snprintf(req.consumer, sizeof req.consumer, "%s",
                 config->consumer != nullptr ? config->consumer : "sorvel");
        req.config.flags = request_flags(*config);
        if (config->debounce_us != 0) {
            req.config.num_attrs = 1;
            req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
            req.config.attrs[0].attr.debounce_period_us = config->debounce_us;
            req.config.attrs[0].mask = count == 64 ? ~0ULL : (1ULL << count) - 1;
        }
        if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) != 0) {
            err = errno;
            if (err == EBUSY) {
                // Taken since the line info: ask again who holds it.
                for (unsigned i = 0; i < count; ++i) {
                    gpio_v2_line_info info;
                    if (line_info(chip, pins[i], info) == 0 && (info.flags & GPIO_V2_LINE_FLAG_USED) != 0) {
                        say_busy(reason, reason_size, pins[i], info);
                        break;
                    }
                }
            } else if (err == ENOTTY) {
                say(reason, reason_size, "%s does not answer the GPIO uAPI v2 line request", path);
                err = EOPNOTSUPP;
            } else {
                say(reason, reason_size, "the kernel refused the line request on %s: %s", path,
                    strerror(err));
            }
        }
    }
    close(chip);  // the request's descriptor lives on without the chip's
    if (err != 0) {
        errno = err;
        return nullptr;
    }

    auto* ev = static_cast<sorvel_events*>(calloc(1, sizeof(sorvel_events)));
    if (ev == nullptr) {
        close(req.fd);
        say(reason, reason_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    ev->fd = req.fd;
    ev->count = count;
    for (unsigned i = 0; i < count; ++i) {
        ev->pins[i] = pins[i];
        ev->held |= 1ULL << pins[i];
    }
    snprintf(ev->chip, sizeof ev->chip, "%s", path);
    kernel_held_pins |= ev->held;
    return ev;
}

int sorvel_events_fd(const sorvel_events* ev) { return ev != nullptr ? ev->fd : -1; }

const char* sorvel_events_chip(const sorvel_events* ev) { return ev != nullptr ? ev->chip : ""; }

int sorvel_events_read(sorvel_events* ev, sorvel_event* out, unsigned max, int timeout_ms) {
    if (ev == nullptr || out == nullptr || max == 0) {
        errno = EINVAL;
        return -1;
    }
    pollfd p{ev->fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (ready <= 0) {
        return ready;  // 0: the timeout passed; -1: errno from poll (EINTR)
    }
    gpio_v2_line_event raw[kReadBatch];
    const unsigned want = max < kReadBatch ? max : kReadBatch;
    const ssize_t got = read(ev->fd, raw, want * sizeof raw[0]);
    if (got < 0) {
        return -1;
    }
    const auto n = static_cast<unsigned>(static_cast<size_t>(got) / sizeof raw[0]);
    for (unsigned i = 0; i < n; ++i) {
        const gpio_v2_line_event& r = raw[i];
        sorvel_event& e = out[i];
        e.pin = r.offset < 64 ? static_cast<uint8_t>(r.offset) : 0xFF;
        e.edge = r.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? SORVEL_EDGE_RISING : SORVEL_EDGE_FALLING;
        e.timestamp_ns = r.timestamp_ns;
        e.seqno = r.seqno;
        e.line_seqno = r.line_seqno;
        // Sequence numbers count every edge the kernel saw, from 1; a full queue drops the oldest.
        e.lost = r.seqno > ev->last_seqno + 1 ? r.seqno - ev->last_seqno - 1 : 0;
        ev->last_seqno = r.seqno;
        ev->lost += e.lost;
    }
    return static_cast<int>(n);
}

uint64_t sorvel_events_lost(const sorvel_events* ev) { return ev != nullptr ? ev->lost : 0; }

void sorvel_events_close(sorvel_events* ev) {
    if (ev == nullptr) {
        return;
    }
    kernel_held_pins &= ~ev->held;
    close(ev->fd);
    free(ev);
}

int sorvel_gpio_line_info(uint8_t pin, char* consumer, size_t size) {
    char path[32];
    uint32_t lines = 0;
    const int chip = open_soc_chip(path, sizeof path, lines, nullptr, 0);
    if (chip < 0) {
        return -1;
    }
    int result = -1;
    gpio_v2_line_info info;
    if (pin >= lines) {
        errno = EINVAL;
    } else if (const int e = line_info(chip, pin, info); e != 0) {
        errno = no_uapi_v2(e) ? EOPNOTSUPP : e;
    } else {
        result = (info.flags & GPIO_V2_LINE_FLAG_USED) != 0 ? 1 : 0;
        if (consumer != nullptr && size != 0) {
            snprintf(consumer, size, "%.*s", static_cast<int>(sizeof info.consumer), info.consumer);
        }
    }
    close(chip);
    return result;
}

}  // extern "C"

// ============================================================================================
// Pull control and pad control
// ============================================================================================

namespace {

// Pads register map (word offsets from sorvel_pads): the three GPIO pad groups are consecutive
// words. The words around them are other interfaces' pads and the power manager's registers,
// which take the same write-enable code: no group number may reach them.
constexpr uint32_t PADS_GPIO_0_27 = 11;  // byte 0x2C; group g at word 11 + g
constexpr uint32_t kPadGroups = 3;
constexpr uint32_t kPassword = 0x5A000000;  // write-enable code in bits 31-24, pads and clock manager

inline volatile uint32_t* pad_reg(uint8_t group) { return sorvel_pads + PADS_GPIO_0_27 + group; }

// The Pi 4's pull registers (word offsets from sorvel_gpio): 16 pins a register, 2 bits a pin, in
// the hardware's own encoding.
constexpr uint32_t GPIO_PUP_PDN_CNTRL0 = 57;  // byte 0xE4
constexpr uint32_t kPi4PinsPerPullReg = 16;
constexpr uint32_t kPi4PullMask = 3;
// sorvel_pud_mode (off 0, down 1, up 2) to the field (none 00, up 01, down 10); 3 stays 3.
constexpr uint8_t kPi4PullField[4] = {0, 2, 1, 3};
// ...and back: none, up, down, reserved.
constexpr uint8_t kPi4PullMode[4] = {SORVEL_GPIO_PUD_OFF, SORVEL_GPIO_PUD_UP, SORVEL_GPIO_PUD_DOWN,
                                     SORVEL_GPIO_PUD_UNKNOWN};

inline volatile uint32_t* pi4_pull_reg(uint8_t pin) {
    return sorvel_gpio + GPIO_PUP_PDN_CNTRL0 + static_cast<uint32_t>(pin) / kPi4PinsPerPullReg;
}
inline uint32_t pi4_pull_shift(uint8_t pin) { return (static_cast<uint32_t>(pin) % kPi4PinsPerPullReg) * 2; }

void pi4_set_pull(uint8_t pin, uint8_t pud) {
    if (pin >= kPi4Gpios) {
        return;
    }
    const uint32_t shift = pi4_pull_shift(pin);
    peri_set_bits(pi4_pull_reg(pin), static_cast<uint32_t>(kPi4PullField[pud & kPi4PullMask]) << shift,
                  kPi4PullMask << shift);
}

}  // namespace

extern "C" {

void sorvel_gpio_pud(uint8_t pud) {
    if (pi4_pulls) {
        pi4_pud_pending = pud;  // no GPPUD on the Pi 4: applied by the pull clock that follows
        return;
    }
    peri_write(sorvel_gpio + GPPUD, pud);
}

void sorvel_gpio_pudclk(uint8_t pin, uint8_t on) {
    if (pi4_pulls) {
        if (on != 0) {
            pi4_set_pull(pin, pi4_pud_pending);
        }
        return;
    }
    peri_write(bank_reg(GPPUDCLK0, pin), on != 0 ? pin_bit(pin) : 0);
}

uint8_t sorvel_gpio_get_pud(uint8_t pin) {
    if (!pi4_pulls || pin >= board.gpio_count) {
        return SORVEL_GPIO_PUD_UNKNOWN;  // the GPPUD/GPPUDCLK pair cannot be read back
    }
    return kPi4PullMode[(peri_read(pi4_pull_reg(pin)) >> pi4_pull_shift(pin)) & kPi4PullMask];
}

void sorvel_gpio_set_pud(uint8_t pin, uint8_t pud) {
    if (pi4_pulls) {
        pi4_set_pull(pin, pud);
        return;
    }
    // The hardware latches the mode held in GPPUD into the pins clocked through GPPUDCLK; both
    // need 150 core cycles to settle, which the 10 us waits cover with room to spare.
    sorvel_gpio_pud(pud);
    sorvel_delayMicroseconds(10);
    sorvel_gpio_pudclk(pin, 1);
    sorvel_delayMicroseconds(10);
    sorvel_gpio_pud(SORVEL_GPIO_PUD_OFF);
    sorvel_gpio_pudclk(pin, 0);
}

uint32_t sorvel_gpio_pad(uint8_t group) {
    if (group >= kPadGroups || sorvel_pads == unmapped()) {
        return 0;
    }
    return peri_read(pad_reg(group));
}

void sorvel_gpio_set_pad(uint8_t group, uint32_t control) {
    if (group >= kPadGroups || sorvel_pads == unmapped()) {
        return;
    }
    peri_write(pad_reg(group), control | kPassword);
}

}  // extern "C"

// ============================================================================================
// Timing
// ============================================================================================

namespace {

// System timer register map (word offsets from sorvel_st).
constexpr uint32_t ST_CLO = 1;  // counter bits 31-0
constexpr uint32_t ST_CHI = 2;  // counter bits 63-32

constexpr uint64_t kLowWordSpan = 1ULL << 32;  // microseconds per wrap of the low word
constexpr uint64_t kSleepAbove = 450;          // delays above this sleep first...
constexpr uint64_t kBusyWaitTail = 200;        // ...and busy-wait the last 200 us
constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr long kNanosPerMicro = 1000;

// Without the system timer (a GPIO-only init, or none) the timer calls count the host's monotonic
// clock in microseconds instead: the same kind of free-running microsecond counter.
[[gnu::noinline]] uint64_t host_micros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kMicrosPerSecond +
           static_cast<uint64_t>(now.tv_nsec) / static_cast<uint64_t>(kNanosPerMicro);
}

// Without the system timer a delay sleeps the whole time (restarted after a signal): the host's
// clock is not counted, so a delay is as long as the sleep, however the clock runs.
[[gnu::noinline]] void host_sleep_us(uint64_t micros) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(micros / kMicrosPerSecond);
    t.tv_nsec = static_cast<long>(micros % kMicrosPerSecond) * kNanosPerMicro;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

inline uint64_t st_read() {
    if (sorvel_st == unmapped()) [[unlikely]] {
        return host_micros();
    }
    const uint64_t high = peri_read(sorvel_st + ST_CHI);
    const uint64_t low = peri_read(sorvel_st + ST_CLO);
    return (high << 32) + low;
}

inline void delay_us(uint64_t micros) {
    if (sorvel_st == unmapped()) [[unlikely]] {
        host_sleep_us(micros);
        return;
    }
    uint64_t start = st_read();
    uint64_t slept = 0;
    if (micros > kSleepAbove) {
        // Whole seconds and the rest, in 64 bits: below 1000200 us that is tv_sec 0 and the
        // nanoseconds of micros - 200, as it has always been.
        slept = micros - kBusyWaitTail;
        timespec t1{};
        t1.tv_sec = static_cast<time_t>(slept / kMicrosPerSecond);
        t1.tv_nsec = static_cast<long>(slept % kMicrosPerSecond) * kNanosPerMicro;
        nanosleep(&t1, nullptr);
    }
    uint64_t now = st_read();
    if (debug != 0) {
        return;  // the counter reads 0: the first poll stands for the whole wait
    }
    // A low word that wrapped between the two reads of `start` leaves it 2^32 us too small, and
    // the delay would end at once. The counter cannot really have moved 2^32 us beyond what the
    // sleep took.
    if (now >= start && now - start >= kLowWordSpan && now - start - kLowWordSpan >= slept) {
        start += kLowWordSpan;
    }
    const uint64_t compare = start + micros;
    while (now < compare) {
        now = st_read();
    }
}

}  // namespace

extern "C" {

void sorvel_delay(unsigned int millis) {
    timespec sleeper{};
    sleeper.tv_sec = static_cast<time_t>(millis / 1000);
    sleeper.tv_nsec = static_cast<long>(millis % 1000) * 1000000L;
    nanosleep(&sleeper, nullptr);
}

uint64_t sorvel_st_read(void) { return st_read(); }

void sorvel_st_delay(uint64_t offset_micros, uint64_t micros) {
    const uint64_t compare = offset_micros + micros;
    uint64_t now = st_read();
    if (sorvel_st == unmapped()) {
        if (now < compare) {
            host_sleep_us(compare - now);  // the host's clock: sleep until the target
        }
        return;
    }
    if (debug != 0) {
        return;  // the counter reads 0: the first poll stands for the whole wait
    }
    while (now < compare) {
        now = st_read();
    }
}

void sorvel_delayMicroseconds(uint64_t micros) { delay_us(micros); }

}  // extern "C"

// ============================================================================================
// SPI0
// ============================================================================================

namespace {

// Register map (word offsets from sorvel_spi0).
constexpr uint32_t SPI_CS = 0;    // control and status
constexpr uint32_t SPI_FIFO = 1;  // TX and RX FIFOs
constexpr uint32_t SPI_CLK = 2;   // clock divider

// Bitfields in CS
constexpr uint32_t SPI_CS_CS = 0x00000003;     // chip select
constexpr uint32_t SPI_CS_MODE = 0x0000000C;   // CPOL (bit 3) and CPHA (bit 2)
constexpr uint32_t SPI_CS_CLEAR = 0x00000030;  // clear TX and RX FIFOs
constexpr uint32_t SPI_CS_TA = 0x00000080;     // transfer active
constexpr uint32_t SPI_CS_DONE = 0x00010000;   // transfer done
constexpr uint32_t SPI_CS_RXD = 0x00020000;    // RX FIFO holds data
constexpr uint32_t SPI_CS_TXD = 0x00040000;    // TX FIFO can accept data
constexpr uint8_t SPI_CS_CSPOL0_SHIFT = 21;    // CSPOL0..2: chip-select polarity, bits 21-23
constexpr uint32_t SPI_CS_MODE_SHIFT = 2;

const uint8_t kSpiPins[] = {7, 8, 9, 10, 11};  // CE1, CE0, MISO, MOSI, SCLK
constexpr uint64_t kSpiMaxDivider = 65536;     // CDIV 0

inline void spi_start(volatile uint32_t* cs) {
    peri_set_bits(cs, SPI_CS_CLEAR, SPI_CS_CLEAR);
    peri_set_bits(cs, SPI_CS_TA, SPI_CS_TA);
}

inline void spi_wait_tx_space(volatile uint32_t* cs) {
    while ((awaited(peri_read(cs), SPI_CS_TXD) & SPI_CS_TXD) == 0) {
    }
}

// Reads and drops received bytes until the RX FIFO reads empty (at once in debug mode).
inline void spi_drain(volatile uint32_t* cs, volatile uint32_t* fifo) {
    while ((peri_read(cs) & SPI_CS_RXD) != 0) {
        (void)peri_read_nb(fifo);
    }
}

inline void spi_finish(volatile uint32_t* cs) { peri_set_bits(cs, 0, SPI_CS_TA); }

// After a refused sorvel_spi_begin() SPI0 is not this process's, and without its block (a GPIO-only
// init, or none) there is nothing to access: every SPI call returns at once.
inline bool spi_refused() { return spi0_claim.refused || sorvel_spi0 == unmapped(); }

// The begin functions' answer to a block that is not mapped: one line, no access.
bool block_missing(const volatile uint32_t* block, const char* caller, const char* name) {
    if (block != unmapped()) {
        return false;
    }
    fprintf(stderr,
            "%s: the %s block is not mapped: call sorvel_init() (sorvel_init_gpio() maps GPIO only)\n",
            caller, name);
    return true;
}

}  // namespace

extern "C" {

int sorvel_spi_begin(void) {
    if (block_missing(sorvel_spi0, "sorvel_spi_begin", "SPI0") || !claim(kSpi0Claim, spi0_claim)) {
        return 0;  // the kernel's or another process's: not one access
    }
    for (const uint8_t pin : kSpiPins) {
        sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_ALT0);
    }
    volatile uint32_t* cs = sorvel_spi0 + SPI_CS;
    peri_write(cs, 0);
    peri_write_nb(cs, SPI_CS_CLEAR);
    return 1;
}

void sorvel_spi_end(void) {
    if (spi_refused()) {
        return;  // the pins are the kernel's driver's
    }
    for (const uint8_t pin : kSpiPins) {
        sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_INPT);
    }
    release(spi0_claim);
}

void sorvel_spi_setBitOrder(uint8_t order) { (void)order; }

void sorvel_spi_setClockDivider(uint16_t divider) {
    if (spi_refused()) {
        return;
    }
    peri_write(sorvel_spi0 + SPI_CLK, divider);
}

uint32_t sorvel_spi_set_speed_hz(uint32_t hz) {
    if (hz == 0) {
        return 0;
    }
    const uint64_t core = board.core_clock_hz;
    uint64_t divider = (core + hz - 1) / hz;  // the smallest with core / divider <= hz...
    divider += divider & 1U;                  // ...made even
    if (divider < 2) {
        divider = 2;
    }
    if (divider > kSpiMaxDivider) {
        divider = kSpiMaxDivider;
    }
    sorvel_spi_setClockDivider(static_cast<uint16_t>(divider & 0xFFFF));  // 65536 is written as 0
    return static_cast<uint32_t>(core / divider);
}

void sorvel_spi_setDataMode(uint8_t mode) {
    if (spi_refused()) {
        return;
    }
    peri_set_bits(sorvel_spi0 + SPI_CS, static_cast<uint32_t>(mode) << SPI_CS_MODE_SHIFT, SPI_CS_MODE);
}

void sorvel_spi_chipSelect(uint8_t cs) {
    if (spi_refused()) {
        return;
    }
    peri_set_bits(sorvel_spi0 + SPI_CS, cs, SPI_CS_CS);
}

void sorvel_spi_setChipSelectPolarity(uint8_t cs, uint8_t active) {
    if (spi_refused()) {
        return;
    }
    const uint8_t shift = SPI_CS_CSPOL0_SHIFT + cs;  // wraps modulo 256, as callers have seen
    const uint32_t value = shift < 32 ? static_cast<uint32_t>(active) << shift : 0;
    const uint32_t mask = shift < 32 ? 1U << shift : 0;
    peri_set_bits(sorvel_spi0 + SPI_CS, value, mask);
}

uint8_t sorvel_spi_transfer(uint8_t value) {
    if (spi_refused()) {
        return 0;
    }
    volatile uint32_t* cs = sorvel_spi0 + SPI_CS;
    volatile uint32_t* fifo = sorvel_spi0 + SPI_FIFO;
    spi_start(cs);
    spi_wait_tx_space(cs);
    peri_write_nb(fifo, value);
    while ((awaited(peri_read_nb(cs), SPI_CS_DONE) & SPI_CS_DONE) == 0) {
    }
    // One byte was sent, so exactly one byte was received: no need to look at RXD.
    const uint32_t ret = peri_read_nb(fifo);
    spi_finish(cs);
    return static_cast<uint8_t>(ret);
}

void sorvel_spi_transfernb(const char* tbuf, char* rbuf, uint32_t len) {
    if (spi_refused()) {
        return;  // rbuf unchanged
    }
    volatile uint32_t* cs = sorvel_spi0 + SPI_CS;
    volatile uint32_t* fifo = sorvel_spi0 + SPI_FIFO;
    spi_start(cs);
    uint32_t TXCnt = 0;
    uint32_t RXCnt = 0;
    while (TXCnt < len || RXCnt < len) {
        // Fill the TX FIFO as far as it has room, then empty the RX FIFO: the RX FIFO must not
        // fill up, or the hardware stops the transfer.
        while ((awaited(peri_read(cs), SPI_CS_TXD) & SPI_CS_TXD) != 0 && TXCnt < len) {
            peri_write_nb(fifo, static_cast<uint8_t>(tbuf[TXCnt]));
            ++TXCnt;
        }
        while ((awaited(peri_read(cs), SPI_CS_RXD) & SPI_CS_RXD) != 0 && RXCnt < len) {
            rbuf[RXCnt] = static_cast<char>(peri_read_nb(fifo));
            ++RXCnt;
        }
    }
    while ((awaited(peri_read_nb(cs), SPI_CS_DONE) & SPI_CS_DONE) == 0) {
    }
    spi_finish(cs);
}

void sorvel_spi_transfern(char* buf, uint32_t len) { sorvel_spi_transfernb(buf, buf, len); }

void sorvel_spi_writenb(const char* tbuf, uint32_t len) {
    if (spi_refused()) {
        return;
    }
    volatile uint32_t* cs = sorvel_spi0 + SPI_CS;
    volatile uint32_t* fifo = sorvel_spi0 + SPI_FIFO;
    spi_start(cs);
    for (uint32_t i = 0; i < len; ++i) {
        spi_wait_tx_space(cs);
        peri_write_nb(fifo, static_cast<uint8_t>(tbuf[i]));
        spi_drain(cs, fifo);
    }
    while ((awaited(peri_read_nb(cs), SPI_CS_DONE) & SPI_CS_DONE) == 0) {
        spi_drain(cs, fifo);
    }
    spi_finish(cs);
}

}  // extern "C"

// ============================================================================================
// I2C
// ============================================================================================

namespace {

// BSC1 register map (word offsets from sorvel_bsc1).
constexpr uint32_t BSC_C = 0;     // control
constexpr uint32_t BSC_S = 1;     // status
constexpr uint32_t BSC_DLEN = 2;  // data length
constexpr uint32_t BSC_A = 3;     // slave address
constexpr uint32_t BSC_FIFO = 4;  // data FIFO
constexpr uint32_t BSC_DIV = 5;   // clock divider

// Bitfields in C
constexpr uint32_t BSC_C_I2CEN = 0x00008000;  // controller enable
constexpr uint32_t BSC_C_ST = 0x00000080;     // start a transfer of DLEN bytes
constexpr uint32_t BSC_C_CLEAR = 0x00000020;  // clear the FIFO
constexpr uint32_t BSC_C_FINAL = 0x00000002;  // set by every transfer as its last access
constexpr uint32_t BSC_C_READ = 0x00000001;   // read transfer (write when clear)

// Bitfields in S
constexpr uint32_t BSC_S_TA = 0x00000001;    // transfer active
constexpr uint32_t BSC_S_DONE = 0x00000002;  // transfer done (write 1 to clear)
constexpr uint32_t BSC_S_TXD = 0x00000010;   // FIFO can accept data
constexpr uint32_t BSC_S_RXD = 0x00000020;   // FIFO holds data
constexpr uint32_t BSC_S_ERR = 0x00000100;   // slave did not acknowledge (write 1 to clear)
constexpr uint32_t BSC_S_CLKT = 0x00000200;  // clock-stretch timeout (write 1 to clear)
constexpr uint32_t BSC_S_CLEAR_FLAGS = BSC_S_CLKT | BSC_S_ERR | BSC_S_DONE;

constexpr uint32_t kBscFifoDepth = 16;

// Nine bus-clock periods in microseconds. Single precision, in exactly this order: the byte times
// that callers have always seen depend on it (a single factor, double precision or another order
// each give other results for some dividers).
inline int byte_wait_us(uint16_t divider) {
    float t = static_cast<float>(divider);
    t = t / static_cast<float>(board.core_clock_hz);  // 250 MHz (and 400, 500) exact in a float
    t = t * 1000000.0F;
    t = t * 9.0F;
    return static_cast<int>(t);
}

// The file-local byte time of the repeated-start transfers; 0 until a divider is set or read.
int i2c_byte_wait_us = 0;

struct BscRegs {
    volatile uint32_t* control;
    volatile uint32_t* status;
    volatile uint32_t* dlen;
    volatile uint32_t* fifo;
};

inline BscRegs bsc_regs() {
    return {sorvel_bsc1 + BSC_C, sorvel_bsc1 + BSC_S, sorvel_bsc1 + BSC_DLEN, sorvel_bsc1 + BSC_FIFO};
}

// After a refused sorvel_i2c_begin() BSC1 is not this process's, and without its block there is
// nothing to access: every I2C call returns at once.
inline bool i2c_refused() { return bsc1_claim.refused || sorvel_bsc1 == unmapped(); }

// The longest a transfer left behind may take to stop once the controller is cleared: its STOP
// condition is one bit time, 4.3 ms at the slowest clock (divider 0: 32768).
constexpr uint64_t kSettleUs = 10000;

// A controller left in the middle of a transfer (by a process killed during one, or a transfer
// abandoned by a jump out of a signal handler): if the status still shows it active, clear the
// control register (controller off, FIFO emptied, which aborts the transfer) and wait, bounded,
// for the transfer-active flag to drop, so that the next start begins a transfer of its own.
[[gnu::cold, gnu::noinline]] void i2c_settle(const BscRegs& r) {
    if ((peri_read_nb(r.status) & BSC_S_TA) == 0) {
        return;
    }
    peri_write_nb(r.control, BSC_C_CLEAR);
    const uint64_t start = st_read();
    while ((peri_read_nb(r.status) & BSC_S_TA) != 0 && st_read() - start < kSettleUs) {
    }
}

// FIFO clear, status clear, data length. Only a controller that may have been left mid-transfer
// (see the claim) is looked at first, and never in debug mode, where there is no controller: a
// transfer after one that ended has exactly the accesses it always had.
inline void i2c_prepare(const BscRegs& r, uint32_t len) {
    if (bsc1_claim.unsettled && debug == 0) [[unlikely]] {
        i2c_settle(r);
    }
    bsc1_claim.unsettled = true;  // until i2c_finish()
    peri_set_bits(r.control, BSC_C_CLEAR, BSC_C_CLEAR);
    peri_write_nb(r.status, BSC_S_CLEAR_FLAGS);
    peri_write_nb(r.dlen, len);
}

// Places up to one FIFO's worth of bytes before the start; returns how many.
inline uint32_t i2c_prefill(const BscRegs& r, const char* buf, uint32_t len) {
    uint32_t i = 0;
    while (i < len && i < kBscFifoDepth) {
        peri_write_nb(r.fifo, static_cast<uint8_t>(buf[i]));
        ++i;
    }
    return i;
}

inline bool i2c_done(const BscRegs& r) {
    return (awaited(peri_read_nb(r.status), BSC_S_DONE) & BSC_S_DONE) != 0;
}

// Stores what the FIFO holds while `remaining` wants bytes.
inline void i2c_drain(const BscRegs& r, char* buf, uint32_t& i, uint32_t& remaining) {
    while (remaining != 0 && (peri_read_nb(r.status) & BSC_S_RXD) != 0) {
        buf[i] = static_cast<char>(peri_read_nb(r.fifo));
        ++i;
        --remaining;
    }
}

// The reason code, decided once at the end: no-acknowledge, then clock-stretch timeout, then bytes
// left over. With the no-acknowledge bit set the timeout bit is not read at all.
inline uint8_t i2c_result(const BscRegs& r, uint32_t remaining) {
    if ((peri_read(r.status) & BSC_S_ERR) != 0) {
        return SORVEL_I2C_REASON_ERROR_NACK;
    }
    if ((peri_read(r.status) & BSC_S_CLKT) != 0) {
        return SORVEL_I2C_REASON_ERROR_CLKT;
    }
    return remaining != 0 ? SORVEL_I2C_REASON_ERROR_DATA : SORVEL_I2C_REASON_OK;
}

inline uint8_t i2c_finish(const BscRegs& r, uint32_t remaining) {
    const uint8_t reason = i2c_result(r, remaining);
    peri_set_bits(r.control, BSC_C_FINAL, BSC_C_FINAL);
    bsc1_claim.unsettled = false;
    return reason;
}

// The read half of a repeated-start transfer: second start, the wait for the bytes to come,
// the transfer loop and the end.
inline uint8_t i2c_rs_read(const BscRegs& r, char* buf, uint32_t len, uint64_t byte_times) {
    // Wait for the write to be under way: the read's start may be given as soon as it is.
    for (;;) {
        if ((awaited(peri_read_nb(r.status), BSC_S_TA) & BSC_S_TA) != 0) {
            break;
        }
        if ((peri_read(r.status) & BSC_S_DONE) != 0) {
            break;
        }
    }
    peri_write_nb(r.dlen, len);
    peri_write_nb(r.control, BSC_C_I2CEN | BSC_C_ST | BSC_C_READ);
    delay_us(byte_times * static_cast<uint64_t>(i2c_byte_wait_us));

    uint32_t remaining = len;
    uint32_t i = 0;
    while (!i2c_done(r)) {
        i2c_drain(r, buf, i, remaining);
    }
    i2c_drain(r, buf, i, remaining);
    return i2c_finish(r, remaining);
}

}  // namespace

extern "C" {

uint32_t sorvel_core_clock_hz(void) { return board.core_clock_hz; }

int sorvel_i2c_begin(void) {
    if (block_missing(sorvel_bsc1, "sorvel_i2c_begin", "BSC1") || !claim(kBsc1Claim, bsc1_claim)) {
        return 0;  // the kernel's or another process's: not one access
    }
    sorvel_gpio_fsel(2, SORVEL_GPIO_FSEL_ALT0);  // SDA1
    sorvel_gpio_fsel(3, SORVEL_GPIO_FSEL_ALT0);  // SCL1
    const auto cdiv = static_cast<uint16_t>(peri_read(sorvel_bsc1 + BSC_DIV));
    i2c_byte_wait_us = byte_wait_us(cdiv);
    return 1;
}

void sorvel_i2c_end(void) {
    if (i2c_refused()) {
        return;  // the pins are the kernel's driver's
    }
    sorvel_gpio_fsel(2, SORVEL_GPIO_FSEL_INPT);
    sorvel_gpio_fsel(3, SORVEL_GPIO_FSEL_INPT);
    release(bsc1_claim);
}

void sorvel_i2c_setSlaveAddress(uint8_t addr) {
    if (i2c_refused()) {
        return;
    }
    peri_write(sorvel_bsc1 + BSC_A, addr);
}

void sorvel_i2c_setClockDivider(uint16_t divider) {
    if (i2c_refused()) {
        return;
    }
    peri_write(sorvel_bsc1 + BSC_DIV, divider);
    i2c_byte_wait_us = byte_wait_us(divider);
}

void sorvel_i2c_set_baudrate(uint32_t baudrate) {
    if (baudrate == 0) {
        return;  // no divider gives an infinite rate: keep the clock as it is
    }
    const uint32_t divider = (board.core_clock_hz / baudrate) & 0xFFFE;
    sorvel_i2c_setClockDivider(static_cast<uint16_t>(divider));
}

uint8_t sorvel_i2c_write(const char* buf, uint32_t len) {
    if (i2c_refused()) {
        return SORVEL_I2C_REASON_ERROR_DATA;  // buf unchanged
    }
    const BscRegs r = bsc_regs();
    i2c_prepare(r, len);
    uint32_t i = i2c_prefill(r, buf, len);
    uint32_t remaining = len - i;
    peri_write_nb(r.control, BSC_C_I2CEN | BSC_C_ST);

    while (!i2c_done(r)) {
        while (remaining != 0 && (peri_read_nb(r.status) & BSC_S_TXD) != 0) {
            peri_write_nb(r.fifo, static_cast<uint8_t>(buf[i]));
            ++i;
            --remaining;
        }
    }
    return i2c_finish(r, remaining);
}

uint8_t sorvel_i2c_read(char* buf, uint32_t len) {
    if (i2c_refused()) {
        return SORVEL_I2C_REASON_ERROR_DATA;  // buf unchanged
    }
    const BscRegs r = bsc_regs();
    i2c_prepare(r, len);
    peri_write_nb(r.control, BSC_C_I2CEN | BSC_C_ST | BSC_C_READ);

    uint32_t remaining = len;
    uint32_t i = 0;
    while (!i2c_done(r)) {
        // The data length bounds what a correct controller delivers; bytes beyond `len` from a
        // faulty one are read and dropped rather than stored past the caller's buffer.
        while ((peri_read_nb(r.status) & BSC_S_RXD) != 0) {
            const auto byte = static_cast<char>(peri_read_nb(r.fifo));
            if (remaining != 0) {
                buf[i] = byte;
                ++i;
                --remaining;
            }
        }
    }
    i2c_drain(r, buf, i, remaining);
    return i2c_finish(r, remaining);
}

uint8_t sorvel_i2c_read_register_rs(const char* regaddr, char* buf, uint32_t len) {
    if (i2c_refused()) {
        return SORVEL_I2C_REASON_ERROR_DATA;  // buf unchanged
    }
    const BscRegs r = bsc_regs();
    i2c_prepare(r, 1);
    peri_write_nb(r.control, BSC_C_I2CEN);
    peri_write_nb(r.fifo, static_cast<uint8_t>(regaddr[0]));
    peri_write_nb(r.control, BSC_C_I2CEN | BSC_C_ST);
    // One byte out, then the read: three byte times before the data can be there.
    return i2c_rs_read(r, buf, len, 3);
}

uint8_t sorvel_i2c_write_read_rs(const char* cmds, uint32_t cmds_len, char* buf, uint32_t buf_len) {
    if (i2c_refused()) {
        return SORVEL_I2C_REASON_ERROR_DATA;  // buf unchanged
    }
    if (cmds_len > kBscFifoDepth) {
        // The commands are queued before the start and the FIFO holds 16: a longer transfer would
        // announce bytes that never come, and never end.
        return SORVEL_I2C_REASON_ERROR_DATA;
    }
    const BscRegs r = bsc_regs();
    i2c_prepare(r, cmds_len);
    (void)i2c_prefill(r, cmds, cmds_len);
    peri_write_nb(r.control, BSC_C_I2CEN | BSC_C_ST);
    return i2c_rs_read(r, buf, buf_len, static_cast<uint64_t>(cmds_len) + 1);
}

}  // extern "C"

// ============================================================================================
// PWM
// ============================================================================================

namespace {

// Clock manager (word offsets from sorvel_clk) and PWM (from sorvel_pwm) register maps.
constexpr uint32_t CM_PWMCTL = 40;  // PWM clock control (clock-manager block)
constexpr uint32_t CM_PWMDIV = 41;  // PWM clock divisor

// Bitfields in CM_PWMCTL
constexpr uint32_t CM_CTL_BUSY = 0x00000080;     // generator running; change the divisor only when 0
constexpr uint32_t CM_CTL_ENAB = 0x00000010;     // enable the generator
constexpr uint32_t CM_CTL_SRC_OSC = 0x00000001;  // source: the oscillator

// Bitfields in CM_PWMDIV
constexpr uint32_t CM_DIV_DIVI_SHIFT = 12;  // integer divisor, bits 23-12
constexpr uint32_t CM_DIV_DIVI_MASK = 0xFFF;

constexpr unsigned kClockStopSettleMs = 110;
constexpr unsigned kClockBusyPollMs = 1;

constexpr uint32_t PWM_CTL = 0;   // control of both channels
constexpr uint32_t PWM_RNG1 = 4;  // channel 0 range
constexpr uint32_t PWM_DAT1 = 5;  // channel 0 data
constexpr uint32_t PWM_RNG2 = 8;  // channel 1 range
constexpr uint32_t PWM_DAT2 = 9;  // channel 1 data

// Bitfields in PWM_CTL
constexpr uint32_t PWM_CTL_PWEN1 = 0x00000001;  // channel 0 enable
constexpr uint32_t PWM_CTL_MSEN1 = 0x00000080;  // channel 0 mark-space mode
constexpr uint32_t PWM_CTL_PWEN2 = 0x00000100;  // channel 1 enable
constexpr uint32_t PWM_CTL_MSEN2 = 0x00008000;  // channel 1 mark-space mode

inline uint32_t with_bit(uint32_t value, uint32_t bit, bool on) { return on ? value | bit : value & ~bit; }

// The register of channel 0 or 1 (nullptr for any other channel).
inline volatile uint32_t* pwm_channel_reg(uint8_t channel, uint32_t reg0, uint32_t reg1) {
    if (sorvel_pwm == unmapped()) {
        return nullptr;
    }
    if (channel == 0) {
        return sorvel_pwm + reg0;
    }
    if (channel == 1) {
        return sorvel_pwm + reg1;
    }
    return nullptr;
}

}  // namespace

extern "C" {

uint32_t sorvel_oscillator_hz(void) { return board.oscillator_hz; }

void sorvel_pwm_set_clock(uint32_t divisor) {
    if (sorvel_clk == unmapped()) {
        return;  // the clock manager is not in a GPIO-only init's block
    }
    const uint32_t divi = divisor & CM_DIV_DIVI_MASK;
    volatile uint32_t* ctl = sorvel_clk + CM_PWMCTL;
    // Stop the generator and give it time to stop: the divisor may only change while BUSY is 0.
    peri_write(ctl, kPassword | CM_CTL_SRC_OSC);
    sorvel_delay(kClockStopSettleMs);
    while ((peri_read(ctl) & CM_CTL_BUSY) != 0) {
        sorvel_delay(kClockBusyPollMs);
    }
    peri_write(sorvel_clk + CM_PWMDIV, kPassword | (divi << CM_DIV_DIVI_SHIFT));
    peri_write(ctl, kPassword | CM_CTL_ENAB | CM_CTL_SRC_OSC);
}

void sorvel_pwm_set_mode(uint8_t channel, uint8_t markspace, uint8_t enabled) {
    if (sorvel_pwm == unmapped()) {
        return;
    }
    volatile uint32_t* ctl = sorvel_pwm + PWM_CTL;
    uint32_t control = peri_read(ctl);
    if (channel == 0) {
        control = with_bit(control, PWM_CTL_MSEN1, markspace != 0);
        control = with_bit(control, PWM_CTL_PWEN1, enabled != 0);
    } else if (channel == 1) {
        control = with_bit(control, PWM_CTL_MSEN2, markspace != 0);
        control = with_bit(control, PWM_CTL_PWEN2, enabled != 0);
    }
    peri_write_nb(ctl, control);
}

void sorvel_pwm_set_range(uint8_t channel, uint32_t range) {
    volatile uint32_t* reg = pwm_channel_reg(channel, PWM_RNG1, PWM_RNG2);
    if (reg != nullptr) {
        peri_write_nb(reg, range);
    }
}

void sorvel_pwm_set_data(uint8_t channel, uint32_t data) {
    volatile uint32_t* reg = pwm_channel_reg(channel, PWM_DAT1, PWM_DAT2);
    if (reg != nullptr) {
        peri_write_nb(reg, data);
    }
}

}  // extern "C"
