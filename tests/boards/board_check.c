/* SPDX-License-Identifier: MIT */
/* sorvel-board-check BOARD: the library on one of QEMU's emulated boards (tests/boards/run.sh boots
 * it there), against the board's known facts below and QEMU's device models: the board query, GPIO
 * function/set/clear/level, the pulls where QEMU keeps them, the system timer, SPI0 against an SPI
 * flash (m25p80: a JEDEC ID read), BSC1 against an EEPROM (at24c-eeprom at 0x50, its contents the
 * image that boot.sh gives it) and a NACK at an empty address.
 *
 * QEMU's models are not the hardware: what they cannot judge is skipped, with the reason. One line
 * per check ("PASS name", "FAIL name: why", "SKIP name: why"), then
 * "board-check BOARD BITS-bit: N passed, N failed, N skipped". Exit status 0 when nothing failed. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "sorvel.h"

/* The facts of each emulated board: what QEMU emulates and the library should find there. */
typedef struct {
    const char* name;
    uint32_t peri_base; /* physical address of bus address 0x7E000000 */
    int soc;            /* the SoC generation: 1 first, 2 Pi 2, 3 Pi 3, 4 Pi 4 */
    int gpio_count;     /* 54, or 58 on the Pi 4 */
    int pull_registers; /* 1: the Pi 4's pull registers (QEMU stores them) */
    const char* model;  /* the device tree's model (Debian's tree for the board) */
} board_facts;

static const board_facts kBoards[] = {
    {"raspi0", 0x20000000u, 1, 54, 0, "Raspberry Pi Zero"},
    {"raspi2b", 0x3F000000u, 2, 54, 0, "Raspberry Pi 2 Model B"},
    {"raspi3b", 0x3F000000u, 3, 54, 0, "Raspberry Pi 3 Model B"},
    {"raspi4b", 0xFE000000u, 4, 58, 1, "Raspberry Pi 4 Model B"},
};

/* The EEPROM's image (boot.sh writes the same): byte i is (i * 7 + 3) & 0xFF. */
static uint8_t eeprom_byte(unsigned i) { return (uint8_t)((i * 7u + 3u) & 0xFFu); }

static int passed, failed, skipped;

static void check(int ok, const char* name, const char* why, ...) {
    if (ok) {
        printf("PASS %s\n", name);
        ++passed;
        return;
    }
    va_list ap;
    va_start(ap, why);
    printf("FAIL %s: ", name);
    vprintf(why, ap);
    printf("\n");
    va_end(ap);
    ++failed;
}

static void skip(const char* name, const char* why) {
    printf("SKIP %s: %s\n", name, why);
    ++skipped;
}

/* Begins SPI0 or BSC1 (its begin function) the way a program does on a board, where a kernel driver
 * may own the controller: the library must then refuse it, and take it once the driver is unbound
 * (as its message says). QEMU's Debian kernels bind their built-in drivers where the device tree
 * enables the controller. 1 when the controller is this program's to use. */
static int claim(const board_facts* b, const char* name, int (*begin)(void), uint32_t offset,
                 const char* kind) {
    char device[64], link[160], driver[160];
    snprintf(device, sizeof device, "%x.%s", (unsigned)(b->peri_base + offset), kind);
    snprintf(link, sizeof link, "/sys/bus/platform/devices/%s/driver", device);
    const ssize_t n = readlink(link, driver, sizeof driver - 1);
    char what[96];
    if (n <= 0) {
        snprintf(what, sizeof what, "%s: begin (no kernel driver bound)", name);
        const int ok = begin();
        check(ok == 1, what, "refused");
        return ok == 1;
    }
    snprintf(what, sizeof what, "%s: begin refuses the kernel's driver", name);
    fflush(stdout);
    check(begin() == 0, what, "the library took %s from its bound driver", device);
    char unbind[200];
    snprintf(unbind, sizeof unbind, "%s/unbind", link);
    FILE* f = fopen(unbind, "w");
    const int written = f != NULL && fputs(device, f) >= 0;
    if (f != NULL && fclose(f) != 0) {
        check(0, what, "unbinding %s failed", device);
        return 0;
    }
    snprintf(what, sizeof what, "%s: begin once the driver is unbound", name);
    const int ok = written && begin() == 1;
    check(ok, what, "refused");
    return ok;
}

