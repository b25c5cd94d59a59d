/* SPDX-License-Identifier: MIT */
/* A library program for the runner's device tests: it reads and writes the SPI and I2C devices
 * through the library, as any program on a board would.
 *   adc CS CH [COUNT GAP_US]    read ADC channel CH on chip select CS (COUNT times, GAP_US apart)
 *   temp ADDR [COUNT GAP_US]    read the sensor's temperature pair at ADDR, print it in degC
 *   spi CS BYTE                 one SPI transfer of BYTE, print what came back
 *   eeprom-read ADDR OFFSET     read one byte of a 24C32 EEPROM
 *   eeprom-write ADDR OFFSET V  write one byte of a 24C32 EEPROM (and wait out its write cycle)
 *   hold spi0|bsc1 PROGRAM...   begin the controller, run PROGRAM while holding it, end it, run
 *                               PROGRAM again; prints "held", then each run's exit status
 * Exit status 1 when sorvel_init fails or an I2C transfer (or a begin) is refused. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sorvel.h"

static unsigned long number(const char* s) { return strtoul(s, NULL, 0); }

static int adc(int argc, char** argv) {
    unsigned cs = (unsigned)number(argv[2]), ch = (unsigned)number(argv[3]);
    int count = argc > 4 ? atoi(argv[4]) : 1;
    unsigned gap = argc > 5 ? (unsigned)number(argv[5]) : 0;
    if (!sorvel_spi_begin()) return 1;
    sorvel_spi_setClockDivider(256); /* about 1 MHz: a frame takes 24 us, not 6 ms */
    sorvel_spi_chipSelect((uint8_t)cs);
    for (int i = 0; i < count; ++i) {
        char frame[3] = {1, (char)(0x80 | (ch << 4)), 0};
        sorvel_spi_transfern(frame, 3);
        printf("%u\n", ((unsigned)(frame[1] & 3) << 8) | (unsigned char)frame[2]);
        if (gap != 0) sorvel_delayMicroseconds(gap);
    }
    sorvel_spi_end();
    return 0;
}

static int temp(int argc, char** argv) {
    int count = argc > 3 ? atoi(argv[3]) : 1;
    unsigned gap = argc > 4 ? (unsigned)number(argv[4]) : 0;
    if (!sorvel_i2c_begin()) return 1;
    sorvel_i2c_setSlaveAddress((uint8_t)number(argv[2]));
    for (int i = 0; i < count; ++i) {
        char reg = 0, t[2];
        if (sorvel_i2c_read_register_rs(&reg, t, 2) != 0) return 1;
        int raw = (int16_t)(((unsigned)(unsigned char)t[0] << 8) | (unsigned char)t[1]);
        printf("%.4f\n", raw / 256.0);
        if (gap != 0) sorvel_delayMicroseconds(gap);
    }
    sorvel_i2c_end();
    return 0;
}

static int eeprom(int write, char** argv) {
    unsigned offset = (unsigned)number(argv[3]);
    char buf[3] = {(char)(offset >> 8), (char)offset, 0};
    if (!sorvel_i2c_begin()) return 1;
    sorvel_i2c_setSlaveAddress((uint8_t)number(argv[2]));
    if (write) {
        buf[2] = (char)number(argv[4]);
        if (sorvel_i2c_write(buf, 3) != 0) return 1;
        sorvel_delay(20); /* the chip's write cycle */
    } else {
        if (sorvel_i2c_write_read_rs(buf, 2, buf + 2, 1) != 0) return 1;
        printf("0x%02x\n", (unsigned char)buf[2]);
    }
    sorvel_i2c_end();
    return 0;
}

/* PROGRAM's exit status (-1 if it could not be run). */
static int run(char** argv) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

static int hold(char** argv) {
    int spi = strcmp(argv[2], "spi0") == 0;
    if (!(spi ? sorvel_spi_begin() : sorvel_i2c_begin())) return 1;
    printf("held\n");
    printf("while held: %d\n", run(argv + 3));
    if (spi) {
        sorvel_spi_end();
    } else {
        sorvel_i2c_end();
    }
    printf("after the end: %d\n", run(argv + 3));
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3 || !sorvel_init()) return 1;
    int status = 2;
    if (strcmp(argv[1], "adc") == 0 && argc >= 4) status = adc(argc, argv);
    if (strcmp(argv[1], "temp") == 0) status = temp(argc, argv);
    if (strcmp(argv[1], "spi") == 0 && argc == 4) {
        status = 1;
        if (sorvel_spi_begin()) {
            sorvel_spi_chipSelect((uint8_t)number(argv[2]));
            printf("0x%02x\n", sorvel_spi_transfer((uint8_t)number(argv[3])));
            sorvel_spi_end();
            status = 0;
        }
    }
    if (strcmp(argv[1], "hold") == 0 && argc >= 4) status = hold(argv);
    if (strcmp(argv[1], "eeprom-read") == 0 && argc == 4) status = eeprom(0, argv);
    if (strcmp(argv[1], "eeprom-write") == 0 && argc == 5) status = eeprom(1, argv);
    sorvel_close();
    return status;
}
