#!/usr/bin/env bash
# Builds velk and runs the whole test suite on every CPython >= 3.11 on this machine: the default
# python3, the system's /usr/bin/python3 and each version under pyenv (${PYENV_ROOT:-~/.pyenv}).
# For each interpreter, in a fresh virtual environment:
#   1. pip install ".[test]" (its tools at the versions of scripts/test_constraints.txt) with
#      compiler warnings as errors, in a fresh build directory; the build log must hold no compiler
#      or CMake warning and no deprecation notice;
#   2. python -m pytest -q tests;
#   3. pip wheel . into a scratch folder, install that wheel (with its run-time dependency, PyPI's
#      oneTBB) into another fresh virtual environment and import it there.
# Needs what scripts/install.sh installs (compiler, CMake, GoogleTest) and PyPI for oneTBB, Eigen
# and the test dependencies. Prints one line per interpreter; exits non-zero if any step failed anywhere.
# Usage: bash scripts/test_all_pythons.sh [WORK_DIR]   (default: a new temporary folder; logs there)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${1:-$(mktemp -d -t velk-all-pythons.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# Candidates, then one per distinct interpreter (pyenv's shim and its version resolve the same).
candidates=()
if command -v python3 >/dev/null 2>&1; then candidates+=("$(command -v python3)"); fi
for python in /usr/bin/python3 /usr/local/bin/python3 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3; do
    if [ -x "$python" ]; then candidates+=("$python"); fi
done

describe='import os, platform, sys, sysconfig
ok = (platform.python_implementation() == "CPython" and sys.version_info >= (3, 11)
      and not sysconfig.get_config_var("Py_GIL_DISABLED"))
print("yes" if ok else "no", platform.python_version(), os.path.realpath(sys.executable))'

declare -A seen=()
pythons=()
for python in "${candidates[@]}"; do
    read -r ok version real < <("$python" -c "$describe" 2>/dev/null || echo "no ? ?")
    if [ "$ok" != yes ]; then
        echo "skip $python ($version: not a regular CPython >= 3.11)"
        continue
    fi
    if [ -n "${seen[$real]:-}" ]; then continue; fi
    seen[$real]=1
    pythons+=("$python")
done

step() {  # step NAME COMMAND...: runs COMMAND with its output in $log-NAME.log
    local name=$1
    shift
    if ! "$@" >"$log-$name.log" 2>&1; then
        echo "  $name FAILED; last lines of $log-$name.log:"
        tail -n 30 "$log-$name.log" | sed 's/^/    /'
        return 1
    fi
    echo "  $name ok"
}

failures=0
summary=()
for python in "${pythons[@]}"; do
    version=$("$python" -c 'import platform; print(platform.python_version())')
    tag="$version-$(echo "$python" | md5sum | cut -c1-6)"
    venv="$work/venv-$tag"
    log="$work/$tag"
    echo "=== $python (Python $version); logs in $log-*.log"
    result="ok"

    rm -rf "$venv" "$work"/*-"$tag"
    if ! step venv "$python" -m venv "$venv" ||
        ! step pip "$venv/bin/python" -m pip install --upgrade pip; then
        result="FAILED (virtual environment)"
    elif ! step build "$venv/bin/python" -m pip install -v ".[test]" -c "$root/scripts/test_constraints.txt" \
            -C cmake.define.VELK_WARNINGS_AS_ERRORS=ON -C "build-dir=$work/build-$tag"; then
        result="FAILED (build)"
    elif grep -n -E 'warning:|CMake (Deprecation )?Warning|[Dd]eprecat' "$log-build.log" \
            >"$log-build-warnings.log"; then
        echo "  build log has warnings:"
        sed 's/^/    /' "$log-build-warnings.log"
        result="FAILED (warnings in the build)"
    elif ! step tests "$venv/bin/python" -m pytest -q tests; then
        result="FAILED (tests)"
    elif ! step wheel "$venv/bin/python" -m pip wheel --no-deps . -w "$work/wheel-$tag" \
            -C "build-dir=$work/wheel-build-$tag"; then
        result="FAILED (pip wheel)"
    else
        wheel=$(ls "$work/wheel-$tag"/velk-*.whl)
        check_wheel='import pathlib, velk
here = pathlib.Path(velk.__file__).parent
assert (here / "velk.pyi").is_file() and (here / "velk-stubs" / "__init__.pyi").is_file()
assert velk.get_lagrange_points(2, 2, 1.0) == [0.0, 0.25, 0.5, 0.75, 1.0]
assert velk.LegendreBasisEvaluator(1, 2, 2.0).evaluate_many(memoryview(bytes(16)).cast("d")) == [0.0, 0.0]
print("imported", velk.__file__)'
        if ! step wheel-venv "$python" -m venv "$work/wheel-venv-$tag" ||
            ! step wheel-install "$work/wheel-venv-$tag/bin/python" -m pip install "$wheel" ||
            ! (cd "$work" && step wheel-import "$work/wheel-venv-$tag/bin/python" -c "$check_wheel"); then
            result="FAILED (wheel $(basename "$wheel"))"
        else
            result="ok: $(tail -n 1 "$log-tests.log"); wheel $(basename "$wheel") installs and imports"
        fi
    fi
    case $result in ok*) ;; *) failures=$((failures + 1)) ;; esac
    summary+=("Python $version ($python): $result")
done

echo
echo "Summary (logs in $work):"
for line in "${summary[@]}"; do echo "  $line"; done
if [ "${#pythons[@]}" -eq 0 ]; then
    echo "no CPython >= 3.11 found"
    exit 1
fi
exit $((failures > 0))
