#!/bin/sh
# SPDX-License-Identifier: MIT
# check-armv6.sh READELF OBJDUMP FILE...
#   Checks that each FILE (a shared library, an object or an archive of objects) holds ARMv6 code
#   only, as the board's ARM1176 runs it: every build attribute section says Tag_CPU_arch v6, with
#   no Thumb-2, no VFP beyond VFPv2 and no Advanced SIMD; and the disassembly has no instruction
#   that ARMv7 or later brought (movw/movt, barriers, bit-field instructions, division, Thumb-2's
#   it/cbz and wide forms, VFPv3 immediates and fixed-point conversions, VFP registers d16-d31,
#   Advanced SIMD). Prints one line per finding and exits 1 if there is any, 0 otherwise.
set -u
readelf=$1
objdump=$2
shift 2
status=0
for file in "$@"; do
    before=$status
    status=0
    if [ ! -f "$file" ]; then
        echo "$file: no such file"
        status=1
        continue
    fi
    attrs=$("$readelf" -A "$file") || { echo "$file: readelf -A failed"; status=1; continue; }
    archs=$(printf '%s\n' "$attrs" | sed -n 's/^ *Tag_CPU_arch: *//p')
    if [ -z "$archs" ]; then
        echo "$file: no Tag_CPU_arch attribute"
        status=1
    fi
    for a in $archs; do
        [ "$a" = v6 ] || { echo "$file: Tag_CPU_arch: $a (not v6)"; status=1; }
    done
    bad=$(printf '%s\n' "$attrs" | grep -E 'Tag_THUMB_ISA_use: Thumb-2|Tag_FP_arch: (VFPv3|VFPv4|FP for ARMv8|FPv5)|Tag_Advanced_SIMD_arch|Tag_CPU_arch_profile' | sort -u)
    if [ -n "$bad" ]; then
        printf '%s\n' "$bad" | sed "s|^ *|$file: |"
        status=1
    fi

    # Instruction lines of the disassembly: "  addr:\tencoding \tmnemonic\toperands".
    newer=$("$objdump" -d --no-show-raw-insn "$file" | awk -F'\t' '
        /^ *[0-9a-f]+:\t/ {
            m = $2; ops = $3
            sub(/ .*/, "", m)
            base = m; sub(/\..*/, "", base)
            # Comments, symbol names and branch targets are addresses, not registers ("bne d30 <f+0x44>").
            sub(/@.*/, "", ops); gsub(/<[^>]*>/, "", ops)
            if (base ~ /^b(l|x|lx)?(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?$/) ops = ""
            why = ""
            if (base ~ /^(movw|movt|dmb|dsb|isb|bfi|bfc|ubfx|sbfx|rbit|mls|sdiv|udiv|pli|cbz|cbnz|dbg|hvc|eret|ldaex|stlex|lda|stl|crc32|vfma|vfms|vfnma|vfnms|vcvtb|vcvtt|vsel|vmaxnm|vminnm|vrint|vcvta|vcvtn|vcvtp|vcvtm)$/ || \
                base ~ /^it[te]?[te]?[te]?$/ || base ~ /^(ldaex|stlex|lda|stl|crc32|aes|sha)/) why = "ARMv7 or later"
            else if (m ~ /\.w$/) why = "Thumb-2 wide form"
            else if (base ~ /^v(ld|st)[1-4]$/ || base ~ /^vdup$/ || m ~ /^v[a-z]+\.(i|p)(8|16|32|64)$/ || m ~ /^v[a-z]+\.[su](8|16|64)$/ || ops ~ /(^|[^a-z0-9])q[0-9]+/) why = "Advanced SIMD"
            else if (ops ~ /(^|[^a-z0-9])d(1[6-9]|2[0-9]|3[01])([^0-9]|$)/) why = "VFP register beyond d15 (VFPv3-D32)"
            else if (m ~ /^vmov\.f(32|64)$/ && ops ~ /#/) why = "VFPv3 immediate"
            else if (base == "vcvt" && ops ~ /#/) why = "VFPv3 fixed-point conversion"
            addr = $1; gsub(/[ :]/, "", addr)
            if (why != "") printf "%s at %s: %s\t%s\n", why, addr, $2, ops
        }')
    if [ -n "$newer" ]; then
        printf '%s\n' "$newer" | head -20 | sed "s|^|$file: |"
        echo "$file: $(printf '%s\n' "$newer" | wc -l) instructions newer than ARMv6"
        status=1
    fi
    [ "$status" = 0 ] && echo "$file: ARMv6 code only ($(printf '%s\n' "$archs" | wc -l) attribute section(s))"
    [ "$before" = 0 ] || status=1
done
exit $status
