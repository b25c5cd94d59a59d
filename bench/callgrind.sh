#!/usr/bin/env bash
# Instructions per call of each register access primitive, outside debug mode, counted by
# callgrind on callgrind-driver (each primitive called N times on an anonymous page).
#
#   bench/callgrind.sh [BUILD_DIR] [N]      (defaults: build, 100000)
#
# Prints, per primitive, the instructions executed inside it divided by the calls made to it
# (the caller's argument set-up and the call instruction itself are the caller's), then the
# primitives' machine code as the build compiled it.
set -euo pipefail

build=${1:-build}
n=${2:-100000}
driver=$build/bench/callgrind-driver
if [ ! -x "$driver" ]; then
    echo "callgrind.sh: $driver not built (cmake --build $build --target callgrind-driver)" >&2
    exit 1
fi
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind not installed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Uncompressed names, so that the calls lines can be matched to the functions by name.
valgrind --tool=callgrind --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$out/callgrind.out" "$driver" "$n" >"$out/driver.txt" 2>"$out/valgrind.txt" || {
    cat "$out/valgrind.txt" >&2
    exit 1
}
cat "$out/driver.txt"

# Self cost (Ir) per function from callgrind_annotate; call counts from the "calls=" lines that
# follow each "cfn=" line in the profile.
callgrind_annotate --inclusive=no --threshold=100 "$out/callgrind.out" >"$out/annotate.txt"
awk '
    /^cfn=/ { fn = substr($0, 5); next }
    /^calls=/ && fn != "" { split(substr($0, 7), c, " "); calls[fn] += c[1]; fn = ""; next }
    END { for (f in calls) print f, calls[f] }
' "$out/callgrind.out" >"$out/calls.txt"

printf '\n%-22s %12s %10s %14s\n' "primitive" "Ir" "calls" "Ir per call"
for p in sorvel_peri_read sorvel_peri_read_nb sorvel_peri_write sorvel_peri_write_nb sorvel_peri_set_bits; do
    ir=$(awk -v p="$p" '$0 ~ ":"p"$" || $0 ~ ":"p" " { gsub(",", "", $1); print $1; exit }' "$out/annotate.txt")
    calls=$(awk -v p="$p" '$1 == p { print $2; exit }' "$out/calls.txt")
    if [ -z "$ir" ] || [ -z "$calls" ] || [ "$calls" = 0 ]; then
        echo "callgrind.sh: no figures for $p" >&2
        exit 1
    fi
    awk -v p="$p" -v ir="$ir" -v c="$calls" 'BEGIN { printf "%-22s %12d %10d %14.2f\n", p, ir, c, ir / c }'
done

if command -v objdump >/dev/null; then
    echo
    echo "Machine code of the primitives ($driver):"
    for p in sorvel_peri_read sorvel_peri_read_nb sorvel_peri_write sorvel_peri_write_nb sorvel_peri_set_bits; do
        objdump -d --no-show-raw-insn --disassemble="$p" "$driver" | awk '/^[0-9a-f]+ <|^ +[0-9a-f]+:/'
    done
fi
