#!/usr/bin/env bash
# Data races: builds the C++ core tests (batch evaluation on the worker pool included) with
# ThreadSanitizer and runs them; any report fails.
#
# ThreadSanitizer sees an ordering between two threads only where both sides are instrumented.
# no packaged oneTBB is (neither Debian's libtbb nor PyPI's tbb): the hand-over of a piece of a
# batch to a worker happens inside it, so against it every batch on the pool shows as races (on
# the pieces' ranges, the task objects oneTBB reuses, the times themselves). So this script builds
# oneTBB itself, from Debian's source package of the system's version (2021.8 on Debian 12,
# fetched with apt-get source through a package list of its own in build/tsan/apt: the system's apt
# configuration is not touched), with oneTBB's own TBB_SANITIZE=thread, and links the tests against
# that. Needs no suppressions. The module itself uses the oneTBB that its build finds (PyPI's
# tbb-devel); the parts of oneTBB that velk uses are the same in both.
#
# Usage: bash scripts/tsan.sh    (first run: a few minutes to build oneTBB; later runs reuse it)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/build/tsan
tbb_prefix=$work/onetbb/install
jobs=$(nproc)

if [ ! -e "$tbb_prefix/lib/cmake/TBB/TBBConfig.cmake" ]; then
    version=$(dpkg-query -W -f='${source:Version}\n' libtbb-dev 2>/dev/null | head -n 1 || true)
    version=${version:-2021.8.0-2+deb12u1}
    apt_dir=$work/apt
    mkdir -p "$apt_dir/lists/partial" "$work/onetbb"
    echo "deb-src http://deb.debian.org/debian bookworm main" > "$apt_dir/sources.list"
    echo "deb-src http://deb.debian.org/debian-security bookworm-security main" >> "$apt_dir/sources.list"
    apt_options=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                 -o "Dir::State::Lists=$apt_dir/lists")
    apt-get "${apt_options[@]}" update >/dev/null
    (cd "$work/onetbb" && apt-get "${apt_options[@]}" source --download-only "onetbb=$version" >/dev/null)
    rm -rf "$work/onetbb/src"
    mkdir -p "$work/onetbb/src"
    tar -xf "$work"/onetbb/onetbb_*.orig.tar.* -C "$work/onetbb/src" --strip-components=1
    cmake -S "$work/onetbb/src" -B "$work/onetbb/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX="$tbb_prefix" -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF \
        -DTBBMALLOC_BUILD=OFF -DTBB_STRICT=OFF -DCMAKE_POLICY_VERSION_MINIMUM=3.5 >/dev/null
    cmake --build "$work/onetbb/build" -j "$jobs" >/dev/null
    cmake --install "$work/onetbb/build" >/dev/null
fi

# Without Python, CMake takes oneTBB from TBB_DIR rather than from a Python environment's
# tbb-devel; Eigen then comes from the cmeel-eigen of .venv (or python3) where there is one, else
# from the system.
python=python3
if [ -x .venv/bin/python ]; then python=.venv/bin/python; fi
eigen_dir=$("$python" -c '
import importlib.metadata as metadata, pathlib
for file in metadata.distribution("cmeel-eigen").files or []:
    if file.name == "Eigen3Config.cmake":
        print(pathlib.Path(file.locate()).resolve().parent)
        break
' 2>/dev/null || true)
cmake -S . -B "$work/core" -G Ninja -DVELK_BUILD_MODULE=OFF -DVELK_BUILD_TESTS=ON -DVELK_TSAN=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON \
    -DTBB_DIR="$tbb_prefix/lib/cmake/TBB" ${eigen_dir:+-DEigen3_DIR="$eigen_dir"} \
    -DVELK_WARNINGS_AS_ERRORS="$([ "${VELK_WARNINGS_AS_ERRORS:-0}" = 1 ] && echo ON || echo OFF)" >/dev/null
cmake --build "$work/core" -j "$jobs" >/dev/null
# The tests must run on the instrumented oneTBB (the build tree's run path points there).
if ! ldd "$work/core/tests/cpp/velk_core_tests" | grep "$tbb_prefix" >/dev/null; then
    echo "tsan.sh: the tests are not linked against the instrumented oneTBB" >&2
    exit 1
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    "$work/core/tests/cpp/velk_core_tests" "$@"
echo "tsan.sh: no ThreadSanitizer reports"
