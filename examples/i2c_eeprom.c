/* SPDX-License-Identifier: MIT */
/* i2c_eeprom: write one page of a 24C32 serial EEPROM and read it back.
 *
 * The EEPROM sits at 7-bit address 0x50 on the header's I2C pins (SDA on pin 3 = GPIO 2, SCL on
 * pin 5 = GPIO 3). A 24C32 holds 4096 bytes in 32-byte pages and takes a 2-byte memory address,
 * most significant byte first, at the start of every write:
 *
 *   page write   START, 0x50+W, address high, address low, up to 32 data bytes, STOP
 *   random read  START, 0x50+W, address high, address low, repeated START, 0x50+R, data..., STOP
 *
 * The STOP of a page write starts the chip's internal write cycle (up to 5 ms), during which it
 * does not acknowledge its own address. Rather than sleeping for the worst case, the program
 * polls: it repeats a write of the two address bytes alone until the chip acknowledges again.
 * A write without data bytes starts no write cycle, so the poll changes no memory.
 *
 * Needs root on a board (it maps the peripherals from /dev/mem). Overwrites the page at
 * PAGE_ADDRESS. Exit status 0 when the page reads back as written, 1 otherwise. */

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sorvel.h"

#define EEPROM_ADDRESS 0x50
#define PAGE_SIZE 32
#define PAGE_ADDRESS 0x0100        /* must be a multiple of PAGE_SIZE: a page write wraps within its page */
#define WRITE_CYCLE_LIMIT_US 20000 /* give up if the chip stays busy this long (datasheet: 5 ms) */

static const char* reason_text(uint8_t reason) {
    switch (reason) {
        case SORVEL_I2C_REASON_OK:
            return "ok";
        case SORVEL_I2C_REASON_ERROR_NACK:
            return "no acknowledge";
        case SORVEL_I2C_REASON_ERROR_CLKT:
            return "clock-stretch timeout";
        case SORVEL_I2C_REASON_ERROR_DATA:
            return "not all bytes were moved";
        default:
            return "unknown reason";
    }
}

/* Acknowledge polling: returns 1 once the chip acknowledges a write of `address` (the end of its
 * write cycle), 0 on another error or when it is still busy after WRITE_CYCLE_LIMIT_US. */
static int wait_write_cycle(const char address[2]) {
    uint64_t start = sorvel_st_read();
    for (;;) {
        uint8_t reason = sorvel_i2c_write(address, 2);
        if (reason == SORVEL_I2C_REASON_OK) return 1;
        if (reason != SORVEL_I2C_REASON_ERROR_NACK) {
            fprintf(stderr, "i2c_eeprom: polling the write cycle: %s\n", reason_text(reason));
            return 0;
        }
        if (sorvel_st_read() - start > WRITE_CYCLE_LIMIT_US) {
            fprintf(stderr, "i2c_eeprom: still busy after %d us\n", WRITE_CYCLE_LIMIT_US);
            return 0;
        }
    }
}

static int write_and_verify(void) {
    const char address[2] = {(char)(PAGE_ADDRESS >> 8), (char)(PAGE_ADDRESS & 0xFF)};

    /* One transfer carries the address bytes and then the page. */
    char out[2 + PAGE_SIZE];
    memcpy(out, address, 2);
    for (int k = 0; k < PAGE_SIZE; ++k) out[2 + k] = (char)(0xA0 ^ (k * 7)); /* not 0xFF: erased */
    uint8_t reason = sorvel_i2c_write(out, sizeof out);
    if (reason != SORVEL_I2C_REASON_OK) {
        fprintf(stderr, "i2c_eeprom: page write: %s (is an EEPROM at 0x%02X?)\n", reason_text(reason),
                EEPROM_ADDRESS);
        return 0;
    }

    uint64_t written = sorvel_st_read();
    if (!wait_write_cycle(address)) return 0;
    printf("page of %d bytes at 0x%04X written, write cycle over after about %llu us\n", PAGE_SIZE,
           PAGE_ADDRESS, (unsigned long long)(sorvel_st_read() - written));

    /* Random read: the address bytes, then a repeated start into the read, so the address
     * pointer cannot be moved in between. */
    char in[PAGE_SIZE];
    memset(in, 0, sizeof in);
    char pointer[2];
    memcpy(pointer, address, 2);
    reason = sorvel_i2c_write_read_rs(pointer, 2, in, PAGE_SIZE);
    if (reason != SORVEL_I2C_REASON_OK) {
        fprintf(stderr, "i2c_eeprom: read back: %s\n", reason_text(reason));
        return 0;
    }

    for (int k = 0; k < PAGE_SIZE; ++k) {
        if (in[k] != out[2 + k]) {
            fprintf(stderr, "i2c_eeprom: byte %d at 0x%04X reads 0x%02X, wrote 0x%02X\n", k, PAGE_ADDRESS + k,
                    (unsigned)(uint8_t)in[k], (unsigned)(uint8_t)out[2 + k]);
            return 0;
        }
    }
    printf("read back %d bytes: all match\n", PAGE_SIZE);
    return 1;
}

int main(void) {
    if (!sorvel_init()) return 1; /* sorvel_init has said why */

    /* Hand GPIO 2 and 3 to the I2C controller, then address the EEPROM at 100 kHz. The slave
     * address and the clock stay in the controller's registers for every transfer that follows. */
    if (!sorvel_i2c_begin()) { /* a kernel driver or another process has BSC1: it has said which */
        sorvel_close();
        return 1;
    }
    sorvel_i2c_setSlaveAddress(EEPROM_ADDRESS);
    sorvel_i2c_set_baudrate(100000);

    int ok = write_and_verify();

    /* Give the pins back (inputs) and release the mappings, on success and failure alike. */
    sorvel_i2c_end();
    sorvel_close();
    return ok ? 0 : 1;
}
