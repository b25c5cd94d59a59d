/* SPDX-License-Identifier: MIT */
/**
 * @file part.h
 * @brief The interface of a simulated part: a shared object that sorvel-sim loads beside the SoC.
 *
 * A part is a chip on the simulated board: on the I2C bus of BSC1 (`--i2c ADDR=PART`), on a chip
 * select of SPI0 (`--spi CS=PART`), or on GPIO pins (`--part PART:trig=23,echo=24`). It is built
 * as a shared object against this header alone (C99 or C++; from Rust through bindgen: plain
 * structs of function pointers and fixed-width integers) and exports one function,
 * sorvel_sim_part_entry(), which returns the part's description: its parameters, the buses and
 * pins it has, and its callbacks. The simulator calls them in virtual time; the part calls the
 * simulator back through the sorvel_sim_host it is given when an instance is created.
 *
 * Rules:
 *  - The bus callbacks (i2c.*, spi.*) run inside the simulator's register trap, in signal
 *    context: no printing, no allocation, no locks. Allocate in create(), report through
 *    host->diagnostic().
 *  - Every callback of one instance is called from one thread at a time.
 *  - A callback a part does not have is NULL; the simulator then does what a pin or bus with
 *    nothing on it does (an I2C start is not acknowledged, MISO reads 0xFF).
 *  - The description stays valid while the shared object is loaded.
 *
 * Versions: a part sets abi_version to SORVEL_SIM_PART_ABI_VERSION of the header it was built
 * against; the simulator refuses one whose version it does not speak, with one line naming both.
 */
