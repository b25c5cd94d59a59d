/* SPDX-License-Identifier: MIT */
/**
 * @file control.h
 * @brief Driving the simulated board from inside a program that runs under sorvel-sim.
 *
 * The runner's preload library exports these functions into every process it starts, beside the
 * presence mark sorvel_sim_version(): a test that runs under `sorvel-sim` (a pytest session, a C
 * test program) finds them with dlsym(RTLD_DEFAULT, ...) or links against them, and drives the
 * same board that its register accesses reach: it presses a button, reads an LED, sets a sensor's
 * reading, reads the bus log and the diagnostics, and reads or moves virtual time. On a board, and
 * in a process that is not under the runner, none of them exists: look them up, do not link them
 * into a program that must also run without the simulator. The Python module `sorvel.sim` is
 * built on them.
 *
 * Every function may be called from any thread outside signal context; the calls that touch the
 * GPIO model take the bus lock, so they fall between two register accesses of the program's
 * threads. A call that fails returns a negative value and, where it takes a buffer for the
 * reason, writes one line there ("pin 60 out of range 0-53").
 */
#ifndef SORVEL_SIM_CONTROL_H
#define SORVEL_SIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @defgroup control Driving the board from the program under test
 *  @{ */

/** The simulator's version ("0.1.0"): its presence mark. */
const char* sorvel_sim_version(void);

/** GPIO pins of the simulated board (54, or 58 on the Pi 4 family). */
int sorvel_sim_pin_count(void);

/** Drives input pin `pin` to `level` (0 low, anything else high) from outside, as a button or a
 *  sensor's output would; the level shows while the pin's function is input. 0, or -1 for a pin
 *  out of range. */
int sorvel_sim_pin_drive(unsigned pin, int level);

/** Stops driving `pin` from outside: it shows its pull again. 0, or -1 for a pin out of range. */
int sorvel_sim_pin_release(unsigned pin);

/** The level of `pin` now, as GPLEV shows it (an output's latch, a bus line, a driven input or the
 *  pull): 0 or 1, or -1 for a pin out of range. */
int sorvel_sim_pin_level(unsigned pin);

/** The 3-bit function code of `pin` (0 input, 1 output, 4-7 and 2-3 the alternate functions 0-5,
 *  as the GPFSEL field holds it), or -1 for a pin out of range. */
int sorvel_sim_pin_function(unsigned pin);

/** Schedules pin-script text from now on, as the runner's `--pins` file is scheduled from the
 *  first mapping: "TIME PIN LEVEL" lines, repetitions and device inputs ("5ms adc0.ch3 700").
 *  0, or -1 with the reason in `error` (`size` bytes, may be 0) and nothing scheduled. */
int sorvel_sim_pins(const char* script, char* error, size_t size);

/** Sets a device's input now: `input` as a pin script names it ("adc0.ch3",
 *  "sensor@0x48.temp", "bme280@0x76.temp", "PART@csN.PARAM") and `value` as its text ("700",
 *  "21.5"). 0, or -1 with the reason in `error` (no such device, a value out of range). */
int sorvel_sim_set(const char* input, const char* value, char* error, size_t size);

/** Conversions the ADC on chip select `cs` has made since it was attached or reset, or -1 if
 *  there is no ADC there. */
long long sorvel_sim_adc_conversions(unsigned cs);

/** One bus access of the log. */
struct sorvel_sim_access {
    uint32_t block; /**< 0 gpio, 1 pwm, 2 clk, 3 pads, 4 spi0, 5 bsc0, 6 bsc1, 7 st */
    uint32_t word;  /**< word offset in the block (byte offset / 4) */
    uint32_t write; /**< 1 for a store, 0 for a load */
    uint32_t value; /**< the value stored or loaded */
    uint64_t time;  /**< virtual time of the access, ns */
};

/** Copies up to `max` entries of the bus log, oldest first (of block `block` only, or of every
 *  block with `block` < 0), to `out` (NULL with `max` 0 to count). Returns how many entries the
 *  log holds for that selection, which may be more than `max`; -1 for a block out of range. */
long long sorvel_sim_bus_log(int block, struct sorvel_sim_access* out, size_t max);

/** Empties the bus log. */
void sorvel_sim_bus_log_clear(void);

/** The diagnostics held, one line each ("no-password: clk CM_PWMCTL (+0x0a0) at 1000 ns: ..."),
 *  copied to `out` (`size` bytes, NUL-terminated, cut short if it does not fit). Returns the
 *  length of the whole text without the NUL, so a caller can retry with a larger buffer. */
size_t sorvel_sim_diagnostics(char* out, size_t size);

/** Empties the diagnostics channel. */
void sorvel_sim_diagnostics_clear(void);

/** The board's time now, ns: virtual time, or with --real-time the host's clock since the start. */
uint64_t sorvel_sim_now(void);

/** 1 if the run is on the host's clock (--real-time), 0 on virtual time. */
int sorvel_sim_real_time(void);

/** Moves virtual time forward by `ns` and brings the board to the new time (scheduled pin changes
 *  and device inputs due by then are applied). 0, or -1 under --real-time, where time is the
 *  host's and cannot be moved. */
int sorvel_sim_advance(uint64_t ns);

/** Brings the board back to its power-on state for a test that starts from scratch: the board
 *  the run simulates (--board) with its devices attached; pins no longer driven from outside,
 *  scheduled pin changes dropped, the logs and the diagnostics emptied. Virtual time restarts
 *  at 0; a run on the host's clock stays on it. */
void sorvel_sim_reset(void);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* SORVEL_SIM_CONTROL_H */