static double seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The board query, where the library has one: what sorvel_init() decided, against the facts. */
static void check_board_query(const board_facts* b) {
    const sorvel_board_info* info = sorvel_board();
    check(info != NULL, "board query", "sorvel_board() gave NULL");
    if (info == NULL) return;
    check(info->peri_base == b->peri_base, "board query: peripheral base", "0x%08X, expected 0x%08X",
          (unsigned)info->peri_base, (unsigned)b->peri_base);
    /* Without a revision code the base decides, and 0x3F000000 counts as the Pi 3's SoC. */
    const int soc = info->has_revision            ? b->soc
                    : b->peri_base == 0x20000000u ? 1
                    : b->peri_base == 0x3F000000u ? 3
                                                  : 4;
    check((int)info->soc == soc, "board query: SoC generation", "%d, expected %d", (int)info->soc, soc);
    check(info->gpio_count == b->gpio_count && sorvel_gpio_count() == b->gpio_count,
          "board query: GPIO count", "%d (sorvel_gpio_count() %d), expected %d", info->gpio_count,
          sorvel_gpio_count(), b->gpio_count);
    check(info->oscillator_hz == (b->soc == 4 ? 54000000u : 19200000u), "board query: oscillator", "%u Hz",
          (unsigned)info->oscillator_hz);
    check(info->core_clock_hz != 0 && info->core_clock_hz == sorvel_core_clock_hz(),
          "board query: core clock", "%u Hz, sorvel_core_clock_hz() %u", (unsigned)info->core_clock_hz,
          (unsigned)sorvel_core_clock_hz());
    /* With neither the firmware's answer (Debian's kernels have no /dev/vcio) nor a revision code,
       the generation's default: 250 MHz on the first generation, which cannot tell the Zero (400
       MHz) from the boards at 250 MHz then; the slower figure keeps every bus within its speed. */
    if (!info->has_revision && info->core_clock_source == SORVEL_CLOCK_BOARD_DEFAULT) {
        const uint32_t expected = soc == 1 ? 250000000u : soc == 3 ? 400000000u : 500000000u;
        check(info->core_clock_hz == expected, "board query: default core clock", "%u Hz, expected %u Hz",
              (unsigned)info->core_clock_hz, (unsigned)expected);
    }
    check(strncmp(info->model, b->model, strlen(b->model)) == 0, "board query: model",
          "\"%s\", expected \"%s\"", info->model, b->model);
    skip("board query: revision code",
         "QEMU boots the kernel without the board's firmware, which is what gives the revision code");
    printf("board: model \"%s\", revision %s0x%06X, core clock %u Hz (%s)\n", info->model,
           info->has_revision ? "" : "none read, ", (unsigned)info->revision, (unsigned)info->core_clock_hz,
           info->core_clock_source == SORVEL_CLOCK_FIRMWARE ? "firmware" : "board default");
}

