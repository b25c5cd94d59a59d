#!/bin/sh
# SPDX-License-Identifier: MIT
# tests/boards/qemu-source.sh
#   As root: makes Debian's QEMU 10 installable from bookworm-backports, and nothing else from there.
#   Writes, when missing, a sources file for that suite (on the same mirror as the machine's own
#   bookworm entry, read from /etc/apt at run time) and a preferences file that keeps the suite at
#   priority 100 for every package but QEMU's system emulators (qemu-system-*: 500), so an upgrade
#   or install takes only those from it (the user-mode emulators of the cross builds stay at
#   bookworm's). Prints what it wrote; writes nothing when both files are there.
set -eu
sources=/etc/apt/sources.list.d/sorvel-qemu-backports.sources
prefs=/etc/apt/preferences.d/sorvel-qemu-backports
[ "$(id -u)" = 0 ] || { echo "qemu-source: run as root to add the backports suite for QEMU"; exit 1; }

if [ ! -e "$sources" ]; then
    mirror=$("$(dirname "$0")/../debian/bookworm-mirror.sh" || true)
    [ -n "$mirror" ] || { echo "qemu-source: no bookworm entry in /etc/apt to take the mirror from"; exit 1; }
    cat >"$sources" <<SRC
# Written by sorvel's make test-boards: QEMU 10 for the emulated boards (see $prefs).
Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    echo "qemu-source: wrote $sources"
fi
if [ ! -e "$prefs" ]; then
    cat >"$prefs" <<'PREF'
# Written by sorvel's make test-boards: from bookworm-backports only QEMU's system emulators.
Package: *
Pin: release n=bookworm-backports
Pin-Priority: 100

Package: qemu-system-*
Pin: release n=bookworm-backports
Pin-Priority: 500
PREF
    echo "qemu-source: wrote $prefs"
fi
