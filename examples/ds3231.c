/* SPDX-License-Identifier: MIT */
/* ds3231: set and read a DS3231 real-time clock.
 *
 * Usage: ds3231 [YYYY-MM-DDTHH:MM:SS]
 *
 * The clock sits at 7-bit address 0x68 on the header's I2C pins (SDA GPIO 2, SCL GPIO 3). With
 * an argument the program sets the clock to it (24-hour mode, weekday 1 for Sunday) and clears the
 * oscillator-stopped flag; then it reads the time and the temperature in one burst each, waits two
 * seconds and reads the time again. A set oscillator-stopped flag means the clock lost its time
 * (no battery): the program says so.
 *
 * Under the simulator, with the clock part in the box (it counts in virtual time):
 *
 *   sorvel-sim --i2c 0x68=ds3231:time=2026-07-04T23:59:58,temp=21.25 ./ds3231
 *
 * Needs root on a board. Exit status 0 when the clock answered, 1 otherwise. */

#include <stdint.h>
#include <stdio.h>

#include "sorvel.h"

#define RTC 0x68

static const char* const kDays[] = {"?", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

static unsigned from_bcd(uint8_t v) { return (v >> 4) * 10u + (v & 0x0Fu); }
static uint8_t to_bcd(unsigned v) { return (uint8_t)((v / 10) << 4 | (v % 10)); }

static int read_regs(uint8_t reg, uint8_t* buf, uint32_t len) {
    const char pointer = (char)reg;
    return sorvel_i2c_read_register_rs(&pointer, (char*)buf, len) == SORVEL_I2C_REASON_OK;
}

static int print_time(void) {
    uint8_t t[7];
    if (!read_regs(0x00, t, sizeof t)) return 0;
    const unsigned year = 2000 + from_bcd(t[6]) + ((t[5] & 0x80) != 0 ? 100 : 0);
    printf("ds3231: %s %04u-%02u-%02u %02u:%02u:%02u\n", kDays[t[3] & 7], year, from_bcd(t[5] & 0x1F),
           from_bcd(t[4]), from_bcd(t[2] & 0x3F), from_bcd(t[1]), from_bcd(t[0]));
    return 1;
}

/* Day of the week, 0 for Sunday (Zeller's congruence, Gregorian). */
static unsigned weekday(unsigned y, unsigned m, unsigned d) {
    if (m < 3) {
        m += 12;
        --y;
    }
    return (d + 13 * (m + 1) / 5 + y + y / 4 - y / 100 + y / 400 + 6) % 7;
}

int main(int argc, char** argv) {
    if (!sorvel_init()) return 1;
    if (!sorvel_i2c_begin()) {
        sorvel_close();
        return 1;
    }
    sorvel_i2c_setSlaveAddress(RTC);
    sorvel_i2c_set_baudrate(100000);
    int ok = 0;
    if (argc > 1) {
        unsigned y, mo, d, h, mi, s;
        if (sscanf(argv[1], "%4u-%2u-%2uT%2u:%2u:%2u", &y, &mo, &d, &h, &mi, &s) != 6 || y < 2000 ||
            y > 2199) {
            fprintf(stderr, "usage: ds3231 [YYYY-MM-DDTHH:MM:SS]\n");
            goto out;
        }
        const uint8_t set[] = {0x00,
                               to_bcd(s),
                               to_bcd(mi),
                               to_bcd(h),
                               (uint8_t)(weekday(y, mo, d) + 1),
                               to_bcd(d),
                               (uint8_t)((y >= 2100 ? 0x80 : 0) | to_bcd(mo)),
                               to_bcd(y % 100)};
        const uint8_t status[] = {0x0F, 0x00};
        if (sorvel_i2c_write((const char*)set, sizeof set) != SORVEL_I2C_REASON_OK ||
            sorvel_i2c_write((const char*)status, sizeof status) != SORVEL_I2C_REASON_OK) {
            fprintf(stderr, "ds3231: setting the clock failed\n");
            goto out;
        }
    }
    uint8_t status = 0, temp[2];
    if (!read_regs(0x0F, &status, 1) || !read_regs(0x11, temp, 2)) {
        fprintf(stderr, "ds3231: no clock at 0x%02X\n", RTC);
        goto out;
    }
    if (status & 0x80) printf("ds3231: the oscillator stopped: the time is not kept\n");
    printf("ds3231: %.2f degC\n", (int8_t)temp[0] + (temp[1] >> 6) * 0.25);
    if (!print_time()) goto out;
    sorvel_delay(2000);
    if (!print_time()) goto out;
    ok = 1;
out:
    sorvel_i2c_end();
    sorvel_close();
    return ok ? 0 : 1;
}
