/* SPDX-License-Identifier: MIT */
/* spi_eeprom: write one page of a 25xx-series SPI EEPROM (25LC256 and alike) and read it back.
 *
 * The EEPROM's chip select goes to header pin 24 (CE0, GPIO 8); SCK, MOSI and MISO to pins 23,
 * 19 and 21. The chip takes SPI mode 0, a one-byte instruction and a 16-bit address, most
 * significant byte first:
 *
 *   WREN   0x06                          sets the write-enable latch (when CS goes high again)
 *   WRITE  0x02, address, 1..64 bytes    page write; the write cycle starts when CS goes high
 *   RDSR   0x05, one byte out            status: bit 0 write in progress, bit 1 write enabled
 *   READ   0x03, address, bytes out...   reads on for as long as CS stays low
 *
 * Each library transfer frames one instruction: chip select is active from its start to its end.
 * A page write wraps within its 64-byte page, so the page address is a multiple of 64. During the
 * write cycle (5 ms at most) the chip answers only RDSR; the program polls it until the cycle is
 * over.
 *
 * Needs root on a board (it maps the peripherals from /dev/mem). Overwrites the page at
 * PAGE_ADDRESS. Exit status 0 when the page reads back as written, 1 otherwise. */

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sorvel.h"

#define EEPROM_WREN 0x06
#define EEPROM_WRITE 0x02
#define EEPROM_READ 0x03
#define EEPROM_RDSR 0x05
#define STATUS_WIP 0x01
#define STATUS_WEL 0x02

#define PAGE_SIZE 64
#define PAGE_ADDRESS 0x0140     /* a multiple of PAGE_SIZE */
#define WRITE_CYCLE_LIMIT_MS 20 /* give up if the chip stays busy this long (datasheet: 5 ms) */
#define CLOCK_DIVIDER 256       /* 250 MHz / 256: 977 kHz, within every 25xx part's limit */

static uint8_t read_status(void) {
    char frame[2] = {EEPROM_RDSR, 0};
    sorvel_spi_transfern(frame, 2);
    return (uint8_t)frame[1];
}

/* Returns 1 when the write cycle has ended, 0 if the chip is still busy after the limit. */
static int wait_write_cycle(void) {
    for (int ms = 0; ms <= WRITE_CYCLE_LIMIT_MS; ++ms) {
        if ((read_status() & STATUS_WIP) == 0) {
            return 1;
        }
        sorvel_delay(1);
    }
    return 0;
}

int main(void) {
    char frame[3 + PAGE_SIZE];
    char reply[3 + PAGE_SIZE];
    char page[PAGE_SIZE];

    if (!sorvel_init()) {
        return 1;
    }
    if (!sorvel_spi_begin()) { /* a kernel driver or another process has SPI0: it has said which */
        sorvel_close();
        return 1;
    }
    sorvel_spi_setDataMode(SORVEL_SPI_MODE0);
    sorvel_spi_setClockDivider(CLOCK_DIVIDER);
    sorvel_spi_chipSelect(0);
    sorvel_spi_setChipSelectPolarity(0, 0); /* CS active low */

    for (int i = 0; i < PAGE_SIZE; ++i) {
        page[i] = (char)(uint8_t)(0xC0 ^ (i * 5));
    }

    int ok = 1;
    (void)sorvel_spi_transfer(EEPROM_WREN);
    if ((read_status() & STATUS_WEL) == 0) {
        fprintf(stderr, "spi_eeprom: the write-enable latch did not set (is the chip there?)\n");
        ok = 0;
    }

    if (ok) {
        frame[0] = EEPROM_WRITE;
        frame[1] = (char)(PAGE_ADDRESS >> 8);
        frame[2] = (char)(PAGE_ADDRESS & 0xFF);
        memcpy(frame + 3, page, PAGE_SIZE);
        sorvel_spi_writenb(frame, sizeof frame);
        if (!wait_write_cycle()) {
            fprintf(stderr, "spi_eeprom: still busy after %d ms\n", WRITE_CYCLE_LIMIT_MS);
            ok = 0;
        }
    }

    if (ok) {
        memset(frame, 0, sizeof frame);
        frame[0] = EEPROM_READ;
        frame[1] = (char)(PAGE_ADDRESS >> 8);
        frame[2] = (char)(PAGE_ADDRESS & 0xFF);
        sorvel_spi_transfernb(frame, reply, sizeof reply);
        for (int i = 0; i < PAGE_SIZE; ++i) {
            if (reply[3 + i] != page[i]) {
                fprintf(stderr, "spi_eeprom: byte %d of the page: wrote 0x%02X, read 0x%02X\n", i,
                        (unsigned)(uint8_t)page[i], (unsigned)(uint8_t)reply[3 + i]);
                ok = 0;
                break;
            }
        }
    }
    if (ok) {
        printf("spi_eeprom: %d bytes written at 0x%04X and read back\n", PAGE_SIZE, PAGE_ADDRESS);
    }

    sorvel_spi_end();
    sorvel_close();
    return ok ? 0 : 1;
}
