#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions in the ARMv6 machine code of each access primitive and GPIO operation, against the
# hand-written floor (bench/reference_ops.c), as the cross compiler builds them for the board
# (armel, -O2 -march=armv6 -marm, and the library's own flags from CMakeLists.txt). A static count of each function's body (its hot part: GCC
# moves the debug-mode trace calls out of line), so it counts every instruction the function holds,
# taken or not (the nop padding after it left out); both sides are counted the same way.
#
# With --aarch64, the same count for the 64-bit boards' code (arm64, -O2), as Raspberry Pi OS 64-bit
# runs it on the Pi 3, Zero 2 W and Pi 4.
#
#   bench/armv6_code.sh            (needs g++-arm-linux-gnueabi)
#   bench/armv6_code.sh --aarch64  (needs g++-aarch64-linux-gnu)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=ARMv6
cxx=${ARM_CXX:-arm-linux-gnueabi-g++}
objdump=${ARM_OBJDUMP:-arm-linux-gnueabi-objdump}
package=g++-arm-linux-gnueabi
flags=(-O2 -march=armv6 -marm -mfloat-abi=soft -ffp-contract=off)
if [ "${1:-}" = --aarch64 ]; then
    arch=AArch64
    cxx=${AARCH64_CXX:-aarch64-linux-gnu-g++}
    objdump=${AARCH64_OBJDUMP:-aarch64-linux-gnu-objdump}
    package=g++-aarch64-linux-gnu
    flags=(-O2 -ffp-contract=off)
elif [ $# -gt 0 ]; then
    echo "armv6_code.sh: unknown argument '$1' (only --aarch64)" >&2
    exit 2
fi
command -v "$cxx" >/dev/null || { echo "armv6_code.sh: $cxx not installed ($package)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cxx" "${flags[@]}" -std=c++20 -fno-exceptions -fno-rtti -fno-zero-initialized-in-bss -I"$root/src" -c "$root/src/sorvel.cpp" -o "$out/lib.o"
"$cxx" "${flags[@]}" -x c -std=c99 -c "$root/bench/reference_ops.c" -o "$out/ref.o"

count() {  # count OBJECT FUNCTION: instructions in the function's body
    "$objdump" -d --no-show-raw-insn "$1" |
        awk -v f="<$2>:" '$2 == f { on = 1; next } on && /^$/ { on = 0 } on && /^ +[0-9a-f]+:/ && !/\.word/ && !/\tnop$/ { n++ } END { print n + 0 }'
}

hot() {  # hot OBJECT FUNCTION: instructions from the entry to the first return (the path taken
         # outside debug mode, where the compiler lays it out straight)
    "$objdump" -d --no-show-raw-insn "$1" |
        awk -v f="<$2>:" '$2 == f { on = 1; next } on && /^$/ { on = 0 } on && !r && /^ +[0-9a-f]+:/ { n++; if ($2 == "ret" || $2 ~ /^bx/ && $3 == "lr" || $2 ~ /^pop/ && $0 ~ /pc/) r = n } END { print r + 0 }'
}

printf "%-24s %10s %14s %8s   %s\n" "$arch function" "library" "hand-written" "ratio" "to the first return: library, hand-written, ratio"
for op in peri_read peri_read_nb peri_write peri_write_nb peri_set_bits gpio_set gpio_write gpio_lev gpio_fsel; do
    lib=$(count "$out/lib.o" "sorvel_$op")
    ref=$(count "$out/ref.o" "ref_$op")
    lib_hot=$(hot "$out/lib.o" "sorvel_$op")
    ref_hot=$(hot "$out/ref.o" "ref_$op")
    awk -v p="sorvel_$op" -v a="$lib" -v b="$ref" -v c="$lib_hot" -v d="$ref_hot" \
        'BEGIN { printf "%-24s %10d %14d %7.2fx   %d, %d, %.2fx\n", p, a, b, a / b, c, d, (d ? c / d : 0) }'
done
echo
echo "Machine code of sorvel_gpio_lev and ref_gpio_lev:"
"$objdump" -d --no-show-raw-insn "$out/lib.o" | awk '/<sorvel_gpio_lev>:/,/^$/'
"$objdump" -d --no-show-raw-insn "$out/ref.o" | awk '/<ref_gpio_lev>:/,/^$/'
