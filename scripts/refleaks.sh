#!/usr/bin/env bash
# Reference leaks, counted by a debug build of CPython: builds velk against Debian's debug
# interpreter (python3.11-dbg, installed with apt-get if missing) in a virtual environment of its
# own (build/refleaks/venv), then runs scripts/refleaks.py there: every entry point and failure path
# of tests/leak_cases.py repeated until the interpreter's total reference count and its count of
# allocated blocks stay the same over several rounds in a row; any drift fails.
#
# Two things make the counts exact:
# - Debian's debug headers (/usr/include/python3.11d) are links to the regular ones, whose
#   pyconfig.h does not define Py_DEBUG: built with them alone, an extension changes reference
#   counts without counting them in the total, and every call seems to leak or to give back
#   references. velk and numpy are built with -DPy_DEBUG, and the script checks that velk counts.
# - numpy's wheels are regular builds, whose reference changes the total does not see either (each
#   buffer that a numpy array exports seems to give back one reference): numpy is built from source
#   for the debug interpreter, once (about 12 minutes of CPU time; kept in build/refleaks).
#
# Usage: bash scripts/refleaks.sh [CASE NAME SUBSTRING]
set -euo pipefail
cd "$(dirname "$0")/.."
work=build/refleaks
venv=$work/venv

python_debug=$(command -v python3.11d || command -v python3-dbg || true)
if [ -z "$python_debug" ]; then
    if [ "$(id -u)" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3.11-dbg python3.11-dev >/dev/null
    else
        echo "refleaks.sh: needs Debian's debug interpreter: sudo apt-get install python3.11-dbg python3.11-dev" >&2
        exit 1
    fi
    python_debug=$(command -v python3.11d)
fi

if [ ! -x "$venv/bin/python" ]; then
    "$python_debug" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
fi
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check -c scripts/test_constraints.txt)
if ! "$venv/bin/python" -c "import numpy" 2>/dev/null; then
    CFLAGS=-DPy_DEBUG CXXFLAGS=-DPy_DEBUG "${pip[@]}" --no-binary=numpy numpy
fi
"${pip[@]}" . -C "build-dir=$work/{wheel_tag}" -C cmake.define.CMAKE_CXX_FLAGS=-DPy_DEBUG

for module in velk numpy._core._multiarray_umath; do
    library=$("$venv/bin/python" -c "import importlib; print(importlib.import_module('$module').__file__)")
    if ! nm -D --undefined-only "$library" | grep _Py_RefTotal >/dev/null; then
        echo "refleaks.sh: $library does not count its references (built without Py_DEBUG)" >&2
        exit 1
    fi
done

"$venv/bin/python" scripts/refleaks.py "$@"
