/* SPDX-License-Identifier: MIT */
/* bme280: one forced measurement of a BME280 temperature, pressure and humidity sensor on I2C.
 *
 * The sensor sits at 7-bit address 0x76 on the header's I2C pins (SDA on pin 3 = GPIO 2, SCL on
 * pin 5 = GPIO 3). The program checks the chip id (0x60), reads the calibration words, starts a
 * forced measurement with 1x oversampling of all three, waits for the status register's
 * measuring bit to fall, reads the results in one burst and compensates them with the integer
 * formulas of the sensor's datasheet.
 *
 * Under the simulator, with the sensor part in the box:
 *
 *   sorvel-sim --i2c 0x76=bme280:temp=21.5,press=1013.2,hum=40 ./bme280
 *
 * Needs root on a board. Exit status 0 when the sensor answered, 1 otherwise. */

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "sorvel.h"

#define BME280_ADDRESS 0x76

static int read_registers(uint8_t reg, uint8_t* buf, uint32_t len) {
    char pointer = (char)reg;
    uint8_t reason = sorvel_i2c_read_register_rs(&pointer, (char*)buf, len);
    if (reason != SORVEL_I2C_REASON_OK) {
        fprintf(stderr, "bme280: reading register 0x%02X failed (reason %u)\n", reg, reason);
        return 0;
    }
    return 1;
}

static int write_register(uint8_t reg, uint8_t value) {
    char buf[2] = {(char)reg, (char)value};
    return sorvel_i2c_write(buf, 2) == SORVEL_I2C_REASON_OK;
}

static uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static int16_t s16(const uint8_t* p) { return (int16_t)u16(p); }

int main(void) {
    if (!sorvel_init()) return 1;
    if (!sorvel_i2c_begin()) {
        sorvel_close();
        return 1;
    }
    sorvel_i2c_setSlaveAddress(BME280_ADDRESS);
    sorvel_i2c_set_baudrate(100000);

    int ok = 0;
    uint8_t id = 0, c[26], h[7], status = 0, d[8];
    if (!read_registers(0xD0, &id, 1)) goto out;
    if (id != 0x60) {
        fprintf(stderr, "bme280: chip id 0x%02X, not a BME280 (0x60)\n", id);
        goto out;
    }
    if (!read_registers(0x88, c, 26) || !read_registers(0xE1, h, 7)) goto out;
    const uint16_t T1 = u16(c + 0), P1 = u16(c + 6);
    const int16_t T2 = s16(c + 2), T3 = s16(c + 4), P2 = s16(c + 8), P3 = s16(c + 10), P4 = s16(c + 12),
                  P5 = s16(c + 14), P6 = s16(c + 16), P7 = s16(c + 18), P8 = s16(c + 20), P9 = s16(c + 22);
    const uint8_t H1 = c[25], H3 = h[2];
    const int16_t H2 = s16(h + 0);
    const int16_t H4 = (int16_t)((int8_t)h[3] * 16 | (h[4] & 0x0F));
    const int16_t H5 = (int16_t)((int8_t)h[5] * 16 | (h[4] >> 4));
    const int8_t H6 = (int8_t)h[6];

    /* Humidity oversampling first (it takes effect with the ctrl_meas write), then forced mode. */
    if (!write_register(0xF2, 0x01) || !write_register(0xF4, (1 << 5) | (1 << 2) | 1)) {
        fprintf(stderr, "bme280: starting the measurement failed\n");
        goto out;
    }
    do {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
        if (!read_registers(0xF3, &status, 1)) goto out;
    } while (status & 0x08);
    if (!read_registers(0xF7, d, 8)) goto out;
    const int32_t adc_P = (int32_t)((uint32_t)d[0] << 12 | (uint32_t)d[1] << 4 | d[2] >> 4);
    const int32_t adc_T = (int32_t)((uint32_t)d[3] << 12 | (uint32_t)d[4] << 4 | d[5] >> 4);
    const int32_t adc_H = (int32_t)((uint32_t)d[6] << 8 | d[7]);

    /* The datasheet's compensation: temperature in 0.01 degC, pressure in Pa/256, humidity in %RH/1024. */
    int32_t var1 = ((((adc_T >> 3) - ((int32_t)T1 << 1))) * ((int32_t)T2)) >> 11;
    int32_t var2 =
        (((((adc_T >> 4) - ((int32_t)T1)) * ((adc_T >> 4) - ((int32_t)T1))) >> 12) * ((int32_t)T3)) >> 14;
    const int32_t t_fine = var1 + var2;
    const int32_t t = (t_fine * 5 + 128) >> 8;

    int64_t v1 = ((int64_t)t_fine) - 128000;
    int64_t v2 = v1 * v1 * (int64_t)P6;
    v2 = v2 + ((v1 * (int64_t)P5) * ((int64_t)1 << 17));
    v2 = v2 + (((int64_t)P4) * ((int64_t)1 << 35));
    v1 = ((v1 * v1 * (int64_t)P3) >> 8) + ((v1 * (int64_t)P2) * ((int64_t)1 << 12));
    v1 = ((((int64_t)1) << 47) + v1) * ((int64_t)P1) >> 33;
    int64_t p = 0;
    if (v1 != 0) {
        p = 1048576 - adc_P;
        p = (((p * ((int64_t)1 << 31)) - v2) * 3125) / v1;
        v1 = (((int64_t)P9) * (p >> 13) * (p >> 13)) >> 25;
        v2 = (((int64_t)P8) * p) >> 19;
        p = ((p + v1 + v2) >> 8) + (((int64_t)P7) << 4);
    }

    int32_t x = t_fine - ((int32_t)76800);
    x = (((((adc_H << 14) - (((int32_t)H4) << 20) - (((int32_t)H5) * x)) + ((int32_t)16384)) >> 15) *
         (((((((x * ((int32_t)H6)) >> 10) * (((x * ((int32_t)H3)) >> 11) + ((int32_t)32768))) >> 10) +
            ((int32_t)2097152)) *
               ((int32_t)H2) +
           8192) >>
          14));
    x = (x - (((((x >> 15) * (x >> 15)) >> 7) * ((int32_t)H1)) >> 4));
    x = x < 0 ? 0 : x > 419430400 ? 419430400 : x;
    const uint32_t hum = (uint32_t)(x >> 12);

    printf("temperature %.2f degC, pressure %.2f hPa, humidity %.2f %%RH\n", t / 100.0, (double)p / 25600.0,
           hum / 1024.0);
    ok = 1;
out:
    sorvel_i2c_end();
    sorvel_close();
    return ok ? 0 : 1;
}
