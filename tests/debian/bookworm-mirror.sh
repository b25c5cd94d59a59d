#!/bin/sh
# SPDX-License-Identifier: MIT
# tests/debian/bookworm-mirror.sh
#   Prints the mirror of the machine's own bookworm entry in /etc/apt (the first one), on which the
#   other suites the tests take a package from are added (tests/boards/qemu-source.sh,
#   tests/debian/gpiozero2.sh). Nothing printed and status 1 when there is none.
set -eu
# The mirror of the machine's bookworm suite: a deb822 stanza (URIs: ... Suites: bookworm ...) or a
# one-line entry ("deb [opts] URI bookworm main").
mirror=$(
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
             { uri = ""; ok = 0; deb = 0
               for (i = 1; i <= NF; i++) {
                 if ($i ~ /^URIs:/) { uri = $i; sub(/^URIs:[ \t]*/, "", uri); sub(/[ \t].*/, "", uri) }
                 if ($i ~ /^Suites:/ && $i ~ /[ \t]bookworm([ \t]|$)/) ok = 1
                 if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
               }
               if (ok && deb && uri != "") print uri }' "$f"
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed -n 's/^deb[ \t]\+\(\[[^]]*\][ \t]\+\)\?\([^ \t]\+\)[ \t]\+bookworm[ \t].*/\2/p'
)
mirror=$(printf '%s\n' "$mirror" | sed -n 1p)
[ -n "$mirror" ] && printf '%s\n' "$mirror"