#ifndef SORVEL_SIM_PART_H
#define SORVEL_SIM_PART_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @defgroup part Simulated parts
 *  @{ */

/** The version of this interface. A change that moves or retypes a field raises it. */
#define SORVEL_SIM_PART_ABI_VERSION 1u

/** Virtual time, in nanoseconds since the simulated SoC was reset. */
typedef uint64_t sorvel_sim_time_ns;

/** The type of a parameter's value, as sorvel-sim checks it before set_param() sees it. */
typedef enum sorvel_sim_param_type {
    SORVEL_SIM_PARAM_INT = 1,  /**< a whole number (decimal or 0x hexadecimal) in [min, max] */
    SORVEL_SIM_PARAM_REAL = 2, /**< a decimal number in [min, max] */
    SORVEL_SIM_PARAM_BOOL = 3, /**< on/off, 1/0, true/false */
    SORVEL_SIM_PARAM_TEXT = 4, /**< any text (a file name); min and max unused */
} sorvel_sim_param_type;

/** One row of a part's parameter table: what `--i2c 0x76=bme280:temp=21.5`, `--part FILE --help`
 *  and a pin script's `20ms oled.contrast 128` know about a parameter. */
typedef struct sorvel_sim_param {
    const char* name;          /**< "temp" (letters, digits, '_') */
    uint32_t type;             /**< a sorvel_sim_param_type */
    double min;                /**< smallest value (INT, REAL) */
    double max;                /**< largest value (INT, REAL) */
    const char* unit;          /**< "degC", "cm", "" for none */
    const char* default_value; /**< the value at power-on, as text ("25", "off", "") */
    const char* help;          /**< one line for --help */
    uint32_t flags;            /**< SORVEL_SIM_PARAM_* flags */
} sorvel_sim_param;

/** Flag: the parameter can change while the program runs (a pin script sets it at a time). */
#define SORVEL_SIM_PARAM_RUNTIME 1u

/** A pin's level as a part drives it. */
typedef enum sorvel_sim_level {
    SORVEL_SIM_LOW = 0,     /**< driven low */
    SORVEL_SIM_HIGH = 1,    /**< driven high */
    SORVEL_SIM_RELEASE = 2, /**< not driven (the pin's pull or the SoC decides) */
} sorvel_sim_level;

/** The kind of a diagnostic a part reports. */
typedef enum sorvel_sim_diag_kind {
    SORVEL_SIM_DIAG_MISUSE = 0,     /**< a use the chip does not take (a bad command, a wrong mode) */
    SORVEL_SIM_DIAG_TIMING = 1,     /**< too fast a clock, too short a pulse */
    SORVEL_SIM_DIAG_UNMODELLED = 2, /**< something of the chip the part does not model */
} sorvel_sim_diag_kind;

/** What the simulator offers an instance of a part. `ctx` is the first argument of every call. */
typedef struct sorvel_sim_host {
    uint32_t abi_version; /**< SORVEL_SIM_PART_ABI_VERSION of the simulator */
    void* ctx;
    /** The virtual time now (during a bus callback: the time of the bus event). */
    sorvel_sim_time_ns (*now)(void* ctx);
    /** Calls the part's timer() with `tag` at virtual time `at`: at the program's first register
     *  access at or after it, to whichever block, and before any other callback of the part from
     *  then on; returns 0, or -1 if the simulator cannot schedule it (32 wait at most). */
    int32_t (*call_at)(void* ctx, sorvel_sim_time_ns at, uint64_t tag);
    /** One line on the simulator's diagnostics channel (`kind` a sorvel_sim_diag_kind). Safe in a
     *  bus callback. */
    void (*diagnostic)(void* ctx, uint32_t kind, const char* text);
    /** The level of the part's pin `pin` (an index into the part's pin names): 0 or 1, -1 if the
     *  pin is not connected. */
    int32_t (*pin_read)(void* ctx, uint32_t pin);
    /** Drives the part's pin `pin` (a sorvel_sim_level) from virtual time `at` on (now or later).
     *  Safe in a bus callback and in pin_changed(): up to 1024 changes wait in room the simulator
     *  keeps; one beyond that is dropped with a diagnostic. */
    void (*pin_drive)(void* ctx, uint32_t pin, uint32_t level, sorvel_sim_time_ns at);
} sorvel_sim_host;

/** The I2C side of a part (all NULL for a part that is not on the bus). */
typedef struct sorvel_sim_i2c {
    /** The master addressed the part after a START (`repeated` 0) or a repeated START (1); `read`
     *  is the R/W bit. Returns 1 to acknowledge, 0 not to. */
    int32_t (*start)(void* self, uint8_t addr7, int32_t read, int32_t repeated);
    /** A byte from the master; returns 1 to acknowledge it, 0 not to. */
    int32_t (*write)(void* self, uint8_t byte);
    /** The next byte the part sends to the master. */
    uint8_t (*read)(void* self);
    /** STOP on the bus: the end of the part's transaction. */
    void (*stop)(void* self);
    /** The bus's SCL rate in Hz, before the start() of a transfer whose rate changed. */
    void (*rate)(void* self, uint32_t scl_hz);
    /** The fastest SCL rate the part takes (0: any). The simulator reports a diagnostic when the bus
     *  runs more than 1% faster (a divider rounded to an even value runs 400 kHz at 400.6 kHz),
     *  and the part then does not acknowledge. */
    uint32_t max_hz;
} sorvel_sim_i2c;

/** The SPI side of a part. */
typedef struct sorvel_sim_spi {
    /** Chip select asserted, with the bus's settings: `mode` 0-3 (CPOL << 1 | CPHA),
     *  `cs_active_high` the polarity the master drives the line with, `sclk_hz` the clock. */
    void (*select)(void* self, uint32_t mode, int32_t cs_active_high, uint32_t sclk_hz);
    /** Chip select released. */
    void (*deselect)(void* self);
    /** One byte exchanged while selected: `mosi` in, the result out on MISO. */
    uint8_t (*transfer)(void* self, uint8_t mosi);
    /** Bit n set: the part takes SPI mode n (0 is taken as 0x0F: every mode). */
    uint32_t modes;
    /** The fastest clock the part takes, in Hz (0: any). */
    uint32_t max_hz;
    /** The chip select's active level: 0 low (the usual), 1 high. */
    int32_t cs_active_high;
} sorvel_sim_spi;

/** A part: what sorvel_sim_part_entry() returns. */
typedef struct sorvel_sim_part {
    uint32_t abi_version; /**< SORVEL_SIM_PART_ABI_VERSION */
    const char* name;     /**< "bme280": how --help, diagnostics and pin scripts name it */
    const char* summary;  /**< one line for --help */
    const sorvel_sim_param* params;
    uint32_t param_count;
    const char* const* pins; /**< the names of its pins ("trig", "echo"), connected by name */
    uint32_t pin_count;

    /** A new instance; NULL if it cannot be made. `host` stays valid until destroy(). */
    void* (*create)(const sorvel_sim_host* host);
    void (*destroy)(void* self);
    /** Sets parameter `index` (into params) to `value`, already checked against the table. Returns 0,
     *  or -1 with a message in `error` (at most `error_size` bytes, NUL-terminated) in the part's
     *  own words. Called before the program runs, and at a time a pin script names (in signal
     *  context then, for a SORVEL_SIM_PARAM_RUNTIME parameter). */
    int32_t (*set_param)(void* self, uint32_t index, const char* value, char* error, uint32_t error_size);
    /** Power cycle: volatile state back to power-on. */
    void (*reset)(void* self);
    /** The level of connected pin `pin` changed at virtual time `at`, called as it changes: inside
     *  the register trap when the program's access made the change, so under the bus callbacks'
     *  rules (no printing, no allocation, no locks), before the program's next access. It may
     *  call pin_drive() and call_at(); pin_read() returns -1 in it (the level is `level`). */
    void (*pin_changed)(void* self, uint32_t pin, int32_t level, sorvel_sim_time_ns at);
    /** A call asked for with host->call_at(). */
    void (*timer)(void* self, uint64_t tag);
    /** Writes the part's contents for --state into `buf` (at most `size` bytes); returns the number
     *  of bytes it needs (call again with a larger buffer if that is more than `size`). */
    size_t (*save)(void* self, uint8_t* buf, size_t size);
    /** Restores what save() wrote; returns 0, or -1 if the bytes are not the part's. */
    int32_t (*restore)(void* self, const uint8_t* buf, size_t size);
    /** The program has ended (write the outputs: a picture of the screen). */
    void (*finish)(void* self);

    sorvel_sim_i2c i2c;
    sorvel_sim_spi spi;
} sorvel_sim_part;

/** The one symbol a part's shared object exports. `host_abi_version` is the simulator's. */
typedef const sorvel_sim_part* (*sorvel_sim_part_entry_fn)(uint32_t host_abi_version);

/** The name of that symbol. */
#define SORVEL_SIM_PART_ENTRY "sorvel_sim_part_entry"

#if defined(__GNUC__)
#define SORVEL_SIM_PART_EXPORT __attribute__((visibility("default")))
#else
#define SORVEL_SIM_PART_EXPORT
#endif

/** Declared for the part's own definition. */
SORVEL_SIM_PART_EXPORT const sorvel_sim_part* sorvel_sim_part_entry(uint32_t host_abi_version);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* SORVEL_SIM_PART_H */
