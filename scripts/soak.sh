#!/usr/bin/env bash
# Soak test: every entry point of velk from 8 threads for MINUTES minutes (default 30), with
# batches split on the worker pool and forked children mixed in; results and resident memory are
# checked at the end (scripts/soak.py says what exactly). Runs the velk that `python3` imports
# (set PYTHON to use another interpreter).
# Usage: bash scripts/soak.sh [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
exec "${PYTHON:-python3}" scripts/soak.py "${1:-30}"
