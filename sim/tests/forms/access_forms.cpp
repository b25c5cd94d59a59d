// SPDX-License-Identifier: MIT
#include "access_forms.hpp"

// Each function is one access pattern as library code writes it: volatile 32-bit word accesses,
// plus the narrower, wider and misaligned ones that the trap must refuse.
namespace SORVEL_SIM_FORMS_NS {

std::uint32_t load(const volatile std::uint32_t* p) { return *p; }
std::uint32_t load_at(const volatile std::uint32_t* p, std::size_t i) { return p[i]; }
std::uint32_t load_twice(const volatile std::uint32_t* p) {
    // The first load supplies the result, so the two reads can be told apart if the register
    // changes between them.
    std::uint32_t v = *p;
    (void)*p;  // a doubled read: the second load is made and dropped
    return v;
}
void store(volatile std::uint32_t* p, std::uint32_t v) { *p = v; }
void store_at(volatile std::uint32_t* p, std::size_t i, std::uint32_t v) { p[i] = v; }
void store_const(volatile std::uint32_t* p) { *p = 0x30; }
// Word 1023 is byte offset 4092, the last word of a 4096-byte block.
void store_const_far(volatile std::uint32_t* p) { p[1023] = 0xDEADBEEF; }
// One load, then one store, with bits outside mask kept: 0xA0 with value 0xFF and mask 0x0F
// becomes 0xAF.
void set_bits(volatile std::uint32_t* p, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t v = *p;
    *p = (v & ~mask) | (value & mask);
}
// Returns the number of loads made, counting the one that ends the loop. There is no limit, so a
// bit that never sets never returns.
unsigned poll(const volatile std::uint32_t* p, std::uint32_t mask) {
    unsigned n = 1;
    while ((*p & mask) == 0) ++n;
    return n;
}
// Volatile keeps these as eight separate stores in ascending order.
void store_many(volatile std::uint32_t* p, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t h) {
    p[0] = a;
    p[1] = b;
    p[2] = c;
    p[3] = d;
    p[4] = e;
    p[5] = f;
    p[6] = g;
    p[7] = h;
}
// The loaded word is zero-extended before the addition, so stray bits above bit 31 would show in
// the sum: 0xFFFFFFFF plus 1 gives 0x100000000.
std::uint64_t load_keeps_upper(const volatile std::uint32_t* p, std::uint64_t x) { return x + *p; }

std::uint8_t load8(const volatile std::uint32_t* p) {
    return *reinterpret_cast<const volatile std::uint8_t*>(p);
}
std::uint16_t load16(const volatile std::uint32_t* p) {
    return *reinterpret_cast<const volatile std::uint16_t*>(p);
}
// Eight bytes wide, so it spans p[0] and p[1].
std::uint64_t load64(const volatile std::uint32_t* p) {
    return *reinterpret_cast<const volatile std::uint64_t*>(p);
}
void store8(volatile std::uint32_t* p, std::uint8_t v) { *reinterpret_cast<volatile std::uint8_t*>(p) = v; }
void store16(volatile std::uint32_t* p, std::uint16_t v) {
    *reinterpret_cast<volatile std::uint16_t*>(p) = v;
}
void store64(volatile std::uint32_t* p, std::uint64_t v) {
    *reinterpret_cast<volatile std::uint64_t*>(p) = v;
}
void store8_const(volatile std::uint32_t* p) { *reinterpret_cast<volatile std::uint8_t*>(p) = 0x5A; }
// Steps one byte through a char pointer, so the access covers bytes 1 to 4 and straddles two
// words.
std::uint32_t load_unaligned(const volatile std::uint32_t* p) {
    return *reinterpret_cast<const volatile std::uint32_t*>(reinterpret_cast<const volatile char*>(p) + 1);
}
// Starts two bytes in, touching the upper half of one word's addresses and the lower half of the
// next.
void store_unaligned(volatile std::uint32_t* p, std::uint32_t v) {
    *reinterpret_cast<volatile std::uint32_t*>(reinterpret_cast<volatile char*>(p) + 2) = v;
}

}  // namespace SORVEL_SIM_FORMS_NS
