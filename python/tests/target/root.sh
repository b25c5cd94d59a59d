#!/bin/sh
# SPDX-License-Identifier: MIT
# python/tests/target/root.sh ARCH QEMU_CPU DIR
#   The target's Python for a cross build of the module: Debian's python3.11 (its interpreter,
#   standard library and development headers), its C library and pytest, for the Debian architecture
#   ARCH (arm64, armhf), downloaded with apt-get download into DIR/cache (kept: a later run downloads
#   only what is missing) and unpacked with dpkg-deb into DIR/root, which a later run keeps as it is
#   (remove it to take newer packages). Nothing is installed and the
#   machine's dpkg is left alone. Writes DIR/python3, which runs the target's interpreter under
#   user-mode QEMU (CPU QEMU_CPU) with DIR/root as the target's root. apt uses the machine's package
#   lists when they hold ARCH, and otherwise lists of its own in DIR/cache/apt, for ARCH alone.
set -eu
arch=${1:?usage: root.sh ARCH QEMU_CPU DIR}
cpu=${2:?usage: root.sh ARCH QEMU_CPU DIR}
dir=${3:?usage: root.sh ARCH QEMU_CPU DIR}
case $arch in
    arm64) qemu=aarch64 ;;
    armhf) qemu=arm ;;
    *) echo "root.sh: no target Python for architecture $arch" >&2; exit 2 ;;
esac
qemu_bin=$(command -v "qemu-$qemu-static" || command -v "qemu-$qemu" || true)
[ -n "$qemu_bin" ] || { echo "root.sh: qemu-$qemu-static is missing (qemu-user-static)" >&2; exit 1; }

# The interpreter and what it loads, then pytest and its dependencies (architecture all).
native="libc6 libpython3.11-minimal python3.11-minimal libpython3.11-stdlib libpython3.11-dev libexpat1 zlib1g libffi8 libssl3"
python="python3-pytest python3-pluggy python3-iniconfig python3-packaging python3-py python3-attr python3-more-itertools python3-pkg-resources"

mkdir -p "$dir/cache"
dir=$(cd "$dir" && pwd)
# Made before (the packages it holds are in root/.debs): kept, without asking apt again.
if [ -s "$dir/root/.debs" ] && [ -x "$dir/python3" ]; then
    echo "root.sh: python3.11 for $arch already in $dir/root (remove it to take newer packages)"
    exit 0
fi
set -- -q -o APT::Sandbox::User="$(id -un)"
if ! apt-cache policy "libc6:$arch" 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    mkdir -p "$dir/cache/apt/lists/partial" "$dir/cache/apt/archives/partial"
    set -- "$@" -o "APT::Architecture=$arch" -o "APT::Architectures=$arch" \
        -o "Dir::State::Lists=$dir/cache/apt/lists" -o "Dir::Cache=$dir/cache/apt" -o "Dir::State::status=/dev/null"
    [ -n "$(ls "$dir/cache/apt/lists" 2>/dev/null | grep -v partial)" ] ||
        apt-get "$@" update >/dev/null || { echo "root.sh: apt-get update for $arch failed" >&2; exit 1; }
fi
names=$(for p in $native; do echo "$p:$arch"; done; for p in $python; do echo "$p"; done)
# One line per package: the .deb apt-get download writes (NAME_VERSION_ARCH.deb, the epoch's colon as %3a) and
# what to ask it for.
wanted=$(apt-cache "$@" show --no-all-versions $names | awk '
    /^Package:/ { p = $2 } /^Architecture:/ { a = $2 } /^Version:/ { v = $2 }
    /^$/ { if (p != "") { f = v; sub(/:/, "%3a", f); print p "_" f "_" a ".deb", p ":" a "=" v }; p = "" }
    END { if (p != "") { f = v; sub(/:/, "%3a", f); print p "_" f "_" a ".deb", p ":" a "=" v } }')
[ "$(printf '%s\n' "$wanted" | wc -l)" = "$(printf '%s\n' "$names" | wc -l)" ] ||
    { echo "root.sh: apt does not know every one of:" $names >&2; exit 1; }
missing=$(printf '%s\n' "$wanted" | while read -r file name; do [ -f "$dir/cache/$file" ] || echo "$name"; done)
if [ -n "$missing" ]; then
    echo "root.sh: downloading" $missing
    (cd "$dir/cache" && apt-get "$@" download $missing >/dev/null) ||
        { echo "root.sh: apt-get download failed" >&2; exit 1; }
fi

# Unpacked again only when the packages changed (root/.debs lists those it holds).
if [ "$(cat "$dir/root/.debs" 2>/dev/null)" != "$wanted" ]; then
    rm -rf "$dir/root"
    mkdir -p "$dir/root"
    printf '%s\n' "$wanted" | while read -r file name; do dpkg-deb -x "$dir/cache/$file" "$dir/root"; done
    [ -x "$dir/root/usr/bin/python3.11" ] || { echo "root.sh: no usr/bin/python3.11 in $dir/root" >&2; exit 1; }
    fresh=1
fi
cat >"$dir/python3" <<SH
#!/bin/sh
# Written by sorvel's python/tests/target/root.sh: Debian's python3.11 for $arch under user-mode QEMU.
exec $qemu_bin -cpu $cpu -L $dir/root $dir/root/usr/bin/python3.11 "\$@"
SH
chmod +x "$dir/python3"
if [ -n "${fresh:-}" ]; then
    # Debian compiles a package's Python files when it installs it; unpacked, they have no byte
    # code, and every emulated start would compile what it imports. Byte code is the same on every
    # architecture: the machine's own python3.11, where there is one, compiles it without QEMU.
    compiler="$dir/python3"
    [ ! -x /usr/bin/python3.11 ] || compiler=/usr/bin/python3.11
    "$compiler" -m compileall -q -j 4 -x '/(test|idlelib|lib2to3|tkinter|ensurepip)/' \
        "$dir/root/usr/lib/python3.11" "$dir/root/usr/lib/python3/dist-packages" >/dev/null ||
        { echo "root.sh: compileall failed in $dir/root" >&2; exit 1; }
    printf '%s\n' "$wanted" >"$dir/root/.debs"
fi
echo "root.sh: python3.11 for $arch in $dir/root ($("$dir/python3" -c 'import platform, sys; print(platform.machine(), sys.version.split()[0])'))"
