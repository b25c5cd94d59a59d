/* SPDX-License-Identifier: MIT */
/* See reference_ops.h. The trace stands in for the library's: out of line and cold, so that the
 * hot path is a flag test and the accesses. */
#include "reference_ops.h"

#include <stdio.h>

/* Volatile loads and stores on register words, with each function testing ref_debug before it
   touches one. When the flag is nonzero, the target address and a value are printed, memory stays
   untouched and reads return 0. The GPIO functions derive their word from ref_gpio without
   checking it or the pin, so the caller must set the pointer first. */
unsigned char ref_debug;
volatile uint32_t* ref_gpio;

__attribute__((cold, noinline)) static void ref_trace(volatile uint32_t* paddr, uint32_t value) {
    printf("%p %08X\n", (void*)paddr, (unsigned)value);
}

uint32_t ref_peri_read(volatile uint32_t* paddr) {
    uint32_t v;
    if (ref_debug) {
        ref_trace(paddr, 0);
        return 0;
    }
    /* The first load supplies the result; the second is discarded, but volatile keeps the compiler
       from dropping it. */
    v = *paddr;
    (void)*paddr;
    return v;
}

uint32_t ref_peri_read_nb(volatile uint32_t* paddr) {
    if (ref_debug) {
        ref_trace(paddr, 0);
        return 0;
    }
    return *paddr;
}

void ref_peri_write(volatile uint32_t* paddr, uint32_t value) {
    if (ref_debug) {
        ref_trace(paddr, value);
        return;
    }
    *paddr = value;
    *paddr = value;
}

void ref_peri_write_nb(volatile uint32_t* paddr, uint32_t value) {
    if (ref_debug) {
        ref_trace(paddr, value);
        return;
    }
    *paddr = value;
}

void ref_peri_set_bits(volatile uint32_t* paddr, uint32_t value, uint32_t mask) {
    uint32_t v;
    if (ref_debug) {
        ref_trace(paddr, value & mask);
        return;
    }
    v = *paddr;
    (void)*paddr;
    /* value is already in register position, not shifted here: old 0x00010001, value 0x00008000
       and mask 0x00038000 give 0x00008001. */
    v = (v & ~mask) | (value & mask);
    *paddr = v;
    *paddr = v;
}

void ref_gpio_set(uint8_t pin) {
    volatile uint32_t* p = ref_gpio + 7 + pin / 32;
    const uint32_t bit = 1u << (pin % 32);
    if (ref_debug) {
        ref_trace(p, bit);
        return;
    }
    *p = bit;
    *p = bit;
}

void ref_gpio_write(uint8_t pin, uint8_t on) {
    /* Either level stores a 1 bit; on only selects the word, so pin 40 with on == 0 writes bit 8
       of word 11. */
    volatile uint32_t* p = ref_gpio + (on ? 7 : 10) + pin / 32;
    const uint32_t bit = 1u << (pin % 32);
    if (ref_debug) {
        ref_trace(p, bit);
        return;
    }
    *p = bit;
    *p = bit;
}

uint8_t ref_gpio_lev(uint8_t pin) {
    volatile uint32_t* p = ref_gpio + 13 + pin / 32;
    uint32_t v;
    if (ref_debug) {
        ref_trace(p, 0);
        return 0;
    }
    v = *p;
    (void)*p;
    return (uint8_t)((v >> (pin % 32)) & 1u);
}

void ref_gpio_fsel(uint8_t pin, uint8_t mode) {
    volatile uint32_t* p = ref_gpio + pin / 10;
    /* Ten pins share a word, three bits each: pin 17 gives word 1, shift 21. The mask drops mode
       bits above the low three, protecting neighbouring pins. */
    const unsigned shift = (pin % 10u) * 3u;
    const uint32_t mask = 7u << shift;
    uint32_t v;
    if (ref_debug) {
        ref_trace(p, ((uint32_t)mode << shift) & mask);
        return;
    }
    v = *p;
    (void)*p;
    v = (v & ~mask) | (((uint32_t)mode << shift) & mask);
    *p = v;
    *p = v;
}
