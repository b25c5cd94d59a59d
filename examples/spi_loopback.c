/* SPDX-License-Identifier: MIT */
/* spi_loopback: a self-check of the SPI0 master with MOSI wired to MISO.
 *
 * Connect header pin 19 (MOSI, GPIO 10) to pin 21 (MISO, GPIO 9). Every byte shifted out then
 * comes straight back, so what a transfer receives must equal what it sent. The program sends a
 * 1000-byte pattern (much more than the controller's 64-byte FIFOs), a single byte, and a buffer
 * exchanged in place, and compares each result with what was sent.
 *
 * Needs root on a board (it maps the peripherals from /dev/mem). Exit status 0 when every byte
 * came back, 1 otherwise. */

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sorvel.h"

#define PATTERN_LEN 1000
#define CLOCK_DIVIDER 64 /* 250 MHz / 64: 3.9 MHz */

static int report(const char* what, const char* sent, const char* got, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
        if (sent[i] != got[i]) {
            fprintf(stderr, "spi_loopback: %s: byte %u sent 0x%02X, received 0x%02X\n", what, (unsigned)i,
                    (unsigned)(uint8_t)sent[i], (unsigned)(uint8_t)got[i]);
            return 0;
        }
    }
    printf("spi_loopback: %s: %u bytes back as sent\n", what, (unsigned)len);
    return 1;
}

int main(void) {
    static char sent[PATTERN_LEN];
    static char received[PATTERN_LEN];
    static char in_place[PATTERN_LEN];
    int ok = 1;

    if (!sorvel_init()) {
        return 1;
    }
    if (!sorvel_spi_begin()) { /* a kernel driver or another process has SPI0: it has said which */
        sorvel_close();
        return 1;
    }
    sorvel_spi_setBitOrder(SORVEL_SPI_BIT_ORDER_MSBFIRST);
    sorvel_spi_setDataMode(SORVEL_SPI_MODE0);
    sorvel_spi_setClockDivider(CLOCK_DIVIDER);
    sorvel_spi_chipSelect(0);
    sorvel_spi_setChipSelectPolarity(0, 0);

    /* Every byte value, and a few runs that a stuck bit would spoil. */
    for (uint32_t i = 0; i < PATTERN_LEN; ++i) {
        sent[i] = (char)(uint8_t)(i < 256 ? i : (i * 37u + 11u));
    }
    memset(received, 0, sizeof received);
    sorvel_spi_transfernb(sent, received, PATTERN_LEN);
    ok &= report("transfernb", sent, received, PATTERN_LEN);

    {
        const char byte = (char)0xA5;
        const char back = (char)sorvel_spi_transfer((uint8_t)byte);
        ok &= report("transfer", &byte, &back, 1);
    }

    memcpy(in_place, sent, sizeof in_place);
    sorvel_spi_transfern(in_place, PATTERN_LEN);
    ok &= report("transfern", sent, in_place, PATTERN_LEN);

    sorvel_spi_end();
    sorvel_close();
    return ok ? 0 : 1;
}
