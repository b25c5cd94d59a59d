#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tests/boards/boot.sh [-d DIR] [-l LOG] [-t SECONDS] BOARD PROGRAM [ARG...] [-- PROGRAM [ARG...]]...
#   Boots QEMU's emulated BOARD (raspi0, raspi2b, raspi3b, raspi4b) with Debian's kernel for it and
#   an initramfs whose /init (sorvel-boot-init, tests/boards/init.c) runs each PROGRAM (static
#   programs of this machine, copied into the initramfs as /bin/N/NAME) with its arguments, in order, as
#   root with /dev/mem, /proc and /sys; then the board resets and QEMU ends. An SPI flash sits on
#   SPI0 (QEMU's m25p80) and an EEPROM at I2C address 0x50 on BSC1 (at24c-eeprom, 512 bytes: a raw drive is whole sectors; byte
#   i holding (i * 7 + 3) & 0xFF).
#   Prints init's lines (the boot time, each program's output between "sorvel-boot: begin N ..." and
#   "sorvel-boot: end N status S in T s") and QEMU's wall time; exits 0 when every program
#   exited 0, 1 when one did not, 2 when the board did not get to the end.
#
#   DIR (default build-boards, or $SORVEL_BOARDS_DIR) holds the builds of make board-programs
#   (DIR/armel, DIR/armhf, DIR/arm64: the init comes from there) and the kernel cache (DIR/cache:
#   fetched on first use with apt-get download, which needs the board's Debian architecture added
#   with dpkg --add-architecture; make test-boards does that). LOG keeps the whole serial output
#   (default DIR/runs/BOARD.log). SECONDS bounds QEMU's run (default 180); init gives each
#   program 60 s. SORVEL_BOOT_EARLYCON=1 adds the kernel's early console (a panic before the console
#   driver is up is silent otherwise).
#
#   Example (the toggle benchmark on raspi0):
#     tests/boards/boot.sh raspi0 build-boards/armel/tests/boards/bench-board-toggle 2000000
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${SORVEL_BOARDS_DIR:-build-boards}
log=
limit=180
while getopts d:l:t: opt; do
    case $opt in
    d) dir=$OPTARG ;;
    l) log=$OPTARG ;;
    t) limit=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
usage="usage: tests/boards/boot.sh [-d DIR] [-l LOG] [-t SECONDS] BOARD PROGRAM [ARG...] [-- PROGRAM [ARG...]]..."
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
board=$1
shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Per board: QEMU, the kernel flavour and its Debian architecture, the device tree's board part,
# the peripheral base (for init's watchdog reset), the init's build and QEMU's extra options.
case $board in
raspi0) qemu=qemu-system-arm flavour=rpi arch=armel tree=rpi-zero base=0x20000000 init=armel accel= ;;
raspi2b) qemu=qemu-system-arm flavour=armmp arch=armhf tree=rpi-2-b base=0x3F000000 init=armel accel= ;;
raspi3b) qemu=qemu-system-aarch64 flavour=arm64 arch=arm64 tree=rpi-3-b base=0x3F000000 init=arm64
    accel="-accel tcg,thread=single" ;;
raspi4b) qemu=qemu-system-aarch64 flavour=arm64 arch=arm64 tree=rpi-4-b base=0xFE000000 init=arm64
    accel="-accel tcg,thread=single" ;;
*) echo "boot.sh: unknown board '$board' (raspi0, raspi2b, raspi3b, raspi4b)" >&2; exit 2 ;;
esac
command -v "$qemu" >/dev/null || { echo "boot.sh: $qemu is not installed (make test-boards installs it)" >&2; exit 2; }
init_prog=$dir/$init/tests/boards/sorvel-boot-init
[ -x "$init_prog" ] || { echo "boot.sh: $init_prog is not built (make board-programs)" >&2; exit 2; }

# The kernel: Debian's linux-image-FLAVOUR, resolved to its versioned package and unpacked once.
kdir=$dir/cache/$flavour
if [ ! -e "$kdir/.unpacked" ]; then
    pkg=$(apt-cache depends --no-recommends --no-suggests "linux-image-$flavour:$arch" 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^: ]*\).*/\1/p' | head -1)
    [ -n "$pkg" ] || { echo "boot.sh: apt knows no linux-image-$flavour:$arch (is $arch added with dpkg --add-architecture, and apt-get update run?)" >&2; exit 2; }
    rm -rf "$kdir"
    mkdir -p "$kdir/deb"
    (cd "$kdir/deb" && apt-get download -qq "$pkg:$arch" 2>&1 | grep -v "^W: Download is performed unsandboxed" || true)
    deb=$(find "$kdir/deb" -name "${pkg}_*.deb" | head -1)
    [ -n "$deb" ] || { echo "boot.sh: apt-get download $pkg:$arch fetched nothing" >&2; exit 2; }
    dpkg-deb -x "$deb" "$kdir/root"
    rm -f "$deb"
    touch "$kdir/.unpacked"
