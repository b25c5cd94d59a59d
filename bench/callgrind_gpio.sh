#!/usr/bin/env bash
# Instructions per call of sorvel_gpio_set, sorvel_gpio_write, sorvel_gpio_lev and sorvel_gpio_fsel
# outside debug mode, counted by callgrind on callgrind-gpio-driver (each called N times with the
# GPIO block pointer on an anonymous page). Use an optimised build (Release or RelWithDebInfo).
#
#   bench/callgrind_gpio.sh [BUILD_DIR] [N]      (defaults: build, 100000)
#
# Prints, per operation, the instructions executed inside it (inclusive: anything it calls counts
# too) divided by the calls made to it; the caller's argument set-up and the call instruction are
# the caller's, the return is the function's. Then the operations' machine code as built.
set -euo pipefail

build=${1:-build}
n=${2:-100000}
driver=$build/bench/callgrind-gpio-driver
if [ ! -x "$driver" ]; then
    echo "callgrind_gpio.sh: $driver not built (cmake --build $build --target callgrind-gpio-driver)" >&2
    exit 1
fi
command -v valgrind >/dev/null || { echo "callgrind_gpio.sh: valgrind not installed" >&2; exit 1; }

ops="sorvel_gpio_set sorvel_gpio_write sorvel_gpio_lev sorvel_gpio_fsel"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

valgrind --tool=callgrind --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$out/callgrind.out" "$driver" "$n" >"$out/driver.txt" 2>"$out/valgrind.txt" || {
    cat "$out/valgrind.txt" >&2
    exit 1
}
cat "$out/driver.txt"

# Inclusive cost (Ir) per function from callgrind_annotate; call counts from the "calls=" lines
# that follow each "cfn=" line in the profile.
callgrind_annotate --inclusive=yes --threshold=100 "$out/callgrind.out" >"$out/annotate.txt"
awk '
    /^cfn=/ { fn = substr($0, 5); next }
    /^calls=/ && fn != "" { split(substr($0, 7), c, " "); calls[fn] += c[1]; fn = ""; next }
    END { for (f in calls) print f, calls[f] }
' "$out/callgrind.out" >"$out/calls.txt"

printf '\n%-20s %12s %10s %14s\n' "operation" "Ir" "calls" "Ir per call"
for p in $ops; do
    ir=$(awk -v p="$p" '$0 ~ ":"p"$" || $0 ~ ":"p" " { gsub(",", "", $1); print $1; exit }' "$out/annotate.txt")
    calls=$(awk -v p="$p" '$1 == p { print $2; exit }' "$out/calls.txt")
    if [ -z "$ir" ] || [ -z "$calls" ] || [ "$calls" = 0 ]; then
        echo "callgrind_gpio.sh: no figures for $p" >&2
        exit 1
    fi
    awk -v p="$p" -v ir="$ir" -v c="$calls" 'BEGIN { printf "%-20s %12d %10d %14.2f\n", p, ir, c, ir / c }'
done

if command -v objdump >/dev/null; then
    echo
    echo "Machine code ($driver):"
    for p in $ops; do
        objdump -d --no-show-raw-insn --disassemble="$p" "$driver" | awk '/^[0-9a-f]+ <|^ +[0-9a-f]+:/'
    done
fi
