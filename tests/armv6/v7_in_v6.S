@ SPDX-License-Identifier: MIT
@ ARMv7 instructions in an object whose build attributes claim ARMv6 throughout: only the
@ disassembly check can tell (see check-armv6.sh).
	.arch armv7-a
	.object_arch armv6
	.eabi_attribute 9, 1    @ Tag_THUMB_ISA_use: Thumb-1
	.arm
	.text
	.global sorvel_armv6_check_probe
	.type sorvel_armv6_check_probe, %function
sorvel_armv6_check_probe:
	movw r0, #0x1234
	movt r0, #0x5678
	ubfx r0, r0, #3, #4
	bx lr
	.size sorvel_armv6_check_probe, . - sorvel_armv6_check_probe
	.section .note.GNU-stack, "", %progbits
