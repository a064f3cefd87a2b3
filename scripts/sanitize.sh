#!/usr/bin/env bash
# Builds velk with AddressSanitizer and UndefinedBehaviorSanitizer into a virtual environment of
# its own (build/sanitize/venv, which sees the packages of the python3 that creates it), then runs
# the whole test suite against that build with the ASan runtime preloaded into python, and the C++
# core tests built the same way. Python's allocator is plain malloc with the interpreter's debug
# hooks, so ASan sees every Python object velk touches and a Python allocation without the
# interpreter lock is caught. Fails if any test fails or any sanitizer reported anything.
#
# Usage: bash scripts/sanitize.sh [PYTEST ARGUMENTS]   (default: -q tests, the whole suite)
#        bash scripts/sanitize.sh --run COMMAND...      (any command, with the environment's python
#                                                        first on PATH; scripts/fuzz.sh uses it)
# The reports, if any, are printed at the end and kept in build/sanitize/reports.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/build/sanitize
venv=$work/venv
reports=$work/reports

if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv --system-site-packages "$venv"
fi
build_options=(-C cmake.define.VELK_SANITIZE=ON -C "build-dir=$work/{wheel_tag}")
if [ "${VELK_WARNINGS_AS_ERRORS:-0}" = 1 ]; then
    build_options+=(-C cmake.define.VELK_WARNINGS_AS_ERRORS=ON)
fi
# The test extra brings the PyPI oneTBB and Eigen that the C++ core tests build against. oneTBB's
# library goes into this environment even where the base Python has it: the module finds it
# relative to itself, in the environment it is installed into.
if [ "$(uname -m)" = x86_64 ]; then
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --ignore-installed "tbb==2023.2.*"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check ".[test]" \
    -c scripts/test_constraints.txt "${build_options[@]}"

# The C++ runtime is preloaded too: python itself does not link it, and ASan must find the real
# __cxa_throw when it starts in order to intercept the exceptions that velk throws.
asan_runtime=$(gcc -print-file-name=libasan.so)
cxx_runtime=$(gcc -print-file-name=libstdc++.so)
for runtime in "$asan_runtime" "$cxx_runtime"; do
    if [ ! -e "$runtime" ]; then
        echo "sanitize.sh: no runtime library at '$runtime'" >&2
        exit 1
    fi
done
rm -rf "$reports"
mkdir -p "$reports"

command=("$venv/bin/python" -m pytest "$@")
if [ $# -eq 0 ]; then command=("$venv/bin/python" -m pytest -q tests); fi
if [ "${1:-}" = --run ]; then command=("${@:2}"); fi
status=0
# detect_leaks=0: the interpreter keeps objects until exit on purpose (leaks are measured by
# scripts/leak_check.py instead). allocator_may_return_null=1: an allocation that cannot be had
# returns null, as it does without ASan, so that velk can raise MemoryError.
env LD_PRELOAD="$asan_runtime $cxx_runtime" \
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    PYTHONMALLOC=malloc_debug PYTHONFAULTHANDLER=1 VELK_SANITIZE=1 PATH="$venv/bin:$PATH" \
    "${command[@]}" || status=$?
if [ "$status" -ne 0 ]; then
    echo "sanitize.sh: '${command[*]}' ended with exit status $status" >&2
fi

# With allocator_may_return_null=1, ASan notes each allocation it could not make ("failed to
# allocate N bytes") in the report file before it returns null; the caller then raised MemoryError,
# which the tests check. A file of such notes alone is no finding: its lines are shown, not failed.
findings=0
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    if grep -q -v -E '^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$' "$report"; then
        [ "$findings" -eq 0 ] && echo "sanitize.sh: sanitizer reports:" >&2
        findings=$((findings + 1))
        echo "=== $report" >&2
        cat "$report" >&2
    else
        echo "sanitize.sh: allocations refused (each raised MemoryError): $(tr '\n' ' ' <"$report")"
    fi
done
if [ "$findings" -gt 0 ]; then
    status=1
else
    echo "sanitize.sh: no sanitizer reports"
fi
exit "$status"