/* GPIO function, set, clear and level on a pin of each bank, and the last pin of the board. */
static void check_gpio(const board_facts* b) {
    const uint8_t pins[] = {17, 27, 40, (uint8_t)(b->gpio_count - 1)};
    for (unsigned k = 0; k < sizeof pins; ++k) {
        const uint8_t pin = pins[k];
        char name[64];
        sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_OUTP);
        snprintf(name, sizeof name, "gpio %u: function output", pin);
        check(sorvel_gpio_get_fsel(pin) == SORVEL_GPIO_FSEL_OUTP, name, "read back %u",
              sorvel_gpio_get_fsel(pin));
        sorvel_gpio_set(pin);
        snprintf(name, sizeof name, "gpio %u: set, level high", pin);
        check(sorvel_gpio_lev(pin) == 1, name, "level %u", sorvel_gpio_lev(pin));
        snprintf(name, sizeof name, "gpio %u: level in its bank word", pin);
        check(((sorvel_gpio_lev_bank(pin / 32) >> (pin % 32)) & 1u) == 1, name, "bank %u reads 0x%08X",
              pin / 32, (unsigned)sorvel_gpio_lev_bank(pin / 32));
        sorvel_gpio_clr(pin);
        snprintf(name, sizeof name, "gpio %u: clear, level low", pin);
        check(sorvel_gpio_lev(pin) == 0, name, "level %u", sorvel_gpio_lev(pin));
        sorvel_gpio_write(pin, 1);
        snprintf(name, sizeof name, "gpio %u: write 1, level high", pin);
        check(sorvel_gpio_lev(pin) == 1, name, "level %u", sorvel_gpio_lev(pin));
        sorvel_gpio_write(pin, 0);
        sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_ALT3);
        snprintf(name, sizeof name, "gpio %u: function alt3", pin);
        check(sorvel_gpio_get_fsel(pin) == SORVEL_GPIO_FSEL_ALT3, name, "read back %u",
              sorvel_gpio_get_fsel(pin));
        sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_INPT);
        snprintf(name, sizeof name, "gpio %u: function input", pin);
        check(sorvel_gpio_get_fsel(pin) == SORVEL_GPIO_FSEL_INPT, name, "read back %u",
              sorvel_gpio_get_fsel(pin));
    }
    /* Several pins of bank 0 at once: 22, 23 and 24 set, then 23 cleared. */
    const uint32_t mask = (1u << 22) | (1u << 23) | (1u << 24);
    for (uint8_t pin = 22; pin <= 24; ++pin) sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_set_multi(mask);
    sorvel_gpio_clr_multi(1u << 23);
    check((sorvel_gpio_lev_bank(0) & mask) == ((1u << 22) | (1u << 24)), "gpio 22-24: set and clear several",
          "bank 0 reads 0x%08X", (unsigned)sorvel_gpio_lev_bank(0));
    sorvel_gpio_clr_multi(mask);
    for (uint8_t pin = 22; pin <= 24; ++pin) sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_INPT);
}

/* Pulls: only the Pi 4's registers hold what QEMU can show (it stores them without acting). */
static void check_pulls(const board_facts* b) {
    if (!b->pull_registers) {
        skip("pulls", "QEMU accepts the pull-control sequence but keeps no pull and moves no level");
        return;
    }
    const struct {
        uint8_t pin, pud, field;
    } cases[] = {{17, SORVEL_GPIO_PUD_UP, 1},
                 {17, SORVEL_GPIO_PUD_DOWN, 2},
                 {18, SORVEL_GPIO_PUD_DOWN, 2},
                 {57, SORVEL_GPIO_PUD_UP, 1},
                 {17, SORVEL_GPIO_PUD_OFF, 0}};
    for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        char name[64];
        const uint8_t pin = cases[k].pin;
        sorvel_gpio_set_pud(pin, cases[k].pud);
        const uint32_t reg = sorvel_gpio[0xE4 / 4 + pin / 16];
        const unsigned field = (reg >> (2 * (pin % 16))) & 3u;
        snprintf(name, sizeof name, "pull %u: set_pud %u, register field", pin, cases[k].pud);
        check(field == cases[k].field, name, "field %u, expected %u (register 0x%08X)", field, cases[k].field,
              (unsigned)reg);
        snprintf(name, sizeof name, "pull %u: read back %u", pin, cases[k].pud);
        check(sorvel_gpio_get_pud(pin) == cases[k].pud, name, "sorvel_gpio_get_pud gave %u",
              sorvel_gpio_get_pud(pin));
    }
    skip("pulls: the level they give", "QEMU stores the Pi 4's pull registers without acting on the levels");
}

static void check_timer(void) {
    const uint64_t a = sorvel_st_read();
    const double t0 = seconds();
    sorvel_delayMicroseconds(20000);
    const uint64_t b = sorvel_st_read();
    const double elapsed = seconds() - t0;
    check(b - a >= 20000, "system timer: a 20 ms wait moves it at least 20000", "moved %llu",
          (unsigned long long)(b - a));
    /* One count a microsecond: the counter against the kernel's clock over the same wait. */
    const double ratio = (double)(b - a) / (elapsed * 1e6);
    check(ratio > 0.5 && ratio < 2.0, "system timer: counts microseconds", "%.0f counts in %.6f s",
          (double)(b - a), elapsed);
}

