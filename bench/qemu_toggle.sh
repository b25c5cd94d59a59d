#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# GPIO toggles per second of the same program as runner_toggle.sh (bench/runner_toggle.c: N times
# sorvel_gpio_set(17) + sorvel_gpio_clr(17), each a doubled store) on QEMU's emulated raspi0: the
# program and the library built statically for the board (armel, ARMv6), started from an initramfs
# by bench/qemu_toggle_init.c, on Debian's kernel for the board (linux-image-rpi, armel).
#
#   bench/qemu_toggle.sh [BUILD_DIR] [N]      (defaults: build, 2000000)
#
# Prints the program's line ("N toggles in T s: R toggles/s") and QEMU's version. Exits 3 with one line on stderr when
# something it needs is missing (qemu-system-arm, the armel cross compiler, the kernel); the
# kernel and device tree come from SORVEL_QEMU_KERNEL and SORVEL_QEMU_DTB, or are fetched once with
# apt-get download into BUILD_DIR/qemu-raspi0 (which needs the armel architecture added to dpkg).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
n=${2:-2000000}
skip() { echo "qemu_toggle.sh: $*" >&2; exit 3; }
command -v qemu-system-arm >/dev/null || skip "qemu-system-arm is not installed"
cc=${ARM_CC:-arm-linux-gnueabi-gcc}
cxx=${ARM_CXX:-arm-linux-gnueabi-g++}
command -v "$cxx" >/dev/null || skip "$cxx is not installed (g++-arm-linux-gnueabi)"
command -v cpio >/dev/null || skip "cpio is not installed"
mkdir -p "$build/qemu-raspi0"
cache=$(cd "$build/qemu-raspi0" && pwd)

kernel=${SORVEL_QEMU_KERNEL:-}
dtb=${SORVEL_QEMU_DTB:-}
if [ -z "$kernel" ] || [ -z "$dtb" ]; then
    if [ ! -e "$cache/kernel/.unpacked" ]; then
        pkg=$(apt-cache depends --no-recommends --no-suggests linux-image-rpi:armel 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-[0-9][^: ]*\).*/\1/p' | head -1)
        [ -n "$pkg" ] || skip "apt knows no linux-image-rpi:armel (dpkg --add-architecture armel, apt-get update)"
        rm -rf "$cache/kernel"
        mkdir -p "$cache/kernel/deb"
        (cd "$cache/kernel/deb" && apt-get download -qq "$pkg:armel" 2>&1 | grep -v "unsandboxed" || true)
        deb=$(find "$cache/kernel/deb" -name "${pkg}_*.deb" | head -1)
        [ -n "$deb" ] || skip "apt-get download $pkg:armel fetched nothing"
        dpkg-deb -x "$deb" "$cache/kernel/root"
        rm -f "$deb"
        touch "$cache/kernel/.unpacked"
    fi
    kernel=$(find "$cache/kernel/root/boot" -name 'vmlinuz-*' | head -1)
    dtb=$(find "$cache/kernel/root/usr/lib" -name '*-rpi-zero.dtb' | head -1)
fi
[ -f "$kernel" ] && [ -f "$dtb" ] || skip "no raspi0 kernel or device tree"

# The program and its init, static for the board's ARMv6 core with the library's flags.
flags=(-O2 -march=armv6 -marm -mfloat-abi=soft)
work=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/proc" "$work/root/sys" "$work/root/dev"
"$cxx" "${flags[@]}" -std=c++20 -fno-exceptions -fno-rtti -I"$root/src" -c "$root/src/sorvel.cpp" -o "$work/sorvel.o"
"$cc" "${flags[@]}" -std=c99 -D_POSIX_C_SOURCE=200809L -I"$root/src" -c "$root/bench/runner_toggle.c" -o "$work/runner_toggle.o"
"$cxx" "${flags[@]}" -static "$work/runner_toggle.o" "$work/sorvel.o" -o "$work/root/runner-toggle"
"$cc" "${flags[@]}" -static "$root/bench/qemu_toggle_init.c" -o "$work/root/init"
(cd "$work/root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$work/initrd"

# The SoC's power-domain driver waits for a firmware QEMU does not answer: its initcall is kept
# out, by the name the device tree's power-manager compatible gives it.
blacklist=$(grep -ao '[a-z]*,[a-z0-9]*-pm' "$dtb" | sort -u | sed 's/^[a-z]*,\(.*\)-pm$/\1_power_driver_init/' | paste -sd,)
append="console=ttyAMA0,115200 iomem=relaxed quiet panic=-1 initcall_blacklist=$blacklist sorvel_toggles=$n"
timeout 600 qemu-system-arm -M raspi0 -kernel "$kernel" -dtb "$dtb" -initrd "$work/initrd" -append "$append" \
    -display none -serial "file:$work/serial" -monitor none -no-reboot </dev/null >"$work/qemu.txt" 2>&1 || true
line=$(tr -d '\r' <"$work/serial" | grep -E '^[0-9]+ toggles in .* toggles/s$' || true)
if [ -z "$line" ]; then
    tail -20 "$work/serial" >&2 || true
    echo "qemu_toggle.sh: the emulated board printed no rate" >&2
    exit 1
fi
echo "$line ($(qemu-system-arm --version | sed -n '1s/ (.*//p'))"
