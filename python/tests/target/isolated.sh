#!/bin/sh
# SPDX-License-Identifier: MIT
# python/tests/target/isolated.sh COMMAND [ARG...]
#   Runs COMMAND (the module's tests under the target's interpreter) in a private mount namespace
#   whose /dev is a tmpfs holding only null, zero, full, random, urandom and the fd links: there is
#   no /dev/mem for anything the tests start, whatever path a refusal takes. Checks that before
#   COMMAND starts (fails if there is one). Needs root for the namespace; exits 77 (skipped) where
#   none can be made.
set -eu
if [ "${SORVEL_ISOLATED_DEV:-}" != "$$" ]; then
    command -v unshare >/dev/null || { echo "isolated.sh: unshare (util-linux) is missing: skipped"; exit 77; }
    unshare --mount --propagation private true 2>/dev/null ||
        { echo "isolated.sh: no private mount namespace here (needs root): skipped"; exit 77; }
    # The shell's own pid inside: exec keeps it.
    exec unshare --mount --propagation private sh -c 'SORVEL_ISOLATED_DEV=$$ exec sh "$0" "$@"' "$0" "$@"
fi
stage=$(mktemp -d)
mount -t tmpfs -o mode=755 sorvel-dev "$stage"
for n in null zero full random urandom; do
    : >"$stage/$n"
    mount --bind "/dev/$n" "$stage/$n"
done
ln -s /proc/self/fd "$stage/fd"
for i in 0 1 2; do ln -s "/proc/self/fd/$i" "$stage/$(echo stdin stdout stderr | cut -d' ' -f$((i + 1)))"; done
mount --move "$stage" /dev
rmdir "$stage"
if [ -e /dev/mem ] || [ -e /dev/gpiomem ]; then
    echo "isolated.sh: this namespace still has /dev/mem or /dev/gpiomem: the tests do not run" >&2
    exit 1
fi
echo "isolated.sh: /dev is $(ls /dev | tr '\n' ' ')"
exec "$@"
