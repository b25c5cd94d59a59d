/* SPDX-License-Identifier: MIT */
/* The smallest program: whatever ARMv7 code it holds comes from the start files it is linked with. */
int main(void) { return 0; }
