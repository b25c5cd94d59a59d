/* SPDX-License-Identifier: MIT */
/* A statically linked program for the runner's tests: the preload cannot reach it. */
int main(void) { return 0; }
