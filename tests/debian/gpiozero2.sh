#!/bin/sh
# SPDX-License-Identifier: MIT
# tests/debian/gpiozero2.sh DIR [SUITE]
#   Unpacks Debian's python3-gpiozero 2 (pure Python) from SUITE (forky: trixie ships 1.6.2, as
#   bookworm does) into DIR/root, for the factory's tests against it (python:gpiozero-2, run by
#   make test-gpiozero2). apt runs on a state of its own in DIR/apt: a sources file for SUITE alone
#   on the mirror of the machine's own bookworm entry (read from /etc/apt at run time), its own
#   package lists and cache, no preferences. Nothing of the machine's apt changes and nothing is
#   installed: the package is downloaded and unpacked with dpkg-deb. Prints a line and exits 0 with
#   nothing unpacked when that is not possible (no mirror, no network): the test then says it is
#   skipped.
set -eu
dir=${1:?usage: gpiozero2.sh DIR [SUITE]}
suite=${2:-forky}
skip() { echo "gpiozero2: $1: gpiozero 2 is not unpacked, its test is skipped"; exit 0; }

[ ! -d "$dir/root/usr/lib/python3/dist-packages/gpiozero" ] || { echo "gpiozero2: already in $dir/root"; exit 0; }
mirror=$("$(dirname "$0")/bookworm-mirror.sh" || true)
[ -n "$mirror" ] || skip "no bookworm entry in /etc/apt to take the mirror from"
mkdir -p "$dir/apt/sources" "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial"
dir=$(cd "$dir" && pwd)
cat >"$dir/apt/sources/$suite.sources" <<SRC
# Written by sorvel's tests/debian/gpiozero2.sh: read by its own apt state only.
Types: deb
URIs: $mirror
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
set -- -q -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/apt/sources" \
    -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache" \
    -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null \
    -o APT::Sandbox::User="$(id -un)"
apt-get "$@" update >/dev/null 2>&1 || skip "apt-get update of $suite failed"
version=$(apt-cache "$@" madison python3-gpiozero | awk -F' *[|] *' 'NR == 1 { print $2 }')
case $version in
    2.*) ;;
    *) skip "$suite has python3-gpiozero ${version:-nowhere}, not 2" ;;
esac
rm -f "$dir"/python3-gpiozero_*.deb
(cd "$dir" && apt-get "$@" download "python3-gpiozero=$version" >/dev/null 2>&1) ||
    skip "python3-gpiozero $version could not be downloaded"
rm -rf "$dir/root"
dpkg-deb -x "$dir"/python3-gpiozero_*.deb "$dir/root"
echo "gpiozero2: unpacked python3-gpiozero $version ($suite) into $dir/root"
