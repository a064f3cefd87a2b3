"""Fuzzed calls of every function, constructor and method (tests/fuzz_harness.py) from seeded random
bytes, for a fixed time: only documented outcomes, no crash, no hang. The failure reports that
internal failures write to standard error are captured and checked by the harness, not printed.

VELK_FUZZ_SECONDS sets the time (default 3; CI runs a minute under the sanitizers, scripts/fuzz.sh
runs atheris for minutes), VELK_FUZZ_SEED the seed. A finding fails with its input in hex, which
`run_one(bytes.fromhex(...), State())` replays; each fixed finding gets a regression test of its own.
"""

import faulthandler
import os
import random
import time

import pytest

from fuzz_harness import Finding, State, run_one

SECONDS = float(os.environ.get("VELK_FUZZ_SECONDS", "3"))
SEED = int(os.environ.get("VELK_FUZZ_SEED", "0"))
HANG_SECONDS = 120  # far beyond any one call; the stacks of all threads are dumped, then the run ends

def run_guarded(data, state):
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    try:
        run_one(data, state)
    except Finding as finding:
        pytest.fail(f"{finding}\ninput: {data.hex()}")
    finally:
        faulthandler.cancel_dump_traceback_later()


def test_fuzzed_calls_give_only_documented_outcomes():
    state = State()
    rng = random.Random(SEED)
    calls = 0
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline:
        run_guarded(rng.randbytes(rng.choice([4, 16, 64, 256, 1024])), state)
        calls += 1
    print(f"fuzz: {calls} calls in {SECONDS} s from seed {SEED}")
    assert calls > 0
