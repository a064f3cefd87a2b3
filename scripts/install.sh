#!/usr/bin/env bash
# Installs velk with its test and documentation requirements into a virtual environment in the
# project, .venv, made with the first python3 on PATH (PEP 668: a system's own Python refuses pip
# installs outside one).
#
# On Debian (apt-get present) it first installs what this machine lacks of: a C++ compiler (g++),
# the Python headers and venv for that python3 (python3-dev, python3-venv: a bare Debian has
# neither), and for the C++ core tests and the format check CMake, make, GoogleTest and
# clang-format; where PyPI has no oneTBB for this processor (anything but x86-64), Debian's oneTBB.
# oneTBB and Eigen otherwise come from PyPI with pip, like every Python dependency.
#
# It prints a line per stage, and from the build its own progress (pip's and the compiler's steps,
# [done/total] lines); pip's whole output goes to build/install.log, whose end is printed if pip
# fails. The test and documentation tools get the versions in scripts/test_constraints.txt.
#
# With VELK_WARNINGS_AS_ERRORS=1 in the environment (as CI sets it) compiler warnings fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."
stage() { echo "install.sh: [$1/4] $2"; }

python=$(command -v python3 || true)
if [ -z "$python" ]; then
    echo "install.sh: no python3 on PATH (Debian: apt-get install python3)" >&2
    exit 1
fi

stage 1 "Debian packages"
if command -v apt-get >/dev/null 2>&1; then
    packages=()
    have_command() { command -v "$1" >/dev/null 2>&1; }
    have_command g++ || have_command c++ || packages+=(g++)
    have_command make || packages+=(make)
    # CMake 3.20 or later; Debian's is new enough from bookworm on.
    cmake_version=$( (cmake --version 2>/dev/null || true) | awk 'NR == 1 {print $3}')
    if [ -z "$cmake_version" ] ||
        [ "$(printf '%s\n' 3.20 "$cmake_version" | sort -V | head -n 1)" != 3.20 ]; then
        packages+=(cmake)
    fi
    have_command clang-format || packages+=(clang-format)
    [ -e /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
    # Python.h and venv (with ensurepip, which Debian moves to python3-venv) for this python3.
    # Debian's python3-dev and python3-venv are for its own python3, which is then the one on PATH.
    "$python" -c 'import os, sysconfig; assert os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h"))' \
        2>/dev/null || packages+=(python3-dev)
    "$python" -c 'import ensurepip, venv' 2>/dev/null || packages+=(python3-venv)
    case $(uname -m) in
        x86_64) ;;
        *) [ -e /usr/include/tbb/tbb.h ] || [ -e /usr/include/oneapi/tbb.h ] || packages+=(libtbb-dev) ;;
    esac
    if [ "${#packages[@]}" -gt 0 ]; then
        echo "install.sh: installing ${packages[*]} (of these, clang-format and libgtest-dev serve" \
            "only the C++ core tests and the format check)"
        as_root=()
        if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
        export DEBIAN_FRONTEND=noninteractive
        "${as_root[@]}" apt-get update -q
        "${as_root[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
    else
        echo "install.sh: none missing"
    fi
else
    echo "install.sh: no apt-get: the C++ compiler, CMake, GoogleTest and clang-format are up to you"
fi

if [ ! -x .venv/bin/python ]; then
    stage 2 "virtual environment .venv, made with $python"
    "$python" -m venv .venv
else
    stage 2 "virtual environment .venv (there already)"
fi
stage 3 "pip, upgraded"
.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
build_options=()
if [ "${VELK_WARNINGS_AS_ERRORS:-0}" = 1 ]; then
    build_options=(-C cmake.define.VELK_WARNINGS_AS_ERRORS=ON)
fi
stage 4 "velk built (C++, a few minutes) and installed with its test and documentation requirements"
mkdir -p build
log=build/install.log
# pip -v shows the build as it goes; what is kept of it: which packages pip collects, the stages
# of scikit-build-core (***), the compiler's [done/total] steps, errors and warnings.
status=0
# The test and documentation tools at the versions of scripts/test_constraints.txt.
.venv/bin/python -m pip install -v --disable-pip-version-check ".[test,docs]" \
    -c scripts/test_constraints.txt "${build_options[@]}" 2>&1 |
    tee "$log" |
    awk '{ line = $0; sub(/^ +/, "", line) }
         line ~ /^(Collecting |Successfully (built|installed) |\*\*\* |\[[0-9]+\/[0-9]+\] |\[ *[0-9]+%\] |ERROR|-- (oneTBB|Eigen) )/ ||
         line ~ /: (started|finished)/ || line ~ /(error|warning): / { print "    " line; fflush() }' || status=$?
if [ "$status" -ne 0 ]; then
    echo "install.sh: pip failed (exit status $status); the end of its output ($log):" >&2
    tail -n 40 "$log" >&2
    exit "$status"
fi
echo "install.sh: velk is installed in .venv ($(.venv/bin/python --version))"
