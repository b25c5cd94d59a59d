#!/bin/sh
# SPDX-License-Identifier: MIT
# tests/deb/check-board.sh DEB_DIR ARCH
#   Checks the board's packages that make deb cross-built into DEB_DIR for ARCH (armhf: Raspberry Pi
#   OS 32-bit, ARMv6 with VFP; arm64: Raspberry Pi OS 64-bit), without installing anything:
#   - each package's Architecture field is ARCH;
#   - every ELF file in them is code for ARCH (armhf: 32-bit ARM EABI5 with the hard-float loader;
#     arm64: 64-bit AArch64), and on armhf every program and library, and each object of
#     libsorvel.a, holds ARMv6 code only (tests/armv6/check-armv6.sh, as in make test-armhf;
#     eu-unstrip from elfutils);
#   - their dependencies: no cross-toolchain package (a *-cross name), the library package needs no
#     C++ runtime, and apt-get install --simulate can satisfy them all for ARCH.
#   Prints one line per check; exits 1 at the first that fails. Run from the source tree.
set -eu
debs=${1:?usage: tests/deb/check-board.sh DEB_DIR ARCH}
arch=${2:?usage: tests/deb/check-board.sh DEB_DIR ARCH}
debs=$(cd "$debs" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
case $arch in
armhf) triple=arm-linux-gnueabihf elf='ELF 32-bit LSB .* ARM, EABI5' ;;
arm64) triple=aarch64-linux-gnu elf='ELF 64-bit LSB .* ARM aarch64' ;;
*) echo "check-board: no checks for architecture $arch"; exit 1 ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check-board ($arch): $*"; exit 1; }

packages=$(find "$debs" -maxdepth 1 -name "*_$arch.deb" ! -name '*-dbgsym_*' | sort)
[ -n "$packages" ] || fail "no $arch package in $debs"
for p in $packages; do
    name=$(dpkg-deb -f "$p" Package)
    a=$(dpkg-deb -f "$p" Architecture)
    [ "$a" = "$arch" ] || fail "$name: Architecture $a"
    dpkg-deb -x "$p" "$tmp/$name"
    echo "check-board ($arch): $name $(stat -c %s "$p") bytes, Architecture $a, Depends: $(dpkg-deb -f "$p" Depends)"
done

# The code: every ELF file of the packages.
elves=0
for f in $(find "$tmp" -type f | sort); do
    kind=$(file -b "$f")
    case $kind in
    ELF*) ;;
    current\ ar\ archive*) ;;
    *) continue ;;
    esac
    rel=${f#"$tmp"/}
    if [ "${kind#ELF}" != "$kind" ]; then
        printf '%s\n' "$kind" | grep -q "$elf" || fail "$rel is no $arch code: $kind"
        if [ "$arch" = armhf ] && printf '%s\n' "$kind" | grep -q 'interpreter'; then
            printf '%s\n' "$kind" | grep -q 'interpreter /lib/ld-linux-armhf.so.3' || fail "$rel: not the hard-float loader: $kind"
        fi
    fi
    elves=$((elves + 1))
done
[ "$elves" -gt 0 ] || fail "no ELF file in the packages"
echo "check-board ($arch): $elves ELF files and archives, all $arch code"
if [ "$arch" = armhf ]; then
    # The packaged programs and library are stripped, and without their mapping symbols objdump
    # reads literal pools as instructions: each is checked joined again with its debug symbols (from
    # the dbgsym packages, by build ID) by eu-unstrip, the same code with the symbols back.
    for d in $(find "$debs" -maxdepth 1 -name "*-dbgsym_*_$arch.deb"); do dpkg-deb -x "$d" "$tmp/dbgsym"; done
    checked=""
    for f in $(find "$tmp" -path "$tmp/dbgsym" -prune -o -type f -print | sort); do
        case $(file -b "$f") in
        ELF*) ;;
        *) continue ;;
        esac
        id=$("$triple-readelf" -n "$f" | sed -n 's/^ *Build ID: *//p')
        debug=$tmp/dbgsym/usr/lib/debug/.build-id/$(printf '%s' "$id" | cut -c1-2)/$(printf '%s' "$id" | cut -c3-).debug
        [ -n "$id" ] && [ -f "$debug" ] || fail "${f#"$tmp"/}: no debug symbols (build ID '$id') in the dbgsym packages"
        joined=$tmp/joined/${f#"$tmp"/}
        mkdir -p "$(dirname "$joined")"
        eu-unstrip -o "$joined" "$f" "$debug" || fail "eu-unstrip ${f#"$tmp"/} failed"
        checked="$checked $joined"
    done
    a=$(find "$tmp" -path "$tmp/dbgsym" -prune -o -name libsorvel.a -type f -print)
    [ -n "$checked" ] && [ -n "$a" ] || fail "no program, library or libsorvel.a to check"
    # shellcheck disable=SC2086 # the files found, one argument each
    status=0
    out=$("$here/../armv6/check-armv6.sh" "$triple-readelf" "$triple-objdump" $checked $a) || status=$?
    printf '%s\n' "$out" | sed "s|$tmp/joined/||; s|$tmp/||; s|^|check-board ($arch): |"
    [ "$status" = 0 ] || fail "not ARMv6 code only"
fi

# The dependencies.
deps=$(for p in $packages; do dpkg-deb -f "$p" Depends; done | tr ',|' '\n\n' | sed 's/(.*//; s/ //g' | sort -u)
if printf '%s\n' "$deps" | grep -q -- '-cross$'; then
    fail "a dependency on a cross-toolchain package: $(printf '%s\n' "$deps" | grep -- '-cross$' | paste -sd' ')"
fi
lib=$(find "$debs" -maxdepth 1 -name "libsorvel0_*_$arch.deb")
if dpkg-deb -f "$lib" Depends | grep -q 'libstdc++'; then
    fail "libsorvel0 depends on the C++ runtime: $(dpkg-deb -f "$lib" Depends)"
fi
# shellcheck disable=SC2086 # one argument per package
apt-get install --simulate --no-install-recommends $(for p in $packages; do printf '%s ' "$p"; done) \
    >"$tmp/apt.txt" 2>&1 || { cat "$tmp/apt.txt"; fail "dependencies not satisfiable for $arch"; }
grep -q "^Inst libsorvel0:$arch " "$tmp/apt.txt" || { cat "$tmp/apt.txt"; fail "apt did not take the $arch packages"; }
echo "check-board ($arch): dependencies satisfiable for $arch (apt-get install --simulate), none on a cross toolchain"
