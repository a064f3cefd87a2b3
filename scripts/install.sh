#!/usr/bin/env bash
# Installs what velk needs on a fresh Debian machine (compiler, CMake, oneTBB, Eigen, GoogleTest),
# then velk itself with its test dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."

if command -v apt-get >/dev/null 2>&1; then
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -q
    "${as_root[@]}" apt-get install -y -q --no-install-recommends \
        g++ cmake make libtbb-dev libeigen3-dev libgtest-dev
fi

python3 -m pip install -q --upgrade pip
python3 -m pip install -q ".[test]"
