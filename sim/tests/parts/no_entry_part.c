/* SPDX-License-Identifier: MIT */
/* A shared object that is not a part: it exports no entry. */
int not_a_part(void);
__attribute__((visibility("default"))) int not_a_part(void) { return 1; }
