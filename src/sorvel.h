/* SPDX-License-Identifier: MIT */
/**
 * @file sorvel.h
 * @brief sorvel: direct access to the Raspberry Pi SoC's peripherals from user space.
 *
 * The library maps the peripherals' 4096-byte register blocks from /dev/mem and reads and writes
 * their 32-bit registers directly: GPIO with pulls and pads, the SPI0 master, the BSC1 I2C master,
 * PWM with its clock generator, and the 64-bit system timer. Every call runs to completion on the
 * caller's thread; there is no background activity, no thread lock and no callback (SPI0 and BSC1
 * are claimed against other processes with a lock file: see sorvel_spi_begin()). The library must not
 * be entered from two threads at once, and its read-modify-write operations are not atomic against
 * other writers of the same register.
 *
 * Supported boards: every Raspberry Pi before the Pi 5, on 32-bit and 64-bit systems. The
 * first-generation SoC (Pi 1 Model A, B, A+, B+, Zero, Zero W, Compute Module 1) has its peripherals
 * at physical address 0x20000000; the Pi 2's and the Pi 3's SoC (Pi 2, Pi 3, Zero 2 W, Compute
 * Module 3) at 0x3F000000; the Pi 4's SoC (Pi 4, Pi 400, Compute Module 4) at 0xFE000000. The
 * blocks sit at the same offsets from that base on all of them. sorvel_init() finds the board from
 * the device tree and its revision code (see sorvel_board_check()) and refuses any other machine,
 * the Pi 5 included (its GPIO sits behind a separate I/O chip). The Pi 4's SoC has further SPI,
 * I2C and PWM instances: the library drives only SPI0, BSC1 and the first PWM block, as on the
 * other boards.
 *
 * What differs between the SoCs, and how the library follows (decided once, at sorvel_init()):
 * the number of GPIOs (54 on Pi 1-3, 58 on the Pi 4), the pull control (the Pi 4 has per-pin pull
 * registers instead of the GPPUD/GPPUDCLK pair), the oscillator (19.2 MHz on Pi 1-3, 54 MHz on the
 * Pi 4) and the core clock that SPI0 and BSC1 divide (read from the firmware at sorvel_init()).
 * Nothing on the path of a register access depends on the board but the block pointers.
 *
 * Usage: optionally sorvel_set_debug(1); then sorvel_init(); device operations; sorvel_close().
 * Mapping every block needs root. A program that drives GPIO only can call sorvel_init_gpio()
 * instead, which maps the GPIO block from /dev/gpiomem (open to the `gpio` group on Raspberry Pi
 * OS) and needs no root; pads, clock manager, PWM, SPI0, BSC1 and the system timer then stay
 * unmapped (see "Blocks not mapped" below). Edges can come from the kernel instead of a poll: see
 * the event interface (sorvel_events_open()). The debug flag must stay unchanged from before sorvel_init()
 * until sorvel_close() has returned.
 *
 * Debug mode: every register access prints one line on standard output instead of touching the
 * hardware, and every register read returns 0. sorvel_init() then maps nothing and sets the block
 * pointers to the blocks' physical addresses, so the trace shows physical register addresses. Debug
 * mode describes no board: its trace shows the first-generation SoC's addresses (SORVEL_*_BASE),
 * its pull sequence and a 250 MHz core clock, whatever machine it runs on.
 * Since no status bit ever shows in debug mode, every wait is written so that it still ends; each
 * operation below says how.
 *
 * Blocks not mapped: before a successful sorvel_init() and after sorvel_close() the block pointers
 * hold MAP_FAILED (all bits set); after sorvel_init_gpio() every pointer but sorvel_gpio does.
 *  - GPIO and pull operations (sorvel_gpio_*, the pulls of sorvel_pud) check nothing: the GPIO
 *    block is mapped after either init. Called before one, such an operation forms its register
 *    address from MAP_FAILED, which wraps into the first page of the address space; Linux keeps
 *    that page unmapped (vm.mmap_min_addr), so the access faults with SIGSEGV, as a null-pointer
 *    access would, and nothing is read or written (UndefinedBehaviorSanitizer reports the pointer
 *    overflow first). In debug mode the trace shows the wrapped addresses. The library adds no
 *    check to the GPIO path for this.
 *  - Every operation on another block makes no access when that block's pointer holds
 *    MAP_FAILED, and reports it where it can: sorvel_spi_begin() and sorvel_i2c_begin() print one
 *    line on standard error and return 0; SPI transfers return 0 and leave their buffers unchanged;
 *    I2C transfers return SORVEL_I2C_REASON_ERROR_DATA; sorvel_gpio_pad() returns 0; the pad
 *    setter, the PWM calls and the SPI and I2C setters do nothing. In debug mode no trace line is
 *    printed for them. The timer calls (sorvel_st_read(), sorvel_st_delay(),
 *    sorvel_delayMicroseconds(), and with them the Pi 1-3 pull sequence) count the host's
 *    monotonic clock (CLOCK_MONOTONIC, in microseconds) instead of the system timer, and their
 *    waits sleep (nanosleep) instead of polling it.
 *  So these calls need the full sorvel_init() (and root): pads (sorvel_gpio_pad(),
 *  sorvel_gpio_set_pad()), the PWM clock and channels (sorvel_pwm_*), SPI0 (sorvel_spi_*) and
 *  BSC1 (sorvel_i2c_*); the timer works without it, on the host's clock.
 * Do not switch debug mode off between a debug-mode sorvel_init() and sorvel_close(): the pointers
 * then hold physical addresses, which are no mappings of this process, and device operations would
 * access whatever the process has at those addresses (sorvel_close() itself handles it safely).
 *
 * The header compiles as C99 and as C++; all names have C linkage.
 */