fi
kernel=$(find "$kdir/root/boot" -name 'vmlinuz-*' | head -1)
dtb=$(find "$kdir/root/usr/lib" -name "*-$tree.dtb" | head -1)
[ -n "$kernel" ] && [ -n "$dtb" ] || { echo "boot.sh: no kernel or no *-$tree.dtb in $kdir" >&2; exit 2; }

# Kernel parameters. The SoC's power-domain driver waits on a firmware QEMU does not answer: keep
# its initcall out, by the name that the device tree's power-manager compatibles give it. On the
# Pi 4's SoC also the HDMI interrupt controller's and the HDMI DDC I2C's (the set-top-box family's
# drivers), which panic on QEMU's model; clk_ignore_unused keeps the clocks QEMU never reports on.
pm=$(grep -aoP '[a-z]+,[a-z0-9]+-pm(?=(-wdt)?\x00)' "$dtb" | sort -u)
vendor=$(printf '%s\n' "$pm" | sed -n '1s/,.*//p')
blacklist=$(printf '%s\n' "$pm" | sed 's/^[a-z]*,\(.*\)-pm$/\1_power_driver_init/' | paste -sd,)
append="console=ttyAMA0,115200 iomem=relaxed quiet panic=-1 rdinit=/init"
if [ "$board" = raspi4b ]; then
    blacklist="$blacklist,${vendor}stb_l2_driver_init,${vendor}stb_i2c_driver_init"
    append="$append clk_ignore_unused"
fi
if [ -n "${SORVEL_BOOT_EARLYCON:-}" ]; then
    append="$append earlycon=pl011,mmio32,$(printf '0x%X' $((base + 0x201000)))"
fi
append="$append initcall_blacklist=$blacklist"

# The initramfs: the init, the programs (the Nth as /bin/N/NAME) and the command list.
work=$(mktemp -d "$dir/boot.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/bin" "$root/etc/sorvel-boot"
cp "$init_prog" "$root/init"
echo "$base" >"$root/etc/sorvel-boot/base"
line=
count=0
flush() {
    [ -n "$line" ] && echo "$line" >>"$root/etc/sorvel-boot/commands"
    line=
}
for a in "$@"; do
    if [ "$a" = -- ]; then
        flush
    elif [ -z "$line" ]; then
        [ -f "$a" ] || { echo "boot.sh: no program $a" >&2; exit 2; }
        count=$((count + 1))
        mkdir -p "$root/bin/$count"
        cp "$a" "$root/bin/$count/"
        line="/bin/$count/$(basename "$a")"
    else
        case $a in *' '*) echo "boot.sh: arguments with spaces are not passed: '$a'" >&2; exit 2 ;; esac
        line="$line $a"
    fi
done
flush
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$work/initrd"
# The EEPROM's contents (512 bytes: QEMU sizes a raw drive in whole sectors): byte i is (i * 7 + 3) & 0xFF (sorvel-board-check knows the same image).
for i in $(seq 0 511); do
    # shellcheck disable=SC2059 # the format is the byte's octal escape
    printf "\\$(printf %03o $(((i * 7 + 3) & 255)))"
done >"$work/eeprom.bin"

[ -n "$log" ] || { mkdir -p "$dir/runs"; log=$dir/runs/$board.log; }
rm -f "$log"
start=$(date +%s.%N)
set +e
# shellcheck disable=SC2086 # accel is a list of options
timeout "$limit" "$qemu" -M "$board" $accel -kernel "$kernel" -dtb "$dtb" -initrd "$work/initrd" \
    -append "$append" -display none -serial "file:$log" -monitor none -no-reboot \
    -device m25p80,bus=spi -drive if=none,id=eeprom,format=raw,file="$work/eeprom.bin" \
    -device at24c-eeprom,bus=i2c-bus.1,address=0x50,rom-size=512,drive=eeprom \
    </dev/null >"$work/qemu.txt" 2>&1
qemu_status=$?
set -e
wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
tr -d '\r' <"$log" | sed -n '/^sorvel-boot: init at/,/^sorvel-boot: done/p'
echo "boot.sh: $board: QEMU ran $wall s (exit status $qemu_status)"
if ! tr -d '\r' <"$log" | grep -q '^sorvel-boot: done'; then
    [ $qemu_status = 124 ] && echo "boot.sh: $board: no end within $limit s" >&2
    cat "$work/qemu.txt" >&2
    echo "boot.sh: $board: the board did not get to the end; the serial output is in $log" >&2
    exit 2
fi
if tr -d '\r' <"$log" | grep '^sorvel-boot: end ' | grep -qv ' status 0 in '; then
    exit 1
fi
exit 0
