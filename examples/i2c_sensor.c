/* SPDX-License-Identifier: MIT */
/* i2c_sensor: identify an I2C register-map sensor and read its temperature.
 *
 * The sensor sits at 7-bit address 0x48 on the header's I2C pins (SDA on pin 3 = GPIO 2, SCL on
 * pin 5 = GPIO 3). Its registers sit behind an auto-incrementing register pointer: a write of one
 * byte sets the pointer, and a read that follows returns the registers from there on. A
 * repeated-start transfer does both in one go, so no other master can move the pointer in between.
 *
 *   WHO_AM_I (0x0F)      reads 0xA5 on the part this program expects
 *   temperature (0x00)   two bytes, most significant first: a left-justified 12-bit two's
 *                        complement value in 1/16 degree C steps
 *
 * Needs root on a board (it maps the peripherals from /dev/mem). Exit status 0 when the sensor
 * answered as expected, 1 otherwise. */

#include <stdint.h>
#include <stdio.h>

#include "sorvel.h"

#define SENSOR_ADDRESS 0x48
#define REG_TEMPERATURE 0x00
#define REG_WHO_AM_I 0x0F
#define WHO_AM_I_EXPECTED 0xA5

static const char* reason_text(uint8_t reason) {
    switch (reason) {
        case SORVEL_I2C_REASON_OK:
            return "ok";
        case SORVEL_I2C_REASON_ERROR_NACK:
            return "no acknowledge (is the sensor connected, at this address?)";
        case SORVEL_I2C_REASON_ERROR_CLKT:
            return "clock-stretch timeout";
        case SORVEL_I2C_REASON_ERROR_DATA:
            return "not all bytes were received";
        default:
            return "unknown reason";
    }
}

/* Reads `len` registers from `reg` on: the register pointer byte, then a repeated start into the
 * read. Prints what went wrong and returns 0 on failure, 1 on success. */
static int read_registers(uint8_t reg, uint8_t* buf, uint32_t len) {
    char pointer = (char)reg;
    uint8_t reason = sorvel_i2c_read_register_rs(&pointer, (char*)buf, len);
    if (reason != SORVEL_I2C_REASON_OK) {
        fprintf(stderr, "i2c_sensor: reading register 0x%02X failed: %s\n", reg, reason_text(reason));
        return 0;
    }
    return 1;
}

int main(void) {
    if (!sorvel_init()) return 1; /* sorvel_init has said why */

    /* Hand GPIO 2 and 3 to the I2C controller, then address the sensor at 100 kHz. The slave
     * address and the clock stay in the controller's registers for every transfer that follows. */
    if (!sorvel_i2c_begin()) { /* a kernel driver or another process has BSC1: it has said which */
        sorvel_close();
        return 1;
    }
    sorvel_i2c_setSlaveAddress(SENSOR_ADDRESS);
    sorvel_i2c_set_baudrate(100000);

    int ok = 0;
    uint8_t who = 0;
    uint8_t temp[2] = {0, 0};
    if (read_registers(REG_WHO_AM_I, &who, 1)) {
        printf("WHO_AM_I (0x%02X): 0x%02X\n", REG_WHO_AM_I, who);
        if (who != WHO_AM_I_EXPECTED) {
            fprintf(stderr, "i2c_sensor: expected WHO_AM_I 0x%02X, this is another part\n",
                    WHO_AM_I_EXPECTED);
        } else if (read_registers(REG_TEMPERATURE, temp, 2)) {
            /* Both bytes come from one read, so they belong to the same conversion. The value is
             * left-justified: the low 4 bits of the second byte are not part of it, and
             * as a 16-bit value it counts 1/256 degree steps. */
            int16_t raw = (int16_t)(uint16_t)(((temp[0] << 8) | temp[1]) & 0xFFF0);
            printf("temperature raw 0x%02X%02X: %.4f degC\n", temp[0], temp[1], raw / 256.0);
            ok = 1;
        }
    }

    /* Give the pins back (inputs) and release the mappings, on success and failure alike. */
    sorvel_i2c_end();
    sorvel_close();
    return ok ? 0 : 1;
}
