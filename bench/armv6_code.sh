#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions in the ARMv6 machine code of each access primitive and GPIO operation, against the
# hand-written floor (bench/reference_ops.c), as the cross compiler builds them for the board
# (armel, -O2 -march=armv6 -marm, and the library's own flags from CMakeLists.txt). A static count of each function's body (its hot part: GCC
# moves the debug-mode trace calls out of line), so it counts every instruction the function holds,
# taken or not; both sides are counted the same way.
#
#   bench/armv6_code.sh            (needs g++-arm-linux-gnueabi)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cxx=${ARM_CXX:-arm-linux-gnueabi-g++}
objdump=${ARM_OBJDUMP:-arm-linux-gnueabi-objdump}
command -v "$cxx" >/dev/null || { echo "armv6_code.sh: $cxx not installed (g++-arm-linux-gnueabi)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
flags=(-O2 -march=armv6 -marm -mfloat-abi=soft -ffp-contract=off)
"$cxx" "${flags[@]}" -std=c++20 -fno-exceptions -fno-rtti -fno-zero-initialized-in-bss -I"$root/src" -c "$root/src/sorvel.cpp" -o "$out/lib.o"
"$cxx" "${flags[@]}" -x c -std=c99 -c "$root/bench/reference_ops.c" -o "$out/ref.o"

count() {  # count OBJECT FUNCTION: instructions in the function's body
    "$objdump" -d --no-show-raw-insn "$1" |
        awk -v f="<$2>:" '$2 == f { on = 1; next } on && /^$/ { on = 0 } on && /^ +[0-9a-f]+:/ && !/\.word/ { n++ } END { print n + 0 }'
}

printf "%-24s %10s %14s %8s\n" "ARMv6 function" "library" "hand-written" "ratio"
for op in peri_read peri_read_nb peri_write peri_write_nb peri_set_bits gpio_set gpio_write gpio_lev gpio_fsel; do
    lib=$(count "$out/lib.o" "sorvel_$op")
    ref=$(count "$out/ref.o" "ref_$op")
    awk -v p="sorvel_$op" -v a="$lib" -v b="$ref" 'BEGIN { printf "%-24s %10d %14d %7.2fx\n", p, a, b, a / b }'
done
echo
echo "Machine code of sorvel_gpio_lev and ref_gpio_lev:"
"$objdump" -d --no-show-raw-insn "$out/lib.o" | awk '/<sorvel_gpio_lev>:/,/^$/'
"$objdump" -d --no-show-raw-insn "$out/ref.o" | awk '/<ref_gpio_lev>:/,/^$/'
