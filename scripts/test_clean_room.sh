#!/usr/bin/env bash
# Installs the repaired wheel where nothing else is: a minimal Debian root made with debootstrap
# (Python, venv and pip only: no compiler, no CMake, no oneTBB, no Eigen), a virtual environment
# inside it with the wheel and the test and documentation requirements from PyPI, and the whole
# test suite run there (the tests that need a compiler or clang-format skip and say why).
#
# Needs root (debootstrap, chroot, a private mount namespace for /proc and /dev, so nothing stays
# mounted), Debian's mirror and PyPI. The wheel is dist/velk-*manylinux*.whl from
# scripts/build_wheel.sh (run first when there is none). The root is kept in
# build/clean-room/root and reused; VELK_CLEAN_ROOM_FRESH=1 makes a new one.
# Usage: bash scripts/test_clean_room.sh [PYTEST ARGUMENTS]   (default: -q tests)
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)
work=$project/build/clean-room
root=$work/root
suite=bookworm
mirror=${VELK_DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ "${VELK_CLEAN_ROOM_INSIDE:-}" != 1 ]; then
    if ! compgen -G "dist/velk-*manylinux*.whl" >/dev/null; then
        bash scripts/build_wheel.sh
    fi
    if ! command -v debootstrap >/dev/null 2>&1; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap ||
            { apt-get update -q && apt-get install -y -q --no-install-recommends debootstrap; }
    fi
    if [ "${VELK_CLEAN_ROOM_FRESH:-0}" = 1 ] || [ ! -x "$root/usr/bin/python3" ]; then
        rm -rf "$root"
        mkdir -p "$work"
        echo "=== debootstrap $suite (python3, python3-venv, python3-pip) into $root"
        debootstrap --variant=minbase --include=python3,python3-venv,python3-pip,ca-certificates \
            "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
            { tail -n 30 "$work/debootstrap.log"; exit 1; }
    fi
    VELK_CLEAN_ROOM_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

# Inside a private mount namespace from here on.
for tool in g++ c++ gcc cmake clang-format; do
    if [ -e "$root/usr/bin/$tool" ]; then
        echo "test_clean_room.sh: the root has $tool, it must not" >&2
        exit 1
    fi
done
if compgen -G "$root/usr/lib/*/libtbb*" >/dev/null || [ -e "$root/usr/include/eigen3" ]; then
    echo "test_clean_room.sh: the root has oneTBB or Eigen, it must not" >&2
    exit 1
fi
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The host's certificate bundle, where its pip is told to use one (PIP_CERT).
if [ -n "${PIP_CERT:-}" ] && [ -f "$PIP_CERT" ]; then
    mkdir -p "$root$(dirname "$PIP_CERT")"
    cp "$PIP_CERT" "$root$PIP_CERT"
fi

# The project's files (tracked and new ones, as git lists them: tests, examples, stubs, docs),
# without any build of it, and the wheel.
rm -rf "$root/velk"
mkdir -p "$root/velk/dist"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$root/velk"
wheel=$(ls dist/velk-*manylinux*.whl | head -n 1)
cp "$wheel" "$root/velk/dist/"
wheel_name=$(basename "$wheel")

chroot=$(command -v chroot)
in_root() {
    env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
        ${PIP_CERT:+PIP_CERT=$PIP_CERT} PIP_DISABLE_PIP_VERSION_CHECK=1 \
        "$chroot" "$root" "$@"
}
echo "=== a virtual environment with $wheel_name and the test requirements"
in_root python3 --version
in_root rm -rf /venv
in_root python3 -m venv /venv
in_root /venv/bin/pip install -q "/velk/dist/$wheel_name[test,docs]" -c /velk/scripts/test_constraints.txt
in_root /venv/bin/python -c 'import os, velk
maps = open(f"/proc/{os.getpid()}/maps").read().split()
print("velk from", velk.__file__, "with", sorted({os.path.basename(m) for m in maps if "libtbb" in m}))'

echo "=== the test suite in the clean room"
arguments=("$@")
if [ $# -eq 0 ]; then arguments=(-q tests); fi
in_root sh -c 'cd /velk && exec /venv/bin/python -m pytest -rs -p no:cacheprovider "$@"' pytest \
    "${arguments[@]}"
