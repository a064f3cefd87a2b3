#!/usr/bin/env bash
# Fuzzes every function, constructor and method of velk (harness: tests/fuzz_harness.py) for a
# fixed time, default 180 seconds, in two halves that share one corpus (build/fuzz/corpus):
#   1. coverage-guided with atheris on the regular build, in build/fuzz/venv: atheris follows the
#      harness's Python code (which arguments were made, which outcome came back);
#   2. under the ASan/UBSan build of scripts/sanitize.sh: that corpus first, then random inputs
#      (there the ASan runtime, loaded first, would hide atheris's coverage hooks).
# Without atheris (PyPI has no wheel for this python) the first half runs random inputs too.
# Fails on any finding (input written to build/fuzz/crash-*), crash, hang (one call longer than
# 120 s) or sanitizer report.
# Usage: bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
half=$(( (seconds + 1) / 2 ))

venv=build/fuzz/venv
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv --system-site-packages "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check atheris ||
    echo "fuzz.sh: atheris does not install here; the random driver runs instead"
"$venv/bin/python" -m pip install -q --disable-pip-version-check . -c scripts/test_constraints.txt \
    -C "build-dir=build/fuzz/{wheel_tag}"

echo "fuzz.sh: $half s on the regular build"
"$venv/bin/python" scripts/fuzz.py "$half"
echo "fuzz.sh: $half s on the ASan/UBSan build"
bash scripts/sanitize.sh --run python scripts/fuzz.py "$half"
