/* SPDX-License-Identifier: MIT */
/* button: count presses of a push button on GPIO 22 (header P1 pin 15).
 *
 * Usage: button [PRESSES]   (default 3)
 *
 * The button connects pin 15 to ground (pin 14 or any other ground pin); no resistor is needed,
 * the pin's own pull-up holds it high while the button is open. A press pulls the pin low, which
 * the falling-edge detector latches in the pin's event flag, so a press is counted even when it
 * is shorter than the polling interval. The program polls the flag every millisecond, clears it
 * after each press, and ends after PRESSES presses.
 *
 * Contacts bounce: one press can show several falling edges within a few milliseconds, on the way
 * down and on the way up. After counting a press the program waits until the pin has read high
 * (released) for 20 ms in a row and only then clears the flag, so the bounces count as that one
 * press.
 *
 * Needs root on a board (it maps the peripherals from /dev/mem). Exit status 0 after the presses,
 * 1 if sorvel_init fails or the argument is not a number. */

#include <stdio.h>
#include <stdlib.h>

#include "sorvel.h"

#define BUTTON_PIN RPI_GPIO_P1_15 /* GPIO 22 */
#define DEBOUNCE_MS 20
#define POLL_MS 1

int main(int argc, char** argv) {
    unsigned long presses = 3;
    if (argc > 1) {
        char* end = NULL;
        presses = strtoul(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0') {
            fprintf(stderr, "usage: button [PRESSES]\n");
            return 1;
        }
    }
    if (!sorvel_init()) return 1; /* sorvel_init has said why */

    /* Input with pull-up first: the pull change may itself make an edge, which must not count. */
    sorvel_gpio_fsel(BUTTON_PIN, SORVEL_GPIO_FSEL_INPT);
    sorvel_gpio_set_pud(BUTTON_PIN, SORVEL_GPIO_PUD_UP);
    sorvel_gpio_fen(BUTTON_PIN);
    sorvel_gpio_set_eds(BUTTON_PIN); /* writing 1 clears the flag: start from no event */
    printf("button: waiting for %lu presses on GPIO %d\n", presses, BUTTON_PIN);
    fflush(stdout);

    unsigned long count = 0;
    while (count < presses) {
        if (!sorvel_gpio_eds(BUTTON_PIN)) {
            sorvel_delay(POLL_MS);
            continue;
        }
        ++count;
        printf("button: press %lu\n", count);
        fflush(stdout);
        unsigned stable_ms = 0;
        while (stable_ms < DEBOUNCE_MS) {
            sorvel_delay(POLL_MS);
            stable_ms = sorvel_gpio_lev(BUTTON_PIN) ? stable_ms + POLL_MS : 0;
        }
        sorvel_gpio_set_eds(BUTTON_PIN); /* drops the edges of this press's bounces */
    }

    /* Leave no detector running: the flag would keep latching edges for the next user. */
    sorvel_gpio_clr_fen(BUTTON_PIN);
    sorvel_gpio_set_eds(BUTTON_PIN);
    sorvel_close();
    return 0;
}
