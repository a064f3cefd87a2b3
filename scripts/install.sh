#!/usr/bin/env bash
# Installs what velk needs on a fresh Debian machine (compiler, CMake, oneTBB, Eigen, GoogleTest,
# clang-format), then velk itself with its test dependencies.
# With VELK_WARNINGS_AS_ERRORS=1 in the environment (as CI sets it) compiler warnings fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."

if command -v apt-get >/dev/null 2>&1; then
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -q
    "${as_root[@]}" apt-get install -y -q --no-install-recommends \
        g++ cmake make libtbb-dev libeigen3-dev libgtest-dev clang-format
fi

python3 -m pip install -q --upgrade pip
build_options=()
if [ "${VELK_WARNINGS_AS_ERRORS:-0}" = 1 ]; then
    build_options=(-C cmake.define.VELK_WARNINGS_AS_ERRORS=ON)
fi
python3 -m pip install -q ".[test]" "${build_options[@]}"
