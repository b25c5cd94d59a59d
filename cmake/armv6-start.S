@ SPDX-License-Identifier: MIT
@ The start of an executable for Raspberry Pi OS 32-bit in ARMv6 code (cmake/arm-linux-gnueabihf-armv6.cmake
@ links it in place of the target's start files, which are ARMv7 Thumb-2 code): what the C library's
@ own start file does. The dynamic loader enters _start with argc, argv and the environment on the
@ stack and its finaliser in r0; __libc_start_main(main, argc, argv, init, fini, rtld_fini,
@ stack_end) runs the program's initialisers, calls main and exits with its result (init and fini are
@ no longer used: 0). Position-independent (main through the global offset table), so the
@ executable stays PIE.
	.arch armv6
	.syntax unified
	.arm
	.text
	.align 2
	.global _start
	.type _start, %function
_start:
	.fnstart
	.cantunwind
	mov fp, #0              @ the outermost frame
	mov lr, #0
	pop {a2}                @ argc
	mov a3, sp              @ argv
	push {a3}               @ stack_end
	push {a1}               @ rtld_fini
	ldr sl, .Lgot
	adr a4, .Lgot
	add sl, sl, a4          @ the global offset table
	mov a4, #0              @ init
	push {a4}               @ fini
	ldr ip, .Lgot + 4
	ldr a1, [sl, ip]        @ main
	bl __libc_start_main
	bl abort                @ not reached
	.align 2
.Lgot:
	.word _GLOBAL_OFFSET_TABLE_ - .Lgot
	.word main(GOT)
	.fnend
	.size _start, . - _start

@ The C library's version tag of stdio, which the start file defines.
	.section .rodata
	.align 2
	.global _IO_stdin_used
	.type _IO_stdin_used, %object
_IO_stdin_used:
	.word 0x20001
	.size _IO_stdin_used, 4

@ What the compiler's crtbegin gives an executable: its handle for __cxa_atexit, 0.
	.data
	.align 2
	.hidden __dso_handle
	.global __dso_handle
	.type __dso_handle, %object
__dso_handle:
	.word 0
	.size __dso_handle, 4

	.section .note.GNU-stack, "", %progbits