static void check_spi(const board_facts* b) {
    if (!claim(b, "spi0", sorvel_spi_begin, 0x204000, "spi")) return;
    sorvel_spi_setClockDivider(64);
    sorvel_spi_setDataMode(SORVEL_SPI_MODE0);
    sorvel_spi_chipSelect(0);
    const char tx[4] = {(char)0x9F, 0, 0, 0}; /* READ IDENTIFICATION */
    char rx[4] = {0, 0, 0, 0};
    sorvel_spi_transfernb(tx, rx, sizeof tx);
    const uint8_t id[3] = {(uint8_t)rx[1], (uint8_t)rx[2], (uint8_t)rx[3]};
    check(id[0] == 0x20 && id[1] == 0x20 && id[2] == 0x14, "spi0: flash JEDEC ID 20 20 14",
          "read %02X %02X %02X", id[0], id[1], id[2]);
    sorvel_spi_end();
    skip("spi0: chip selects", "QEMU's SPI model has no chip-select lines (the flash is always selected)");
}

static void check_i2c(const board_facts* b) {
    if (!claim(b, "bsc1", sorvel_i2c_begin, 0x804000, "i2c")) return;
    sorvel_i2c_setClockDivider(2500);
    sorvel_i2c_setSlaveAddress(0x50);
    /* A read at the EEPROM's current address, 0 after the boot: the image's first 16 bytes. */
    char buf[16];
    memset(buf, 0, sizeof buf);
    const uint8_t reason = sorvel_i2c_read(buf, sizeof buf);
    check(reason == SORVEL_I2C_REASON_OK, "bsc1: EEPROM read, reason OK", "reason %u", reason);
    unsigned bad = 0;
    for (unsigned i = 0; i < sizeof buf; ++i) bad += (uint8_t)buf[i] != eeprom_byte(i);
    check(bad == 0, "bsc1: EEPROM read gives its image", "%u of 16 bytes differ (first %02X, expected %02X)",
          bad, (uint8_t)buf[0], eeprom_byte(0));
    /* The next read goes on where the last ended. */
    memset(buf, 0, sizeof buf);
    (void)sorvel_i2c_read(buf, 4);
    check((uint8_t)buf[0] == eeprom_byte(16) && (uint8_t)buf[3] == eeprom_byte(19),
          "bsc1: EEPROM read goes on", "read %02X..%02X, expected %02X..%02X", (uint8_t)buf[0],
          (uint8_t)buf[3], eeprom_byte(16), eeprom_byte(19));

    sorvel_i2c_setSlaveAddress(0x3C);
    check(sorvel_i2c_read(buf, 1) == SORVEL_I2C_REASON_ERROR_NACK, "bsc1: read from an empty address: NACK",
          "another reason");
    sorvel_i2c_end();
    skip("bsc1: EEPROM write, and a write to an empty address",
         "QEMU's I2C model drops the FIFO bytes written before the start, where the library queues them as "
         "the "
         "controller allows, and then waits for them (no DONE, not even after a NACK)");
    skip("bsc1: repeated start", "QEMU's I2C model has no repeated start");
}

int main(int argc, char** argv) {
    const board_facts* b = NULL;
    for (unsigned i = 0; argc == 2 && i < sizeof kBoards / sizeof kBoards[0]; ++i) {
        if (strcmp(argv[1], kBoards[i].name) == 0) b = &kBoards[i];
    }
    if (b == NULL) {
        fprintf(stderr, "sorvel-board-check: usage: sorvel-board-check raspi0|raspi2b|raspi3b|raspi4b\n");
        return 2;
    }
    const int bits = (int)(sizeof(void*) * 8);
    fflush(stdout);
    const int ok = sorvel_init();
    fflush(stderr);
    check(ok, "init", "sorvel_init() failed");
    if (ok) {
        check_board_query(b);
        check_gpio(b);
        check_pulls(b);
        check_timer();
        check_spi(b);
        check_i2c(b);
        skip("pads", "QEMU does not model the pad-control block");
        skip("pwm", "QEMU does not model PWM (and its clock manager never reports BUSY)");
        sorvel_close();
    }
    fflush(stdout);
    printf("board-check %s %d-bit: drives the board: %s\n", b->name, bits, ok ? "yes" : "no");
    printf("board-check %s %d-bit: %d passed, %d failed, %d skipped\n", b->name, bits, passed, failed,
           skipped);
    return failed == 0 ? 0 : 1;
}