#ifndef SORVEL_H
#define SORVEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup sorvel_version Version
 * @brief The library's version, at compile time and at run time.
 * @{
 */

/** Major version: changes when the interface changes incompatibly. */
#define SORVEL_VERSION_MAJOR 0
/** Minor version: changes when the interface grows. */
#define SORVEL_VERSION_MINOR 1
/** Patch version: changes with fixes only. */
#define SORVEL_VERSION_PATCH 0
/** The version as a string, "MAJOR.MINOR.PATCH". */
#define SORVEL_VERSION "0.1.0"

/**
 * Returns the version of the library the program runs with, as SORVEL_VERSION spells it (a shared
 * library newer than the header the program was built with gives its own). Never NULL; static.
 */
const char* sorvel_version(void);

/** @} */

/**
 * @defgroup sorvel_core Access core
 * @brief Register access primitives, the debug trace, and the mapping of the register blocks.
 *
 * Every register access of the library goes through the five primitives below: the doubled forms
 * (two loads or two stores) for configuration and status, the `_nb` forms (one access) for FIFO
 * traffic. In debug mode each prints one line instead.
 * @{
 */

/**
 * Switches debug mode on (any non-zero value) or off (0). Takes effect at the next register
 * access. Set it before sorvel_init() and leave it alone until sorvel_close() has returned.
 */
void sorvel_set_debug(uint8_t d);

/**
 * Reads a register with two loads, one after the other, and returns the first value (the
 * second load is made and discarded).
 * Debug mode: prints "sorvel_peri_read  paddr %08X\n" with the address and returns 0.
 */
uint32_t sorvel_peri_read(volatile uint32_t* paddr);

/**
 * Reads a register with one load and returns it.
 * Debug mode: prints "sorvel_peri_read_nb  paddr %08X\n" with the address and returns 0.
 */
uint32_t sorvel_peri_read_nb(volatile uint32_t* paddr);

/**
 * Writes `value` to a register with two identical stores, one after the other.
 * Debug mode: prints "sorvel_peri_write paddr %08X, value %08X\n".
 */
void sorvel_peri_write(volatile uint32_t* paddr, uint32_t value);

/**
 * Writes `value` to a register with one store.
 * Debug mode: prints "sorvel_peri_write_nb paddr %08X, value %08X\n".
 */
void sorvel_peri_write_nb(volatile uint32_t* paddr, uint32_t value);

/**
 * Sets the register bits selected by `mask` to those of `value` and keeps the others:
 * sorvel_peri_read (two loads), then sorvel_peri_write (two stores) of
 * (old & ~mask) | (value & mask). Not atomic.
 * Debug mode: prints the read line, then the write line with value & mask.
 */
void sorvel_peri_set_bits(volatile uint32_t* paddr, uint32_t value, uint32_t mask);

/** Size in bytes of every peripheral register block. */
#define SORVEL_BLOCK_SIZE 4096

/** Physical address of the peripherals (bus address 0x7E000000) on the first-generation SoC. The
 *  block addresses below are the first-generation SoC's (and the debug trace's); on a later board
 *  each block sits at the same offset from that board's base (sorvel_board()->peri_base). */
#define SORVEL_PERI_BASE 0x20000000u
/** Physical address of the peripherals on the Pi 2's and the Pi 3's SoC (Pi 2, Pi 3, Zero 2 W, CM3). */
#define SORVEL_PERI_BASE_PI2 0x3F000000u
/** Physical address of the peripherals on the Pi 4's SoC (Pi 4, Pi 400, CM4). */
#define SORVEL_PERI_BASE_PI4 0xFE000000u
/** Physical base address of the GPIO controller. */
#define SORVEL_GPIO_BASE 0x20200000u
/** Physical base address of the PWM controller. */
#define SORVEL_PWM_BASE 0x2020C000u
/** Physical base address of the clock manager. */
#define SORVEL_CLK_BASE 0x20101000u
/** Physical base address of the pad-control (power-manager) block. */
#define SORVEL_PADS_BASE 0x20100000u
/** Physical base address of the SPI0 master. */
#define SORVEL_SPI0_BASE 0x20204000u
/** Physical base address of the BSC0 I2C master. */
#define SORVEL_BSC0_BASE 0x20205000u
/** Physical base address of the BSC1 I2C master. */
#define SORVEL_BSC1_BASE 0x20804000u
/** Physical base address of the system timer. */
#define SORVEL_ST_BASE 0x20003000u

/** The device-tree file that sorvel_init() reads to recognise the board. */
#define SORVEL_SOC_RANGES_PATH "/sys/firmware/devicetree/base/soc/ranges"
/** The root node's address-cell count: the width of the physical addresses in soc/ranges. */
#define SORVEL_ROOT_ADDRESS_CELLS_PATH "/sys/firmware/devicetree/base/#address-cells"
/** The soc node's size-cell count: the width of the sizes in soc/ranges. */
#define SORVEL_SOC_SIZE_CELLS_PATH "/sys/firmware/devicetree/base/soc/#size-cells"
/** The board's revision code in the device tree (one big-endian 32-bit cell). */
#define SORVEL_REVISION_PATH "/proc/device-tree/system/linux,revision"
/** The board's model name in the device tree. */
#define SORVEL_MODEL_PATH "/proc/device-tree/model"
/** The GPIO block alone (offset 0), as Raspberry Pi OS gives it to the `gpio` group; sorvel_init_gpio()
 *  maps it. */
#define SORVEL_GPIOMEM_PATH "/dev/gpiomem"
/** The firmware's mailbox, through which sorvel_init() asks for the core clock. */
#define SORVEL_MAILBOX_PATH "/dev/vcio"

/** The SoC generations, named by the first board of each. */
typedef enum {
    SORVEL_SOC_UNKNOWN = 0, /**< no board decided (before sorvel_init(), or refused) */
    SORVEL_SOC_PI1 = 1,     /**< the first-generation SoC: Pi 1 A/B/A+/B+, Zero, Zero W, CM1 */
    SORVEL_SOC_PI2 = 2,     /**< the Pi 2's SoC: Pi 2 Model B up to v1.1 */
    SORVEL_SOC_PI3 = 3,     /**< the Pi 3's SoC: Pi 3 A+/B/B+, Zero 2 W, CM3, Pi 2 v1.2 */
    SORVEL_SOC_PI4 = 4      /**< the Pi 4's SoC: Pi 4 Model B, Pi 400, CM4 */
} sorvel_soc;

/** Where the core clock figure of the board query came from. */
typedef enum {
    SORVEL_CLOCK_BOARD_DEFAULT = 0, /**< the board's default (the firmware's mailbox could not be asked) */
    SORVEL_CLOCK_FIRMWARE = 1       /**< the firmware's answer through its mailbox */
} sorvel_clock_source;

/** Room for the model name of the board query, its terminating NUL included. */
#define SORVEL_MODEL_NAME_SIZE 80

/** The board as sorvel_init() decided it (sorvel_board()) or sorvel_board_check() found it. */
typedef struct {
    uint32_t revision;                     /**< the revision code; 0 when none could be read */
    uint8_t has_revision;                  /**< 1 if a revision code was read */
    uint8_t gpio_count;                    /**< GPIOs of the SoC: 54 (0-53), or 58 (0-57) on the Pi 4 */
    sorvel_soc soc;                        /**< the SoC generation */
    uint32_t peri_base;                    /**< physical address of bus address 0x7E000000 */
    uint32_t core_clock_hz;                /**< the core clock that SPI0 and BSC1 divide */
    sorvel_clock_source core_clock_source; /**< where core_clock_hz came from */
    uint32_t oscillator_hz;                /**< the crystal oscillator (the PWM clock's source) */
    char model[SORVEL_MODEL_NAME_SIZE];    /**< e.g. "Raspberry Pi 4 Model B Rev 1.4"; "" if unknown */
} sorvel_board_info;

/**
 * The board check that sorvel_init() runs before it opens /dev/mem, on its own: reads the device
 * tree and the revision code, opens nothing else but the firmware's mailbox and maps nothing.
 * Returns 1 if the library supports the machine, 0 if it refuses it. `info` (may be NULL) gets the
 * board found (on a refusal what could be read: the revision code, the SoC generation if known,
 * SORVEL_SOC_UNKNOWN otherwise). `reason` (may be NULL) gets, on a refusal, one line without the
 * newline saying what was found (the text sorvel_init() prints after "sorvel_init: "), cut to
 * `reason_size` bytes with its NUL; "" when the board is supported. Ignores debug mode.
 *
 * The check, in this order:
 *  1. The revision code: SORVEL_REVISION_PATH (one big-endian cell), else the "Revision" line of
 *     /proc/cpuinfo (hexadecimal). New-style codes (bit 23 set) give the model (bits 4-11) and
 *     the processor (bits 12-15: 0 first generation, 1 Pi 2, 2 Pi 3 family, 3 Pi 4 family); old
 *     style codes are first-generation boards. Processor 4 (the Pi 5) and above are refused. A
 *     machine with neither (a mainline 64-bit kernel gives no revision) goes on without one, and so
 *     does a code of 0 (Linux's "Revision : 0000" when no boot firmware gave one).
 *  2. SORVEL_SOC_RANGES_PATH: entries of one child address cell (the bus address), the root's
 *     address cells (SORVEL_ROOT_ADDRESS_CELLS_PATH: 1 on Pi 1-3, 2 on the Pi 4; a missing file
 *     counts as 1) for the physical address, and the soc node's size cells
 *     (SORVEL_SOC_SIZE_CELLS_PATH, missing: 1). The first entry that maps bus address 0x7E000000
 *     gives the peripheral base, which must be 0x20000000, 0x3F000000 or 0xFE000000; a final
 *     entry may lack its size. Refused: the file missing, unreadable, shorter than one bus and one
 *     physical address, no entry for 0x7E000000 (the message shows the first entry), another base,
 *     a cell count other than 1 or 2.
 *  3. With a revision code, the base and the processor must agree (0x20000000: first generation;
 *     0x3F000000: Pi 2 or Pi 3 family; 0xFE000000: Pi 4 family); otherwise the board is refused.
 *     Without one, the base decides (0x3F000000 counts as the Pi 3's SoC) and the model is "".
 *  4. The model: SORVEL_MODEL_PATH, else built from the revision code ("Raspberry Pi 3 Model B
 *     Rev 1.2"), else "". The core clock: the firmware's answer to "get clock rate" (tag
 *     0x00030002, clock 4, the core clock) through SORVEL_MAILBOX_PATH; where that cannot be
 *     opened or gives no answer, the board's default: 250 MHz on the first generation (400 MHz on
 *     the Zero and Zero W), 250 MHz on the Pi 2 Model B, 400 MHz on the Pi 3's SoC, 500 MHz on the
 *     Pi 4's; core_clock_source says which.
 */
int sorvel_board_check(sorvel_board_info* info, char* reason, size_t reason_size);

/**
 * The board the library works with: the one the last successful sorvel_init() decided. Before
 * that, after a refused sorvel_init() and in debug mode it describes the first-generation SoC as
 * the debug trace shows it: soc SORVEL_SOC_PI1, base 0x20000000, 54 GPIOs, core clock 250 MHz
 * (SORVEL_CLOCK_BOARD_DEFAULT), oscillator 19.2 MHz, no revision, model "". Never NULL; static;
 * sorvel_close() keeps it.
 */
const sorvel_board_info* sorvel_board(void);

/**
 * Base pointers of the eight register blocks (word 0 of each block; register N of a block is the
 * pointer plus N). They hold MAP_FAILED whenever no block is mapped, the blocks' physical addresses
 * after a debug-mode sorvel_init(), and the mappings after a successful sorvel_init().
 */
extern volatile uint32_t* sorvel_gpio; /**< GPIO controller block */
extern volatile uint32_t* sorvel_pwm;  /**< PWM controller block */
extern volatile uint32_t* sorvel_clk;  /**< clock manager block */
extern volatile uint32_t* sorvel_pads; /**< pad-control block */
extern volatile uint32_t* sorvel_spi0; /**< SPI0 master block */
extern volatile uint32_t* sorvel_bsc0; /**< BSC0 block: mapped and released with the others, never accessed */
extern volatile uint32_t* sorvel_bsc1; /**< BSC1 I2C master block */
extern volatile uint32_t* sorvel_st;   /**< system timer block */

/**
 * Checks the board, opens /dev/mem (read-write, synchronous) and maps the eight register blocks
 * in the order gpio, pwm, clk, pads, spi0, bsc0, bsc1, st. Returns 1 on success, 0 on failure.
 *
 * Board check, before anything else: sorvel_board_check(). On a refusal (a later board's physical
 * addresses may well be RAM here, and writing "registers" there would corrupt the running system)
 * sorvel_init() prints one line on standard error, "sorvel_init: " and the check's reason, opens
 * nothing, maps nothing, leaves all eight pointers at MAP_FAILED and returns 0. Otherwise it maps
 * each block at its offset from the board's base and sorvel_board() describes that board.
 *
 * Other failures print one line on standard error ("sorvel_init: Unable to open /dev/mem:
 * <error>" or "sorvel_init: <block> mmap failed: <error>"), map no further block, release the ones
 * mapped, and leave all eight pointers at MAP_FAILED. The descriptor is closed before it returns,
 * on every path; the mappings stay valid. Calling it again without sorvel_close() maps a new set
 * and leaves the old one mapped but unreferenced. Needs root.
 *
 * Debug mode: checks no board, opens and maps nothing, sets the pointers to the first-generation
 * physical base addresses (SORVEL_GPIO_BASE ...), takes the board to be the first-generation one
 * that sorvel_board() describes before any sorvel_init(), and returns 1.
 */
int sorvel_init(void);

/**
 * The GPIO-only initialisation, for programs that drive GPIO (functions, levels, outputs, event
 * flags, pulls) and nothing else; it needs no root where SORVEL_GPIOMEM_PATH is open to the
 * caller. Returns 1 on success, 0 on failure.
 *
 * First sorvel_close(): whatever an earlier init mapped is released, and the SPI0 and BSC1 claims
 * are let go. Then the board check of sorvel_init() (a refusal prints "sorvel_init_gpio: " and
 * the reason, maps nothing and returns 0). Then the GPIO block, one 4096-byte shared mapping: of
 * SORVEL_GPIOMEM_PATH at offset 0 if it opens (read-write, synchronous), otherwise of /dev/mem at
 * the board's GPIO address. Failures print one line on standard error ("sorvel_init_gpio: Unable
 * to open /dev/gpiomem (<error>) or /dev/mem (<error>)", or "sorvel_init_gpio: <file> mmap
 * failed: <error>") and leave sorvel_gpio at MAP_FAILED. Every other block pointer holds
 * MAP_FAILED afterwards, on every path: the operations on those blocks make no access (see
 * "Blocks not mapped" in the file's description). The descriptor is closed before it returns.
 * sorvel_close() releases the mapping.
 *
 * Debug mode: checks no board, opens and maps nothing, sets sorvel_gpio to SORVEL_GPIO_BASE (the
 * other pointers to MAP_FAILED), takes the first-generation board and returns 1.
 */
int sorvel_init_gpio(void);

/**
 * Releases every mapped block (gpio, pwm, clk, spi0, bsc0, bsc1, st, pads, in this order) and
 * resets its pointer to MAP_FAILED, and lets go of the SPI0 and BSC1 locks (sorvel_spi_begin(),
 * sorvel_i2c_begin()). Always returns 1; safe before sorvel_init() and twice.
 * If the pointers hold the physical addresses set by a debug-mode sorvel_init() (debug mode having
 * been switched off since), they are reset to MAP_FAILED without being unmapped: they are no
 * mappings of this process.
 * Debug mode: does nothing and returns 1; the pointers keep their values.
 */
int sorvel_close(void);

/**
 * Allocates `size` bytes aligned to 4096 with posix_memalign. Returns the memory (free it with
 * free()) or NULL; errno is set to posix_memalign's result in every case (0 on success).
 */
void* malloc_aligned(size_t size);

/** @} */

/**
 * @defgroup sorvel_gpio GPIO pin control
 * @brief Function selection, output set and clear, levels, event status and event detection.
 *
 * A pin is a GPIO number 0..53 (the SoC has 54; the Pi 4's has 58, 0..57: sorvel_gpio_count());
 * its bank is pin / 32 and its bit 1 << (pin % 32). Every value 0..255 addresses a word inside the
 * GPIO block; pins above the last address other registers of the block (no check is made). All operations use
 * the doubled primitives. Precondition of every GPIO operation: a successful sorvel_init() or
 * sorvel_init_gpio() with no sorvel_close() since.
 * @{
 */

/** Function-select modes: the content of a pin's 3-bit function field. */
typedef enum {
    SORVEL_GPIO_FSEL_INPT = 0, /**< input */
    SORVEL_GPIO_FSEL_OUTP = 1, /**< output */
    SORVEL_GPIO_FSEL_ALT0 = 4, /**< alternate function 0 */
    SORVEL_GPIO_FSEL_ALT1 = 5, /**< alternate function 1 */
    SORVEL_GPIO_FSEL_ALT2 = 6, /**< alternate function 2 */
    SORVEL_GPIO_FSEL_ALT3 = 7, /**< alternate function 3 */
    SORVEL_GPIO_FSEL_ALT4 = 3, /**< alternate function 4 */
    SORVEL_GPIO_FSEL_ALT5 = 2, /**< alternate function 5 */
    SORVEL_GPIO_FSEL_MASK = 7  /**< mask of one function field */
} sorvel_fsel_mode;

/**
 * Board header pins: each value is the GPIO number wired to that pin; the two digits at the end
 * are the header pin number. Only pins wired to a GPIO have a name (the others are power or
 * ground).
 *  - RPI_GPIO_P1_*: the 26-pin header P1 of the first Model B revision (rev 1).
 *  - RPI_V2_GPIO_P1_* and RPI_V2_GPIO_P5_*: headers P1 and P5 of the second revision of Models A
 *    and B (rev 2).
 *  - RPI_GPIO_J8_*: the 40-pin header J8 of the A+, B+, Zero, Zero W (and of every later board);
 *    its pins 1-26 are those of the rev 2 P1 header. Pins 27 and 28 (GPIO 0 and 1) carry the
 *    ID EEPROM's I2C bus of add-on boards: leave them alone unless you know there is none.
 */
typedef enum {
    RPI_GPIO_P1_03 = 0,  /**< P1 (rev 1) pin 3: GPIO 0 (SDA0) */
    RPI_GPIO_P1_05 = 1,  /**< P1 (rev 1) pin 5: GPIO 1 (SCL0) */
    RPI_GPIO_P1_07 = 4,  /**< P1 (rev 1) pin 7: GPIO 4 (GPCLK0) */
    RPI_GPIO_P1_08 = 14, /**< P1 (rev 1) pin 8: GPIO 14 (TXD0) */
    RPI_GPIO_P1_10 = 15, /**< P1 (rev 1) pin 10: GPIO 15 (RXD0) */
    RPI_GPIO_P1_11 = 17, /**< P1 (rev 1) pin 11: GPIO 17 */
    RPI_GPIO_P1_12 = 18, /**< P1 (rev 1) pin 12: GPIO 18 (PWM0) */
    RPI_GPIO_P1_13 = 21, /**< P1 (rev 1) pin 13: GPIO 21 */
    RPI_GPIO_P1_15 = 22, /**< P1 (rev 1) pin 15: GPIO 22 */
    RPI_GPIO_P1_16 = 23, /**< P1 (rev 1) pin 16: GPIO 23 */
    RPI_GPIO_P1_18 = 24, /**< P1 (rev 1) pin 18: GPIO 24 */
    RPI_GPIO_P1_19 = 10, /**< P1 (rev 1) pin 19: GPIO 10 (SPI0 MOSI) */
    RPI_GPIO_P1_21 = 9,  /**< P1 (rev 1) pin 21: GPIO 9 (SPI0 MISO) */
    RPI_GPIO_P1_22 = 25, /**< P1 (rev 1) pin 22: GPIO 25 */
    RPI_GPIO_P1_23 = 11, /**< P1 (rev 1) pin 23: GPIO 11 (SPI0 SCLK) */
    RPI_GPIO_P1_24 = 8,  /**< P1 (rev 1) pin 24: GPIO 8 (SPI0 CE0) */
    RPI_GPIO_P1_26 = 7,  /**< P1 (rev 1) pin 26: GPIO 7 (SPI0 CE1) */

    RPI_V2_GPIO_P1_03 = 2,  /**< P1 (rev 2) pin 3: GPIO 2 (SDA1) */
    RPI_V2_GPIO_P1_05 = 3,  /**< P1 (rev 2) pin 5: GPIO 3 (SCL1) */
    RPI_V2_GPIO_P1_07 = 4,  /**< P1 (rev 2) pin 7: GPIO 4 (GPCLK0) */
    RPI_V2_GPIO_P1_08 = 14, /**< P1 (rev 2) pin 8: GPIO 14 (TXD0) */
    RPI_V2_GPIO_P1_10 = 15, /**< P1 (rev 2) pin 10: GPIO 15 (RXD0) */
    RPI_V2_GPIO_P1_11 = 17, /**< P1 (rev 2) pin 11: GPIO 17 */
    RPI_V2_GPIO_P1_12 = 18, /**< P1 (rev 2) pin 12: GPIO 18 (PWM0) */
    RPI_V2_GPIO_P1_13 = 27, /**< P1 (rev 2) pin 13: GPIO 27 */
    RPI_V2_GPIO_P1_15 = 22, /**< P1 (rev 2) pin 15: GPIO 22 */
    RPI_V2_GPIO_P1_16 = 23, /**< P1 (rev 2) pin 16: GPIO 23 */
    RPI_V2_GPIO_P1_18 = 24, /**< P1 (rev 2) pin 18: GPIO 24 */
    RPI_V2_GPIO_P1_19 = 10, /**< P1 (rev 2) pin 19: GPIO 10 (SPI0 MOSI) */
    RPI_V2_GPIO_P1_21 = 9,  /**< P1 (rev 2) pin 21: GPIO 9 (SPI0 MISO) */
    RPI_V2_GPIO_P1_22 = 25, /**< P1 (rev 2) pin 22: GPIO 25 */
    RPI_V2_GPIO_P1_23 = 11, /**< P1 (rev 2) pin 23: GPIO 11 (SPI0 SCLK) */
    RPI_V2_GPIO_P1_24 = 8,  /**< P1 (rev 2) pin 24: GPIO 8 (SPI0 CE0) */
    RPI_V2_GPIO_P1_26 = 7,  /**< P1 (rev 2) pin 26: GPIO 7 (SPI0 CE1) */

    RPI_V2_GPIO_P5_03 = 28, /**< P5 (rev 2) pin 3: GPIO 28 (SDA0) */
    RPI_V2_GPIO_P5_04 = 29, /**< P5 (rev 2) pin 4: GPIO 29 (SCL0) */
    RPI_V2_GPIO_P5_05 = 30, /**< P5 (rev 2) pin 5: GPIO 30 */
    RPI_V2_GPIO_P5_06 = 31, /**< P5 (rev 2) pin 6: GPIO 31 */

    RPI_GPIO_J8_03 = 2,  /**< J8 pin 3: GPIO 2 (SDA1) */
    RPI_GPIO_J8_05 = 3,  /**< J8 pin 5: GPIO 3 (SCL1) */
    RPI_GPIO_J8_07 = 4,  /**< J8 pin 7: GPIO 4 (GPCLK0) */
    RPI_GPIO_J8_08 = 14, /**< J8 pin 8: GPIO 14 (TXD0) */
    RPI_GPIO_J8_10 = 15, /**< J8 pin 10: GPIO 15 (RXD0) */
    RPI_GPIO_J8_11 = 17, /**< J8 pin 11: GPIO 17 */
    RPI_GPIO_J8_12 = 18, /**< J8 pin 12: GPIO 18 (PWM0) */
    RPI_GPIO_J8_13 = 27, /**< J8 pin 13: GPIO 27 */
    RPI_GPIO_J8_15 = 22, /**< J8 pin 15: GPIO 22 */
    RPI_GPIO_J8_16 = 23, /**< J8 pin 16: GPIO 23 */
    RPI_GPIO_J8_18 = 24, /**< J8 pin 18: GPIO 24 */
    RPI_GPIO_J8_19 = 10, /**< J8 pin 19: GPIO 10 (SPI0 MOSI) */
    RPI_GPIO_J8_21 = 9,  /**< J8 pin 21: GPIO 9 (SPI0 MISO) */
    RPI_GPIO_J8_22 = 25, /**< J8 pin 22: GPIO 25 */
    RPI_GPIO_J8_23 = 11, /**< J8 pin 23: GPIO 11 (SPI0 SCLK) */
    RPI_GPIO_J8_24 = 8,  /**< J8 pin 24: GPIO 8 (SPI0 CE0) */
    RPI_GPIO_J8_26 = 7,  /**< J8 pin 26: GPIO 7 (SPI0 CE1) */
    RPI_GPIO_J8_27 = 0,  /**< J8 pin 27: GPIO 0 (SDA0) */
    RPI_GPIO_J8_28 = 1,  /**< J8 pin 28: GPIO 1 (SCL0) */
    RPI_GPIO_J8_29 = 5,  /**< J8 pin 29: GPIO 5 */
    RPI_GPIO_J8_31 = 6,  /**< J8 pin 31: GPIO 6 */
    RPI_GPIO_J8_32 = 12, /**< J8 pin 32: GPIO 12 (PWM0) */
    RPI_GPIO_J8_33 = 13, /**< J8 pin 33: GPIO 13 (PWM1) */
    RPI_GPIO_J8_35 = 19, /**< J8 pin 35: GPIO 19 (PWM1) */
    RPI_GPIO_J8_36 = 16, /**< J8 pin 36: GPIO 16 */
    RPI_GPIO_J8_37 = 26, /**< J8 pin 37: GPIO 26 */
    RPI_GPIO_J8_38 = 20, /**< J8 pin 38: GPIO 20 */
    RPI_GPIO_J8_40 = 21  /**< J8 pin 40: GPIO 21 */
} sorvel_board_pin;

/**
 * Gives `pin` the function `mode` (only its low three bits are used): one read-modify-write of
 * function-select register pin / 10 that changes only the pin's field; bits 31-30 and the other
 * fields are written back as read. Always reads and writes, even if the field already holds mode.
 * Debug mode: a read line, then a write line with value (mode & 7) << (3 * (pin % 10)).
 */
void sorvel_gpio_fsel(uint8_t pin, uint8_t mode);

/** Number of GPIOs of the board that sorvel_board() describes: 54, or 58 on the Pi 4. */
uint8_t sorvel_gpio_count(void);

/** Drives `pin` high: writes its bit to the output-set register of its bank. No read. */
void sorvel_gpio_set(uint8_t pin);

/** Drives `pin` low: writes its bit to the output-clear register of its bank. No read. */
void sorvel_gpio_clr(uint8_t pin);

/** Drives high every bank-0 pin whose bit is set in `mask` (bit n is GPIO n). */
void sorvel_gpio_set_multi(uint32_t mask);

/** Drives low every bank-0 pin whose bit is set in `mask` (bit n is GPIO n). */
void sorvel_gpio_clr_multi(uint32_t mask);

/** Level of `pin`: 1 if its bit is set in the pin-level register of its bank, else 0.
 *  Debug mode: 0. */
uint8_t sorvel_gpio_lev(uint8_t pin);

/** Event flag of `pin`: 1 if its bit is set in the event-status register, else 0.
 *  Debug mode: 0. */
uint8_t sorvel_gpio_eds(uint8_t pin);

/** Clears the event flag of `pin`: writes its bit (all others 0) to the event-status register. */
void sorvel_gpio_set_eds(uint8_t pin);

/** sorvel_gpio_set(pin) if `on` is not 0, else sorvel_gpio_clr(pin). */
void sorvel_gpio_write(uint8_t pin, uint8_t on);

/** sorvel_gpio_set_multi(mask) if `on` is not 0, else sorvel_gpio_clr_multi(mask). */
void sorvel_gpio_write_multi(uint32_t mask, uint8_t on);

/**
 * Drives every bank-0 pin selected by `mask` to the level of the same bit of `value`, leaving the
 * others alone: sorvel_gpio_set_multi(value & mask), then sorvel_gpio_clr_multi(mask & ~value).
 * Both writes are always made, even with value 0, so the pins going high change first.
 */
void sorvel_gpio_write_mask(uint32_t value, uint32_t mask);

/* Event detection: each enable sets, each disable clears, the pin's bit in one detect-enable
 * register of its bank with one read-modify-write (sorvel_peri_set_bits); the other bits are
 * written back as read. The event flag is read with sorvel_gpio_eds and cleared with
 * sorvel_gpio_set_eds.
 *
 * On a board running Linux: an enabled detector that sees its event raises the GPIO interrupt.
 * The kernel's GPIO driver clears events only for the pins it owns; for a pin it does not own
 * the interrupt stays asserted, the kernel takes it again and again, and a single-core board can
 * stall. Do not enable detection on such a board unless the pin's interrupt is handled (claim the
 * pin through the kernel's GPIO character device, or turn the GPIO interrupts off with the
 * device-tree overlay that disables them); to wait for an edge from user space, poll
 * sorvel_gpio_lev() instead, sleeping between polls. Disable what you enabled before you exit. */

/** Enables rising-edge detection on `pin`. */
void sorvel_gpio_ren(uint8_t pin);
/** Disables rising-edge detection on `pin`. */
void sorvel_gpio_clr_ren(uint8_t pin);
/** Enables falling-edge detection on `pin`. */
void sorvel_gpio_fen(uint8_t pin);
/** Disables falling-edge detection on `pin`. */
void sorvel_gpio_clr_fen(uint8_t pin);
/** Enables high-level detection on `pin`. */
void sorvel_gpio_hen(uint8_t pin);
/** Disables high-level detection on `pin`. */
void sorvel_gpio_clr_hen(uint8_t pin);
/** Enables low-level detection on `pin`. */
void sorvel_gpio_len(uint8_t pin);
/** Disables low-level detection on `pin`. */
void sorvel_gpio_clr_len(uint8_t pin);
/** Enables asynchronous rising-edge detection on `pin`. */
void sorvel_gpio_aren(uint8_t pin);
/** Disables asynchronous rising-edge detection on `pin`. */
void sorvel_gpio_clr_aren(uint8_t pin);
/** Enables asynchronous falling-edge detection on `pin`. */
void sorvel_gpio_afen(uint8_t pin);
/** Disables asynchronous falling-edge detection on `pin`. */
void sorvel_gpio_clr_afen(uint8_t pin);

/* Reading back a pin's function and a bank's levels (what a pin-state table shows). */

/**
 * Function of `pin`: its 3-bit function field (a sorvel_fsel_mode value, 0-7), read with one
 * sorvel_peri_read of function-select register pin / 10; nothing is written. Pins 54-255 read
 * the field that the formula gives, as sorvel_gpio_fsel() would write it.
 * Debug mode: one read line; returns 0 (input).
 */
uint8_t sorvel_gpio_get_fsel(uint8_t pin);

/**
 * Levels of the 32 pins of bank `bank` in one read: the pin-level register of the bank, bit n
 * for pin 32 * bank + n (bank 0: GPIO 0-31; bank 1: GPIO 32-53 in bits 0-21, bits 22-31 read 0 on
 * the hardware). Only bit 0 of `bank` is used, so every value reads one of the two level
 * registers. One sorvel_peri_read. Debug mode: one read line; returns 0.
 */
uint32_t sorvel_gpio_lev_bank(uint8_t bank);

/** @} */

/**
 * @defgroup sorvel_events Edge events from the kernel
 * @brief Edges of input pins as the kernel's GPIO character device reports them: interrupt
 * driven, stamped by the kernel, pollable; no root needed where the device is open to the caller.
 *
 * The register access above sees a pin's level only when it reads it; a pulse shorter than the
 * polling period is lost. The kernel's GPIO character device (uAPI v2, Linux 5.10 and later;
 * Raspberry Pi OS gives the `gpio` group /dev/gpiochip*) takes the GPIO interrupt, stamps each edge
 * and queues it. sorvel_events_open() requests one or more pins from it as inputs with edge
 * detection; the request's descriptor (sorvel_events_fd()) becomes readable when an event is
 * queued, for the caller's own poll, epoll or event loop; sorvel_events_read() waits for events
 * with a timeout and returns them; sorvel_events_close() gives the pins back.
 *
 * The chip is found by what it is, not by its number: the first /dev/gpiochipN (N 0-31) whose
 * label starts with "pinctrl-" and that has 54 or 58 lines (the SoC's GPIOs; line N is GPIO N).
 * The other chips of a board (the firmware's expander, the status LEDs') have other labels and
 * counts.
 *
 * While a request holds a pin, the register interface still reads its function and level
 * (sorvel_gpio_get_fsel(), sorvel_gpio_lev()), but the library refuses to switch on its own event
 * detection for it: sorvel_gpio_ren(), _fen(), _hen(), _len(), _aren() and _afen() on such a pin
 * make no access and print one line on standard error (the kernel's driver owns the pin's
 * detect-enable bits and event flag then). Pins requested by another process are not known to
 * this check: sorvel_gpio_line_info() asks the kernel who holds a line.
 *
 * The calls need no sorvel_init(); they make no register access and print nothing (a refusal's
 * reason goes to the caller's buffer). Not for two threads at once on one request.
 * @{
 */

/** Edge selection of a request, and the edge of an event (SORVEL_EDGE_RISING or _FALLING). */
#define SORVEL_EDGE_RISING 1
/** Falling edges (see SORVEL_EDGE_RISING). */
#define SORVEL_EDGE_FALLING 2
/** Both edges: SORVEL_EDGE_RISING | SORVEL_EDGE_FALLING. */
#define SORVEL_EDGE_BOTH 3

/** The most pins one request takes (the kernel's limit). */
#define SORVEL_EVENTS_MAX_PINS 64

/** The pull the kernel sets on the requested pins. */
typedef enum {
    SORVEL_BIAS_AS_IS = 0,    /**< leave the pull as it is */
    SORVEL_BIAS_DISABLED = 1, /**< neither pull-up nor pull-down */
    SORVEL_BIAS_PULL_UP = 2,  /**< pull-up */
    SORVEL_BIAS_PULL_DOWN = 3 /**< pull-down */
} sorvel_bias;

/** The clock of the events' timestamps. */
typedef enum {
    SORVEL_EVENT_CLOCK_MONOTONIC = 0, /**< CLOCK_MONOTONIC (the kernel's default) */
    SORVEL_EVENT_CLOCK_REALTIME = 1   /**< CLOCK_REALTIME: wall-clock time */
} sorvel_event_clock;

/** What sorvel_events_open() asks for; zero-initialised it means both edges of nothing: set edges. */
typedef struct {
    uint8_t edges;        /**< SORVEL_EDGE_RISING, _FALLING or _BOTH */
    uint8_t bias;         /**< a sorvel_bias */
    uint8_t clock;        /**< a sorvel_event_clock */
    uint32_t debounce_us; /**< the kernel's debounce period in microseconds; 0: none */
    const char* consumer; /**< the name the kernel shows as the lines' user; NULL: "sorvel" */
} sorvel_events_config;

/** One edge, as sorvel_events_read() returns it. */
typedef struct {
    uint8_t pin;           /**< the GPIO number */
    uint8_t edge;          /**< SORVEL_EDGE_RISING or SORVEL_EDGE_FALLING */
    uint64_t timestamp_ns; /**< when the kernel saw it, in nanoseconds of the request's clock */
    uint32_t seqno;        /**< the request's sequence number of the event (from 1) */
    uint32_t line_seqno;   /**< the pin's own sequence number of the event (from 1) */
    uint32_t lost;         /**< events the kernel dropped just before this one (its queue was full) */
} sorvel_event;

/** A request of pins from the kernel (opaque). */
typedef struct sorvel_events sorvel_events;

/**
 * Requests `count` pins (1 to SORVEL_EVENTS_MAX_PINS GPIO numbers, no pin twice) from the kernel as
 * inputs with the edges, bias, debounce and clock of `config`. Returns the request, or NULL with
 * errno set and one line without the newline in `reason` (may be NULL; cut to `reason_size`
 * bytes with its NUL):
 *  - EINVAL: no pins, too many, a pin twice or beyond the chip's lines, edges not 1-3, a bias or
 *    clock out of range, or a setting the kernel refuses;
 *  - ENOENT: no chip of the SoC's GPIOs (see above; a PC, a kernel without the device, the Pi 5);
 *  - EACCES (or the open's error): a chip that the caller may not open (not in the `gpio` group);
 *  - EOPNOTSUPP: the kernel answers the chip's info but not the uAPI v2 calls (before Linux 5.10);
 *  - EBUSY: a pin is held already; the reason names it and the consumer that holds it, as the
 *    kernel's line info gives it ("GPIO 17 is in use by \"gpio-keys\"");
 *  - ENOMEM, or another error of the kernel's.
 * The pins keep their levels; events queue from the request on, up to the kernel's queue (16 events
 * a pin); more are dropped and show as `lost` in the next event read.
 */
sorvel_events* sorvel_events_open(const uint8_t* pins, unsigned count, const sorvel_events_config* config,
                                  char* reason, size_t reason_size);

/** The request's descriptor: readable (POLLIN) while events are queued. Do not read or close it
 *  yourself; hand it to poll, epoll, select or an event loop, then call sorvel_events_read(). */
int sorvel_events_fd(const sorvel_events* ev);

/** The chip the request was made on, e.g. "/dev/gpiochip0". Static for the request's life. */
const char* sorvel_events_chip(const sorvel_events* ev);

/**
 * Waits up to `timeout_ms` milliseconds (negative: without limit; 0: no wait) until at least one
 * event is queued, then takes up to `max` queued events (at most 16 a call) into `out`, oldest first.
 * Returns their number, 0 when the timeout passed without one, or -1 with errno set (EINTR when a
 * signal came first; EINVAL for a NULL request or buffer or `max` 0). Each event's `lost` counts the
 * events dropped before it: the gap in the request's sequence numbers.
 */
int sorvel_events_read(sorvel_events* ev, sorvel_event* out, unsigned max, int timeout_ms);

/** The events dropped since the request was made: the sum of the `lost` counts read so far. */
uint64_t sorvel_events_lost(const sorvel_events* ev);

/** Gives the pins back to the kernel (they stay inputs) and frees the request; NULL is ignored. */
void sorvel_events_close(sorvel_events* ev);

/**
 * Asks the kernel's GPIO chip of the SoC who holds `pin`: returns 1 if the line is in use (its
 * consumer's name, "" if it has none, goes to `consumer`, cut to `size` bytes with its NUL; may be
 * NULL), 0 if it is free, -1 with errno set when there is no such chip or line, or the kernel does
 * not answer (see sorvel_events_open()'s errors).
 */
int sorvel_gpio_line_info(uint8_t pin, char* consumer, size_t size);

/** @} */

/**
 * @defgroup sorvel_pud Pull control and pad control
 * @brief Pull-up/down resistors of the pins, and drive strength, hysteresis and slew rate of the
 * pad groups.
 * @{
 */

/*
 * Two kinds of pull control. Pi 1-3: one pull-control register (GPPUD) shared by all pins, latched
 * into the pins written 1 to the pull-clock registers (GPPUDCLK0/1); the pull cannot be read back.
 * Pi 4: no such pair; each pin has a 2-bit field in the pull registers at bytes 0xE4-0xF0 of the
 * GPIO block (16 pins a register; the hardware's encoding 00 none, 01 up, 10 down differs from
 * sorvel_pud_mode's, which the library translates), written directly and readable. The calls below
 * work on both; the board is the one sorvel_board() describes (the first generation in debug mode).
 */

/** Pull modes, written unchanged to the pull-control register (Pi 1-3). */
typedef enum {
    SORVEL_GPIO_PUD_OFF = 0,      /**< neither pull-up nor pull-down */
    SORVEL_GPIO_PUD_DOWN = 1,     /**< pull-down */
    SORVEL_GPIO_PUD_UP = 2,       /**< pull-up */
    SORVEL_GPIO_PUD_UNKNOWN = 255 /**< returned by sorvel_gpio_get_pud() where no pull can be read */
} sorvel_pud_mode;

/**
 * Pi 1-3: writes `pud` (any value, unchanged) to the pull-control register shared by all pins.
 * Pi 4: no register access; `pud` is remembered for the following sorvel_gpio_pudclk() calls.
 */
void sorvel_gpio_pud(uint8_t pud);

/**
 * Pi 1-3: writes the bit of `pin` (if `on` is not 0) or 0 (if `on` is 0) to the pull-clock
 * register of the pin's bank. Together with sorvel_gpio_pud() this lets a caller run the pull
 * sequence by hand.
 * Pi 4: the same sequence keeps working for programs written for it: with `on` not 0, the pull
 * last given to sorvel_gpio_pud() (OFF before any) is written to the pin's field as
 * sorvel_gpio_set_pud() does; with `on` 0 nothing is accessed.
 */
void sorvel_gpio_pudclk(uint8_t pin, uint8_t on);

/**
 * The pull of `pin` as the hardware holds it, where the SoC can tell (Pi 4): SORVEL_GPIO_PUD_OFF,
 * _DOWN or _UP (3, a reserved field value, reads as SORVEL_GPIO_PUD_UNKNOWN), with one
 * sorvel_peri_read of the pin's pull register. Pi 1-3, debug mode, and a pin at or above
 * sorvel_gpio_count(): SORVEL_GPIO_PUD_UNKNOWN without a register access.
 */
uint8_t sorvel_gpio_get_pud(uint8_t pin);

/**
 * Sets the pull of `pin` to `pud`.
 * Pi 1-3: with the hardware's six-step sequence: pull-control = pud, wait 10 us, pull-clock = pin
 * bit, wait 10 us, pull-control = 0, pull-clock = 0. Takes at least 20 us; leaves both registers
 * at 0. Do not overlap two sequences.
 * Pi 4: one read-modify-write (sorvel_peri_set_bits) of the pin's 2-bit field in pull register
 * 0xE4 + 4 * (pin / 16), in the hardware's encoding (OFF 00, UP 01, DOWN 10; 3 is written as 11);
 * no waits. A pin at or above 58 makes no register access.
 * Debug mode: the four write lines and the lines of the two waits (see sorvel_delayMicroseconds).
 */
void sorvel_gpio_set_pud(uint8_t pin, uint8_t pud);

/** Pad group of GPIO 0-27: pad-control register at byte 0x2C of the pads block. */
#define SORVEL_PAD_GROUP_GPIO_0_27 0
/** Pad group of GPIO 28-45: pad-control register at byte 0x30. */
#define SORVEL_PAD_GROUP_GPIO_28_45 1
/** Pad group of GPIO 46-53: pad-control register at byte 0x34 (the SD card on most boards). */
#define SORVEL_PAD_GROUP_GPIO_46_53 2

/** Drive strength field of a pad-control value, bits 2-0: 2 mA * (field + 1). */
#define SORVEL_PAD_DRIVE_MASK 0x07u
#define SORVEL_PAD_DRIVE_2MA 0x00u  /**< drive strength 2 mA */
#define SORVEL_PAD_DRIVE_4MA 0x01u  /**< drive strength 4 mA */
#define SORVEL_PAD_DRIVE_6MA 0x02u  /**< drive strength 6 mA */
#define SORVEL_PAD_DRIVE_8MA 0x03u  /**< drive strength 8 mA (power-on value) */
#define SORVEL_PAD_DRIVE_10MA 0x04u /**< drive strength 10 mA */
#define SORVEL_PAD_DRIVE_12MA 0x05u /**< drive strength 12 mA */
#define SORVEL_PAD_DRIVE_14MA 0x06u /**< drive strength 14 mA */
#define SORVEL_PAD_DRIVE_16MA 0x07u /**< drive strength 16 mA */
/** Bit 3: input hysteresis enabled (power-on: on). */
#define SORVEL_PAD_HYSTERESIS 0x08u
/** Bit 4: slew rate not limited (power-on: set, i.e. not limited); clear it to limit the slew rate. */
#define SORVEL_PAD_SLEW_RATE_UNLIMITED 0x10u
/** The write-enable code every pad-control write carries in bits 31-24. */
#define SORVEL_PAD_PASSWORD 0x5A000000u

/**
 * Reads the pad-control register of `group` (SORVEL_PAD_GROUP_GPIO_0_27, _28_45 or _46_53: bytes
 * 0x2C, 0x30, 0x34 of the pads block), all 32 bits unmasked. A group above 2 makes no register
 * access and returns 0 (also in debug mode, which then prints no line). Debug mode: 0.
 */
uint32_t sorvel_gpio_pad(uint8_t group);

/**
 * Writes `control` | 0x5A000000 (SORVEL_PAD_PASSWORD, the hardware's write-enable code) to the
 * pad-control register of `group` (0..2), replacing the whole register; no read first. Bits already
 * set in 31-24 stay set. A group above 2 makes no register access (and prints no debug line): the
 * words after the three GPIO pad registers belong to other pads and to the power manager.
 */
void sorvel_gpio_set_pad(uint8_t group, uint32_t control);

/** @} */

/**
 * @defgroup sorvel_timing Timing
 * @brief Millisecond sleeps, the 64-bit system timer and microsecond delays.
 * @{
 */

/** Sleeps `millis` milliseconds with one nanosleep (a signal may end it early). Same in debug
 *  mode; prints nothing. */
void sorvel_delay(unsigned int millis);

/**
 * Reads the 64-bit free-running microsecond counter of the system timer: the high word, then the
 * low word (two sorvel_peri_read calls), and returns high * 2^32 + low. Without the system timer's
 * block (after sorvel_init_gpio(), or before any init) it returns the host's monotonic clock in
 * microseconds instead, with no register access; the waits below then sleep instead of polling:
 * sorvel_delayMicroseconds() sleeps `micros` (one nanosleep, restarted after a signal),
 * sorvel_st_delay() sleeps until the host's clock reaches the target. The halves are not
 * re-read: if the low word wraps between the two reads the result is 2^32 us too small (once in
 * 71.6 minutes at most; see sorvel_delayMicroseconds for the guard against it).
 * Debug mode: two read lines (high word, then low word); returns 0.
 */
uint64_t sorvel_st_read(void);

/**
 * Busy-waits until the counter reaches offset_micros + micros (64-bit unsigned): reads it with
 * sorvel_st_read() at least once, also when the target has passed; never sleeps.
 * Debug mode: the counter reads 0, so the wait makes its first read (two trace lines) and then
 * returns as if the target had been reached.
 */
void sorvel_st_delay(uint64_t offset_micros, uint64_t micros);

/**
 * Waits `micros` microseconds, measured from a counter read taken first. Above 450 us it first
 * sleeps (micros - 200) us with one nanosleep (whole seconds and nanoseconds, computed in 64 bits),
 * then it busy-waits on the counter until start + micros. At or below 450 us it only busy-waits.
 * Wrap guard: if the first poll of the busy-wait finds the counter 2^32 us or more past where the
 * sleep should have brought it (start + micros - 200, or start without a sleep), the low word
 * wrapped between the two reads of `start`, which is then 2^32 us too small; the target is moved
 * on by 2^32 us instead of ending the delay at once. The access sequence is unchanged whenever no
 * wrap happened. (A thread stopped for 71.6 minutes or more between `start` and the first poll
 * looks the same, and then waits 71.6 minutes more.)
 * Debug mode: the start read and one poll (four trace lines), and the sleep as above; returns
 * after the poll.
 */
void sorvel_delayMicroseconds(uint64_t micros);

/** @} */

/**
 * @defgroup sorvel_spi SPI0 master
 * @brief Set-up of SPI0 (pins, clock divider, data mode, chip select and its polarity) and its
 * polled transfers.
 *
 * SPI0 uses GPIO 7, 8, 9, 10 and 11 (CE1, CE0, MISO, MOSI, SCLK). Order of use: sorvel_init(),
 * sorvel_spi_begin(), the setters, transfers, sorvel_spi_end(). Every setting lives in the SPI0
 * registers; the library keeps only whether sorvel_spi_begin() was refused (see there).
 *
 * SPI0 divides the core clock (see sorvel_core_clock_hz()). The Pi 3's SoC (Pi 3, Zero 2 W, CM3)
 * changes its core clock at run time with the CPU's load unless config.txt pins it (core_freq, or
 * core_freq_min equal to it): SPI and I2C speeds then change with it. The Pi 4's further SPI
 * controllers are not driven by the library.
 * @{
 */

/** Bit order "least significant bit first", accepted (and ignored) by sorvel_spi_setBitOrder(). */
#define SORVEL_SPI_BIT_ORDER_LSBFIRST 0
/** Bit order "most significant bit first": what the hardware always sends. */
#define SORVEL_SPI_BIT_ORDER_MSBFIRST 1

/** The lock file with which sorvel_spi_begin() claims SPI0 against other sorvel processes. */
#define SORVEL_SPI0_LOCK_PATH "/run/sorvel-spi0.lock"

/* Data modes for sorvel_spi_setDataMode(): clock polarity is bit 1, clock phase bit 0. */
#define SORVEL_SPI_MODE0 0 /**< CPOL 0, CPHA 0 */
#define SORVEL_SPI_MODE1 1 /**< CPOL 0, CPHA 1 */
#define SORVEL_SPI_MODE2 2 /**< CPOL 1, CPHA 0 */
#define SORVEL_SPI_MODE3 3 /**< CPOL 1, CPHA 1 */

/**
 * Claims SPI0, then hands GPIO 7-11 to it (alternate function 0, in that order), clears the
 * control-and-status register (chip select 0, mode 0, polarities low, transfer inactive) and
 * empties both FIFOs. The clock divider is kept. Can be called again to reset SPI0. Returns 1, or
 * 0 when SPI0 is not this process's to use.
 *
 * The claim, before any access:
 *  - A kernel driver bound to SPI0 (Raspberry Pi OS binds one with `dtparam=spi=on` in
 *    config.txt) owns it: the library's accesses would abort the kernel's transfers. Bound means
 *    the platform device (`/sys/bus/platform/devices/20204000.spi`) names a driver in its uevent
 *    file, or /dev/spidev0.0 or /dev/spidev0.1 exists. Then one line on standard error names the
 *    driver and what frees SPI0: `dtparam=spi=off` in config.txt and a reboot, or the driver's
 *    unbind file. There is no switch to take it anyway.
 *  - Another sorvel process holds SORVEL_SPI0_LOCK_PATH (flock(), an advisory lock held until
 *    sorvel_spi_end(), sorvel_close() or the end of the process; the holder's process id is written
 *    into the file): one line on standard error names the holder.
 *  - The lock file cannot be created or locked at all (no writable /run): one line on standard
 *    error says so, and the claim succeeds without the lock, guarded against the kernel only.
 *
 * A refused claim makes no register access and returns 0; from then on, until a sorvel_spi_begin()
 * succeeds or sorvel_close(), every SPI call makes no access either: the setters and
 * sorvel_spi_end() do nothing, sorvel_spi_transfer() returns 0, and the other transfers leave
 * their buffers unchanged.
 * Debug mode: claims nothing (no file is looked at), prints the function-select and control lines
 * and returns 1.
 */
int sorvel_spi_begin(void);

/** Returns GPIO 7-11 to input and lets go of SPI0's lock. No SPI0 register is touched. After a
 *  refused sorvel_spi_begin() it does nothing: the pins are the kernel driver's. */
void sorvel_spi_end(void);

/** Accepted for compatibility and ignored: the hardware sends most significant bit first.
 *  No register access, no trace line. */
void sorvel_spi_setBitOrder(uint8_t order);

/** Writes `divider` unchanged to the clock-divider register (SPI clock = core clock / divider;
 *  0 means 65536 on the hardware). The core clock is the board's (sorvel_core_clock_hz()). */
void sorvel_spi_setClockDivider(uint16_t divider);

/**
 * Sets the SPI clock to at most `hz`: the even divider nearest below, i.e. the smallest even
 * divider d (2 to 65536) with sorvel_core_clock_hz() / d <= hz, written as
 * sorvel_spi_setClockDivider() does (65536 as 0). Returns the SPI clock that gives, in Hz
 * (rounded down). `hz` 0 changes nothing (no register access) and returns 0. Above half the core
 * clock the divider is 2.
 */
uint32_t sorvel_spi_set_speed_hz(uint32_t hz);

/** Sets the data mode (SORVEL_SPI_MODE0..3); only the low two bits of `mode` are used. */
void sorvel_spi_setDataMode(uint8_t mode);

/** Selects the chip-select line (0, 1, 2) that transfers drive; only the low two bits are used. */
void sorvel_spi_chipSelect(uint8_t cs);

/**
 * Sets the active level (bit 0 of `active`: 0 low, 1 high) of chip-select line `cs` (0, 1, 2):
 * one read-modify-write of bit 21 + cs. The bit number is computed in 8 bits, so other `cs`
 * values change bits 24-31 (cs 3-10), no bit (cs 11-234) or bits 0-20 (cs 235-255).
 */
void sorvel_spi_setChipSelectPolarity(uint8_t cs, uint8_t active);

/* Polled transfers. Each transfer empties both FIFOs, sets transfer-active, moves the bytes through the FIFO
 * (one single access per byte), waits for the done bit and clears transfer-active. Waiting is
 * busy polling without a time limit. Precondition: sorvel_init() and sorvel_spi_begin().
 * Debug mode (reads give 0): every wait for a status bit takes the bit as shown by its one read,
 * so the trace is that of an always-ready device; the receive drain of sorvel_spi_writenb ends
 * at its first read; received bytes are 0. Every transfer ends. */

/** Sends `value` and returns the byte received with it. */
uint8_t sorvel_spi_transfer(uint8_t value);

/** Sends `len` bytes of `tbuf` and stores the `len` bytes received into `rbuf` (which may be
 *  `tbuf`). With len 0 no buffer is accessed. */
void sorvel_spi_transfernb(const char* tbuf, char* rbuf, uint32_t len);

/** sorvel_spi_transfernb(buf, buf, len): each byte is replaced by the byte received for it. */
void sorvel_spi_transfern(char* buf, uint32_t len);

/** Sends `len` bytes of `tbuf` and drops every byte received. */
void sorvel_spi_writenb(const char* tbuf, uint32_t len);

/** @} */

/**
 * @defgroup sorvel_i2c I2C master (BSC1)
 * @brief Set-up of BSC1 (pins, slave address, clock) and its polled write, read and
 * repeated-start transfers.
 *
 * BSC1 uses GPIO 2 (SDA) and 3 (SCL). Order of use: sorvel_init(), sorvel_i2c_begin(), slave
 * address and clock in any order, transfers, sorvel_i2c_end().
 *
 * Clock: the divider divides the SoC's core clock, which sorvel_init() reads from the firmware
 * (sorvel_core_clock_hz(): 250 MHz on the Pi 1 boards, 400 MHz on the Zero, Zero W, Pi 3 and
 * Zero 2 W, 500 MHz on the Pi 4 by default; config.txt's core_freq changes it):
 * sorvel_i2c_set_baudrate() and the byte times of the transfers are computed against it. The Pi 3's
 * SoC changes its core clock at run time unless core_freq (or core_freq_min) pins it, and the bus
 * speed changes with it. Debug mode computes with 250 MHz. The Pi 4's further I2C controllers are
 * not driven by the library.
 * @{
 */

/** The lock file with which sorvel_i2c_begin() claims BSC1 against other sorvel processes. */
#define SORVEL_BSC1_LOCK_PATH "/run/sorvel-bsc1.lock"

/** The first-generation boards' default core clock, in Hz, which debug mode computes with. */
#define SORVEL_CORE_CLOCK_HZ 250000000u

/** The core clock that SPI0 and BSC1 divide, in Hz: sorvel_board()->core_clock_hz. */
uint32_t sorvel_core_clock_hz(void);

/**
 * Claims BSC1, then hands GPIO 2 and 3 to it (alternate function 0) and takes the byte time used by
 * the repeated-start transfers from the clock-divider register. Writes no BSC1 register. Returns
 * 1, or 0 when BSC1 is not this process's to use.
 *
 * The claim is sorvel_spi_begin()'s: a kernel driver bound to BSC1 (`dtparam=i2c_arm=on`; the
 * platform device `/sys/bus/platform/devices/20804000.i2c` names a driver in its uevent file, or
 * /dev/i2c-1 exists) owns it, and SORVEL_BSC1_LOCK_PATH guards it against a second sorvel process;
 * the same lines on standard error, with `dtparam=i2c_arm=off` as what frees it. A refused claim
 * makes no register access and returns 0; until a sorvel_i2c_begin() succeeds or sorvel_close(),
 * every I2C call then makes no access: the setters and sorvel_i2c_end() do nothing, and every
 * transfer returns SORVEL_I2C_REASON_ERROR_DATA with its buffer unchanged.
 *
 * A controller left in the middle of a transfer (its process was killed during one, or jumped out
 * of one from a signal handler) is settled by the next transfer: when the lock file still holds the
 * id of a holder that did not let go (or there is no lock file), or a transfer of this process did
 * not end, the next transfer first reads the status register once (a single read); only if that
 * shows a transfer active does it clear the control register (one single write of 0x00000020:
 * controller off, FIFO cleared, which aborts the transfer) and poll the status register until the
 * transfer-active bit drops, for at most 10 ms of the system timer. Every other transfer makes
 * exactly the accesses described below.
 * Debug mode: claims nothing, settles nothing; the function-select lines and one read line; the
 * byte time becomes 0; returns 1.
 */
int sorvel_i2c_begin(void);

/** Returns GPIO 2 and 3 to input and lets go of BSC1's lock. No BSC1 register is touched; the byte
 *  time is kept. After a refused sorvel_i2c_begin() it does nothing. */
void sorvel_i2c_end(void);

/** Writes the 7-bit slave address (`addr`, unmasked) that the following transfers address. */
void sorvel_i2c_setSlaveAddress(uint8_t addr);

/**
 * Writes `divider` to the clock-divider register (bus clock = core clock / divider) and sets the
 * byte time, nine bus-clock periods in whole microseconds computed in single precision as
 * (int)((float)divider / (float)core_clock * 1000000.0f * 9.0f): 0 to 2359 us at 250 MHz.
 */
void sorvel_i2c_setClockDivider(uint16_t divider);

/**
 * Sets the bus clock to about `baudrate` bits per second: divider (core clock / baudrate) & 0xFFFE
 * (even, high bits dropped without saturating), applied as sorvel_i2c_setClockDivider().
 * `baudrate` 0 has no divider: the call then changes nothing (no register access, byte time kept).
 */
void sorvel_i2c_set_baudrate(uint32_t baudrate);

/* Transfers. Every transfer clears the FIFO and the status flags, runs one polled transfer with no software
 * timeout (it relies on the controller's done bit, set at the end of every transfer including
 * failed ones), sets bit 0x2 of the control register as its last access and returns one reason
 * code, decided at the end: no-acknowledge, then clock-stretch timeout, then bytes not moved.
 * Debug mode (reads give 0): every wait for a status bit takes the bit as shown by its one read
 * and every FIFO drain ends at its first read, so each transfer ends; a transfer that then has
 * bytes left over (a read of one byte or more, which stores nothing, or a write of more than 16)
 * reports SORVEL_I2C_REASON_ERROR_DATA. */

/** Results of the I2C transfers. */
typedef enum {
    SORVEL_I2C_REASON_OK = 0,         /**< no error bit set and every byte moved */
    SORVEL_I2C_REASON_ERROR_NACK = 1, /**< the slave did not acknowledge */
    SORVEL_I2C_REASON_ERROR_CLKT = 2, /**< clock-stretch timeout */
    SORVEL_I2C_REASON_ERROR_DATA = 4  /**< no error bit, but not all bytes were moved */
} sorvel_i2c_reason;

/** Writes `len` bytes of `buf` to the slave: the first 16 go into the FIFO before the start, the
 *  rest as the FIFO accepts them. Returns a sorvel_i2c_reason. */
uint8_t sorvel_i2c_write(const char* buf, uint32_t len);

/**
 * Reads `len` bytes from the slave into `buf`. Returns a sorvel_i2c_reason. Never stores more than
 * `len` bytes: bytes that a misbehaving controller or slave delivers beyond `len` while the transfer
 * runs are read from the FIFO and dropped, and any still in the FIFO when it ends stay there until
 * the next transfer clears it; with every asked-for byte stored and no error bit, such a transfer
 * reports SORVEL_I2C_REASON_OK.
 */
uint8_t sorvel_i2c_read(char* buf, uint32_t len);

/**
 * Writes the register address `regaddr[0]`, then, with a repeated start as soon as the write is
 * under way, reads `len` bytes into `buf`. After the second start it waits three byte times
 * (sorvel_delayMicroseconds) before it polls. Returns a sorvel_i2c_reason.
 */
uint8_t sorvel_i2c_read_register_rs(const char* regaddr, char* buf, uint32_t len);

/**
 * Writes `cmds_len` command bytes, then, with a repeated start, reads `buf_len` bytes into `buf`.
 * After the second start it waits cmds_len + 1 byte times before it polls. Returns a
 * sorvel_i2c_reason. The command bytes must fit the controller's 16-byte FIFO, which is filled
 * before the start: with `cmds_len` above 16 the call returns SORVEL_I2C_REASON_ERROR_DATA at once,
 * without a register access (and without a debug line).
 */
uint8_t sorvel_i2c_write_read_rs(const char* cmds, uint32_t cmds_len, char* buf, uint32_t buf_len);

/** @} */

/**
 * @defgroup sorvel_pwm PWM
 * @brief The PWM clock generator and the two PWM channels' mode, range and data.
 *
 * Channels 0 and 1. No operation changes a pin's function: give the pin its PWM alternate
 * function with sorvel_gpio_fsel(): channel 0 on GPIO 12 (ALT0), 18 (ALT5), 40 (ALT0);
 * channel 1 on GPIO 13 (ALT0), 19 (ALT5), 41 or 45 (ALT0).
 * The clock generator divides the crystal oscillator: PWM clock = sorvel_oscillator_hz() /
 * divisor; a channel's period is range ticks of it. That is 19.2 MHz on Pi 1-3 and 54 MHz on the
 * Pi 4, so there every PWM clock, period and frequency computed from SORVEL_OSCILLATOR_HZ is 2.8125
 * times too slow: take sorvel_oscillator_hz() (a divisor of 2812 gives about 19.2 kHz on the Pi 4,
 * 1000 on Pi 1-3). The Pi 4's second PWM block is not driven by the library.
 * @{
 */

/** Frequency of the first-generation boards' crystal oscillator, in Hz (also Pi 2 and Pi 3's). */
#define SORVEL_OSCILLATOR_HZ 19200000u

/** The board's oscillator that the PWM clock generator divides, in Hz: sorvel_board()->oscillator_hz. */
uint32_t sorvel_oscillator_hz(void);

/**
 * Sets the PWM clock divisor (low 12 bits of `divisor`; the oscillator is divided by it): stops the
 * generator, sleeps 110 ms, waits (1 ms sleeps) until the busy bit reads 0, writes the divisor,
 * and starts the generator again. Takes at least 110 ms.
 * Debug mode: four trace lines (write, read, write, write); the busy bit reads 0.
 */
void sorvel_pwm_set_clock(uint32_t divisor);

/**
 * Sets mark-space mode (`markspace` not 0) or balanced mode, and enables (`enabled` not 0) or
 * disables channel `channel`: a sorvel_peri_read (two loads), then one sorvel_peri_write_nb (one
 * store) of the shared control register.
 * Any other channel number writes the value read back unchanged.
 */
void sorvel_pwm_set_mode(uint8_t channel, uint8_t markspace, uint8_t enabled);

/** Writes the range (period in PWM clock ticks) of channel 0 or 1; other channels: no access. */
void sorvel_pwm_set_range(uint8_t channel, uint32_t range);

/** Writes the data (high ticks per period) of channel 0 or 1; other channels: no access. */
void sorvel_pwm_set_data(uint8_t channel, uint32_t data);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* SORVEL_H */
