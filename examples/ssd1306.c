/* SPDX-License-Identifier: MIT */
/* ssd1306: a frame and a word on a 128x64 SSD1306 OLED module on I2C.
 *
 * The module sits at 7-bit address 0x3C on the header's I2C pins (SDA on pin 3 = GPIO 2, SCL on
 * pin 5 = GPIO 3). The program sends the usual initialisation (display off, clock, multiplex,
 * offset, start line, charge pump on, horizontal addressing, segment remap, COM scan reversed,
 * COM pins, contrast, pre-charge, VCOMH, resume from RAM, normal display, display on), then the
 * whole frame buffer in one horizontal-addressing burst: a one-pixel frame round the panel and
 * "SORVEL" in a 5x7 font, doubled, in the middle.
 *
 * Under the simulator, with the display part in the box, the panel ends up in a PNG:
 *
 *   sorvel-sim --i2c 0x3c=ssd1306:png=screen.png ./ssd1306
 *
 * Needs root on a board. Exit status 0 when the module acknowledged everything, 1 otherwise. */

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sorvel.h"

#define OLED_ADDRESS 0x3C
#define WIDTH 128
#define HEIGHT 64

static uint8_t frame[HEIGHT / 8][WIDTH];

static void pixel(unsigned x, unsigned y) { frame[y / 8][x] |= (uint8_t)(1u << (y % 8)); }

/* Columns of the 5x7 letters, bit 0 on top. */
static const uint8_t font[][5] = {
    {0x46, 0x49, 0x49, 0x49, 0x31}, /* S */
    {0x3E, 0x41, 0x41, 0x41, 0x3E}, /* O */
    {0x7F, 0x09, 0x19, 0x29, 0x46}, /* R */
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, /* V */
    {0x7F, 0x49, 0x49, 0x49, 0x41}, /* E */
    {0x7F, 0x40, 0x40, 0x40, 0x40}, /* L */
};

static int send(uint8_t control, const uint8_t* bytes, unsigned n) {
    char buf[1 + 1024];
    buf[0] = (char)control;
    memcpy(buf + 1, bytes, n);
    return sorvel_i2c_write(buf, n + 1) == SORVEL_I2C_REASON_OK;
}

int main(void) {
    static const uint8_t init[] = {
        0xAE,       /* display off */
        0xD5, 0x80, /* clock */
        0xA8, 0x3F, /* multiplex 64 */
        0xD3, 0x00, /* no offset */
        0x40,       /* start line 0 */
        0x8D, 0x14, /* charge pump on */
        0x20, 0x00, /* horizontal addressing */
        0xA1,       /* column 127 is segment 0 */
        0xC8,       /* COM scan from COM63 */
        0xDA, 0x12, /* COM pins */
        0x81, 0xCF, /* contrast */
        0xD9, 0xF1, /* pre-charge */
        0xDB, 0x40, /* VCOMH */
        0xA4,       /* resume from RAM */
        0xA6,       /* normal, not inverse */
        0xAF,       /* display on */
    };
    static const uint8_t window[] = {0x21, 0, WIDTH - 1, 0x22, 0, HEIGHT / 8 - 1};

    for (unsigned x = 0; x < WIDTH; ++x) {
        pixel(x, 0);
        pixel(x, HEIGHT - 1);
    }
    for (unsigned y = 0; y < HEIGHT; ++y) {
        pixel(0, y);
        pixel(WIDTH - 1, y);
    }
    const unsigned letters = sizeof font / sizeof font[0], x0 = (WIDTH - letters * 12) / 2, y0 = 25;
    for (unsigned l = 0; l < letters; ++l) {
        for (unsigned c = 0; c < 5; ++c) {
            for (unsigned r = 0; r < 7; ++r) {
                if ((font[l][c] >> r) & 1) {
                    for (unsigned d = 0; d < 4; ++d) pixel(x0 + l * 12 + c * 2 + d % 2, y0 + r * 2 + d / 2);
                }
            }
        }
    }

    if (!sorvel_init()) return 1;
    if (!sorvel_i2c_begin()) {
        sorvel_close();
        return 1;
    }
    sorvel_i2c_setSlaveAddress(OLED_ADDRESS);
    sorvel_i2c_set_baudrate(400000);
    int ok = send(0x00, init, sizeof init) && send(0x00, window, sizeof window);
    for (unsigned page = 0; ok && page < HEIGHT / 8; ++page) ok = send(0x40, frame[page], WIDTH);
    if (!ok)
        fprintf(stderr, "ssd1306: the module did not acknowledge (is it at 0x%02X?)\n", OLED_ADDRESS);
    else
        printf("ssd1306: frame sent\n");
    sorvel_i2c_end();
    sorvel_close();
    return ok ? 0 : 1;
}
