#!/usr/bin/env bash
# README's two commands as a new user runs them on a bare Debian, with Debian's own python3 first
# on PATH: a copy of the minimal root of scripts/test_clean_room.sh (Python, venv and pip only),
# the project's files in /velk there, then
#     bash scripts/install.sh && .venv/bin/python examples/quickstart.py
#     .venv/bin/python -m pytest -q tests
# inside it: install.sh must install what the machine lacks (compiler, Python headers, CMake,
# GoogleTest, clang-format) with apt-get, make .venv and install velk there, and the whole suite
# must pass, the C++ core tests included.
# Needs root (chroot, a private mount namespace), Debian's mirror and PyPI; takes several minutes.
# Usage: bash scripts/test_bare_debian_install.sh
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)
work=$project/build/clean-room
root=$work/install-root

if [ "${VELK_BARE_DEBIAN_INSIDE:-}" != 1 ]; then
    if [ ! -x "$work/root/usr/bin/python3" ]; then
        echo "test_bare_debian_install.sh: no minimal root yet; run scripts/test_clean_room.sh" >&2
        exit 1
    fi
    rm -rf "$root"
    cp -a "$work/root" "$root"
    rm -rf "$root/venv" "$root/velk"
    VELK_BARE_DEBIAN_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
cp /etc/resolv.conf "$root/etc/resolv.conf"
if [ -n "${PIP_CERT:-}" ] && [ -f "$PIP_CERT" ]; then
    mkdir -p "$root$(dirname "$PIP_CERT")"
    cp "$PIP_CERT" "$root$PIP_CERT"
fi
mkdir -p "$root/velk"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$root/velk"

chroot=$(command -v chroot)
env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 CI=true \
    ${PIP_CERT:+PIP_CERT=$PIP_CERT} "$chroot" "$root" sh -c '
set -e
cd /velk
echo "=== python3 is $(command -v python3) ($(python3 --version))"
bash scripts/install.sh && .venv/bin/python examples/quickstart.py
.venv/bin/python -m pytest -q -rs -p no:cacheprovider tests'
