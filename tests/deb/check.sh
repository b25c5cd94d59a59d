#!/bin/sh
# SPDX-License-Identifier: MIT
# tests/deb/check.sh DEB_DIR
#   Unpacks the packages built in DEB_DIR (make deb) into a scratch root with dpkg --root, never
#   onto this machine's own system, and runs the package tests of debian/tests/ against that root
#   (SORVEL_ROOT): a C program built out of tree against the root's libsorvel-dev with pkg-config
#   and run under the root's sorvel-sim, then the project's test suite built against the root.
#   Run from the source tree.
set -eu
debs=${1:?usage: tests/deb/check.sh DEB_DIR}
debs=$(cd "$debs" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"  # the suite runs the installed test program as an ordinary user too
root=$tmp/root

packages=$(find "$debs" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' | sort)
[ -n "$packages" ] || { echo "deb-check: no package in $debs"; exit 1; }
echo "deb-check: packages:"
for p in $packages; do echo "  $(basename "$p") $(stat -c %s "$p") bytes"; done

# The dependencies must be satisfiable on a system like this one (a simulation: nothing changes).
# shellcheck disable=SC2086 # one argument per package
apt-get install --simulate --no-install-recommends $(for p in $packages; do printf './%s ' "${p#"$PWD"/}"; done) \
    >"$tmp/apt.txt" 2>&1 || { cat "$tmp/apt.txt"; echo "deb-check: dependencies not satisfiable"; exit 1; }
echo "deb-check: dependencies satisfiable (apt-get install --simulate)"

# A scratch dpkg database of its own: the machine's packages are not in it, hence --force-depends
# (checked just above instead); our packages install into the root and must not conflict there.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
before=$(dpkg-query -W -f '${Package} ${Version}\n' 2>/dev/null | sort | md5sum)
# Unpacked only: a maintainer script (python3-sorvel's byte-compiling postinst) would run against
# the machine's own directories or find no interpreter in the root. So no package may have a
# preinst, the one script that unpacking runs.
for p in $packages; do
    if dpkg-deb --ctrl-tarfile "$p" | tar -t | grep -q '^\./preinst$'; then
        echo "deb-check: $(basename "$p") has a preinst; it would run during the unpack"
        exit 1
    fi
done
# shellcheck disable=SC2086
dpkg --root="$root" --log="$tmp/dpkg.log" --force-depends --unpack $packages \
    >"$tmp/dpkg.txt" 2>&1 || { cat "$tmp/dpkg.txt"; echo "deb-check: dpkg --unpack into the scratch root failed"; exit 1; }
dpkg --root="$root" -l | sed -n 's/^iU  //p'
after=$(dpkg-query -W -f '${Package} ${Version}\n' 2>/dev/null | sort | md5sum)
[ "$before" = "$after" ] || { echo "deb-check: the machine's package database changed"; exit 1; }

mkdir -p "$tmp/out-of-tree" "$tmp/suite"
echo "+ SORVEL_ROOT=$root debian/tests/out-of-tree"
SORVEL_ROOT=$root AUTOPKGTEST_TMP=$tmp/out-of-tree debian/tests/out-of-tree
echo "+ SORVEL_ROOT=$root debian/tests/suite"
SORVEL_ROOT=$root AUTOPKGTEST_TMP=$tmp/suite debian/tests/suite
