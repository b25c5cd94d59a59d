#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tests/boards/run.sh [-d DIR] [BOARD...]
#   make test-boards: boots each of QEMU's emulated boards (default: raspi0 raspi2b raspi3b raspi4b)
#   with tests/boards/boot.sh, once for each build the board runs, and runs there the static test
#   program (sorvel-test-static) and the library's board check (sorvel-board-check BOARD):
#     raspi0            armel (ARMv6)
#     raspi2b           armhf (Raspberry Pi OS 32-bit's ARMv6 with VFP)
#     raspi3b, raspi4b  arm64, then armhf (a 32-bit program on the 64-bit kernel)
#   The test program must exit 0 where the check says that the library drives the board, and 1 (with
#   its "sorvel_init: " line) where the library refuses it. Prints each boot's FAIL and SKIP lines
#   (the skips with QEMU's reason), its boot time (the kernel's uptime at /init, and QEMU's wall time
#   for the whole run) and the programs' run time, then the counts of all boards. Exits 1 when a
#   check failed or a board did not get to the end. DIR as for boot.sh (default build-boards).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${SORVEL_BOARDS_DIR:-build-boards}
while getopts d: opt; do
    case $opt in
    d) dir=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
boards=${*:-raspi0 raspi2b raspi3b raspi4b}
mkdir -p "$dir/runs"

total_pass=0 total_fail=0 total_skip=0 status=0
summary=()
for board in $boards; do
    case $board in
    raspi0) builds="armel" ;;
    raspi2b) builds="armhf" ;;
    raspi3b | raspi4b) builds="arm64 armhf" ;;
    *) echo "run.sh: unknown board '$board'" >&2; exit 2 ;;
    esac
    # One boot a build: QEMU's SPI flash takes one command a boot (no chip select ends it) and the
    # EEPROM's address goes on from the last read.
    for build in $builds; do
        echo "== $board ($build)"
        out=$dir/runs/$board-$build.out
        set +e
        "$here/boot.sh" -d "$dir" -l "$dir/runs/$board-$build.log" "$board" \
            "$dir/$build/tests/boards/sorvel-test-static" -- "$dir/$build/tests/boards/sorvel-board-check" "$board" \
            >"$out" 2>&1
        boot_status=$?
        set -e
        pass=0 fail=0 skip=0
        if ! grep -q '^sorvel-boot: done' "$out"; then
            cat "$out"
            echo "  FAIL $board ($build): the board did not get to the end (boot.sh exit status $boot_status)"
            fail=1
        else
            grep -E '^(FAIL|SKIP) ' "$out" | sed 's/^/  /' || true
            # The test program's status against what the check says about the library and the board.
            drives=$(sed -n 's/^board-check .* drives the board: \([a-z]*\)$/\1/p' "$out")
            test_status=$(sed -n 's/^sorvel-boot: end 1 status \([0-9]*\) in .*/\1/p' "$out")
            want=0
            [ "$drives" = yes ] || want=1
            if [ -n "$drives" ] && [ "$test_status" = "$want" ]; then
                pass=1
            else
                echo "  FAIL sorvel-test-static: exit status ${test_status:-none}, expected $want"
                fail=1
            fi
            counts=$(sed -n 's/^board-check .*: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\1 \2 \3/p' "$out")
            if [ -z "$counts" ]; then
                echo "  FAIL sorvel-board-check: no counts (exit status: see $out)"
                fail=$((fail + 1))
            else
                read -r p f s <<<"$counts"
                pass=$((pass + p)) fail=$((fail + f)) skip=$((skip + s))
            fi
        fi
        boot=$(sed -n 's/^sorvel-boot: init at \([0-9.]*\) s of uptime$/\1/p' "$out")
        wall=$(sed -n 's/^boot.sh: .*: QEMU ran \([0-9.]*\) s.*/\1/p' "$out")
        run=$(sed -n 's/^sorvel-boot: end .* in \([0-9.]*\) s$/\1/p' "$out" | awk '{ t += $1 } END { printf "%.2f", t }')
        line=$(printf '%-8s %-6s boot %5s s  run %5s s  QEMU %6s s  %3d passed, %d failed, %2d skipped' \
            "$board" "$build" "${boot:-?}" "$run" "${wall:-?}" "$pass" "$fail" "$skip")
        echo "$line"
        summary+=("$line")
        total_pass=$((total_pass + pass)) total_fail=$((total_fail + fail)) total_skip=$((total_skip + skip))
        [ "$fail" = 0 ] || status=1
    done
done
echo "== emulated boards (logs in $dir/runs)"
printf '%s\n' "${summary[@]}"
echo "boards: $total_pass passed, $total_fail failed, $total_skip skipped"
exit $status
