#!/usr/bin/env bash
# Soak test: every entry point of velk from 8 threads for MINUTES minutes (default 30), with
# batches split on the worker pool and forked children mixed in; results and resident memory are
# checked at the end (scripts/soak.py says what exactly). Runs the velk of .venv (made by
# scripts/install.sh), else of `python3`; PYTHON names another interpreter.
# Usage: bash scripts/soak.sh [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
default=python3
if [ -x .venv/bin/python ]; then default=.venv/bin/python; fi
exec "${PYTHON:-$default}" scripts/soak.py "${1:-30}"
