# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by callgrind.sh and callgrind_gpio.sh: the callgrind run and the per-call table they share.
#
#   callgrind_per_call SCRIPT TARGET COST LABEL WIDTH CODE_HEADING BUILD N FUNCTION...
#
# Runs BUILD/bench/TARGET under callgrind with N as its argument, prints the driver's output, then
# per FUNCTION the instructions executed inside it divided by the calls made to it (COST "self": its
# own instructions only; "inclusive": anything it calls counts too), in a table whose first column is
# LABEL, WIDTH wide. Then, where objdump is, the functions' machine code under CODE_HEADING.
# SCRIPT names the caller in its messages.

callgrind_per_call() {
    local me=$1 target=$2 cost=$3 label=$4 width=$5 code_heading=$6 build=$7 n=$8
    shift 8
    local funcs=("$@")
    local driver=$build/bench/$target
    if [ ! -x "$driver" ]; then
        echo "$me: $driver not built (cmake --build $build --target $target)" >&2
        exit 1
    fi
    command -v valgrind >/dev/null || { echo "$me: valgrind not installed" >&2; exit 1; }

    local inclusive
    case $cost in
        self) inclusive=no ;;
        inclusive) inclusive=yes ;;
        *) echo "$me: cost is self or inclusive, not $cost" >&2; exit 1 ;;
    esac

    # Not local: the EXIT trap runs after the function has returned.
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT

    # Uncompressed names, so that the calls lines can be matched to the functions by name.
    valgrind --tool=callgrind --compress-strings=no --compress-pos=no \
        --callgrind-out-file="$out/callgrind.out" "$driver" "$n" >"$out/driver.txt" 2>"$out/valgrind.txt" || {
        cat "$out/valgrind.txt" >&2
        exit 1
    }
    cat "$out/driver.txt"

    # Cost (Ir) per function from callgrind_annotate; call counts from the "calls=" lines that
    # follow each "cfn=" line in the profile.
    callgrind_annotate --inclusive="$inclusive" --threshold=100 "$out/callgrind.out" >"$out/annotate.txt"
    awk '
        /^cfn=/ { fn = substr($0, 5); next }
        /^calls=/ && fn != "" { split(substr($0, 7), c, " "); calls[fn] += c[1]; fn = ""; next }
        END { for (f in calls) print f, calls[f] }
    ' "$out/callgrind.out" >"$out/calls.txt"

    printf "\n%-${width}s %12s %10s %14s\n" "$label" "Ir" "calls" "Ir per call"
    local p ir calls
    local -A per_call=()
    for p in "${funcs[@]}"; do
        ir=$(awk -v p="$p" '$0 ~ ":"p"$" || $0 ~ ":"p" " { gsub(",", "", $1); print $1; exit }' "$out/annotate.txt")
        calls=$(awk -v p="$p" '$1 == p { print $2; exit }' "$out/calls.txt")
        if [ -z "$ir" ] || [ -z "$calls" ] || [ "$calls" = 0 ]; then
            echo "$me: no figures for $p" >&2
            exit 1
        fi
        awk -v p="$p" -v ir="$ir" -v c="$calls" -v w="$width" \
            'BEGIN { printf "%-" w "s %12d %10d %14.2f\n", p, ir, c, ir / c }'
        per_call[$p]=$(awk -v ir="$ir" -v c="$calls" 'BEGIN { printf "%.4f", ir / c }')
    done

    # Each library function against its hand-written floor (ref_X for sorvel_X), when measured.
    local ref header=0
    for p in "${funcs[@]}"; do
        ref=ref_${p#sorvel_}
        [ "$p" != "$ref" ] && [ -n "${per_call[$ref]:-}" ] || continue
        if [ $header = 0 ]; then
            printf "\n%-${width}s %14s %14s %8s\n" "$label" "library" "hand-written" "ratio"
            header=1
        fi
        awk -v p="$p" -v a="${per_call[$p]}" -v b="${per_call[$ref]}" -v w="$width" \
            'BEGIN { printf "%-" w "s %14.2f %14.2f %7.2fx\n", p, a, b, a / b }'
    done

    if command -v objdump >/dev/null; then
        echo
        echo "$code_heading ($driver):"
        for p in "${funcs[@]}"; do
            objdump -d --no-show-raw-insn --disassemble="$p" "$driver" | awk '/^[0-9a-f]+ <|^ +[0-9a-f]+:/'
        done
    fi
}
