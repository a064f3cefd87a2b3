#!/usr/bin/env bash
# Cross-compiles the numerical core and its C++ tests for 64-bit ARM (aarch64), where the batch
# loop is the scalar one (no AVX2 code is compiled), and runs them under qemu-user:
#   1. the C++ core tests (tests/cpp), built with compiler warnings as errors;
#   2. tests/cpp/core_results.cpp, which prints the core's results for fixed inputs exactly, on
#      aarch64 and on an x86-64 build of this machine (with its AVX2 loop where the processor has
#      AVX2): both must print the same, bit for bit.
# On Debian it first installs what it lacks (root or sudo): Debian's cross compiler
# g++-aarch64-linux-gnu, qemu-user, and the arm64 packages of oneTBB and GoogleTest through
# multiarch (dpkg --add-architecture arm64). PyPI has no oneTBB for aarch64, so the cross build
# takes Debian's (cmake/toolchain-aarch64-linux-gnu.cmake).
# Usage: bash scripts/test_aarch64.sh   (builds in build/aarch64 and build/aarch64-reference)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
wanted=(g++-aarch64-linux-gnu qemu-user libtbb-dev:arm64 libgtest-dev:arm64 libeigen3-dev cmake make)
missing=()
for package in "${wanted[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "test_aarch64.sh: installing Debian packages: ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        "${as_root[@]}" dpkg --add-architecture arm64
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -q
    "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
cross=$root/build/aarch64
echo "=== cross build for aarch64 in $cross"
cmake -S . -B "$cross" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_MODULE=OFF -DVELK_BUILD_TESTS=ON \
    -DVELK_WARNINGS_AS_ERRORS=ON >"$cross.configure.log" || { cat "$cross.configure.log"; exit 1; }
cmake --build "$cross" -j "$jobs"
tests=$cross/tests/cpp/velk_core_tests
results=$cross/tests/cpp/velk_core_results
if ! readelf -h "$tests" | grep -q 'Machine:.*AArch64'; then
    echo "test_aarch64.sh: $tests is not an aarch64 program" >&2
    exit 1
fi
if nm -C "$tests" | grep -q evaluate_range_avx2; then
    echo "test_aarch64.sh: the aarch64 build holds the AVX2 loop" >&2
    exit 1
fi

# The arm64 C library's loader and Debian's multiarch library folders.
qemu=(qemu-aarch64 -L / -E LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu:/lib/aarch64-linux-gnu)
echo "=== C++ core tests under ${qemu[*]}"
"${qemu[@]}" "$tests"

echo "=== the same results on x86-64 and aarch64"
reference=$root/build/aarch64-reference
python=python3
if [ -x .venv/bin/python ]; then python=.venv/bin/python; fi
cmake -S . -B "$reference" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_MODULE=OFF -DVELK_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$(command -v "$python")" >"$reference.configure.log" ||
    { cat "$reference.configure.log"; exit 1; }
cmake --build "$reference" -j "$jobs" --target velk_core_results
"$reference/tests/cpp/velk_core_results" >"$reference/results.txt"
"${qemu[@]}" "$results" >"$cross/results.txt"
if ! cmp -s "$reference/results.txt" "$cross/results.txt"; then
    echo "test_aarch64.sh: results differ (first differences below):" >&2
    diff "$reference/results.txt" "$cross/results.txt" | cut -c1-300 | head -n 20 >&2
    exit 1
fi
if grep -q avx2 /proc/cpuinfo; then where="with the AVX2 loop"; else where="without AVX2"; fi
echo "test_aarch64.sh: $(wc -l <"$cross/results.txt") lines of results identical on aarch64 and on x86-64 ($where)"
