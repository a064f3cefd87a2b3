"""Fuzzed calls of every function, constructor and method (tests/fuzz_harness.py) from seeded random
bytes, for a fixed time: only documented outcomes, no crash, no hang. The failure reports that
internal failures write to standard error are captured and checked by the harness, not printed.

VELK_FUZZ_SECONDS sets the time (default 3; CI runs a minute under the sanitizers, scripts/fuzz.sh
runs atheris for minutes), VELK_FUZZ_SEED the seed. A finding fails with its input in hex, which
`run_one(bytes.fromhex(...), State())` replays; each fixed finding gets a regression test of its own.
"""

import os
import pathlib
import random
import subprocess
import sys
import textwrap
import time

import pytest

from fuzz_harness import (
    MAX_ITEMS,
    Finding,
    HangGuard,
    Source,
    State,
    choose_call,
    items_asked,
    run_one,
)

SECONDS = float(os.environ.get("VELK_FUZZ_SECONDS", "3"))
SEED = int(os.environ.get("VELK_FUZZ_SEED", "0"))
# Far beyond any one call (the slowest takes well under a second in the sanitized build); past it
# the stacks of all threads are dumped to the terminal and the run ends.
HANG_SECONDS = 120
# A call this slow fails the run with its input: the harness asks too much of one call, and a
# machine a few times slower would reach HANG_SECONDS.
SLOW_SECONDS = 20


def fuzz_inputs(seed):
    rng = random.Random(seed)
    while True:
        yield rng.randbytes(rng.choice([4, 16, 64, 256, 1024]))


@pytest.fixture
def terminal(capsys):
    """A descriptor of standard error as pytest found it: the terminal, not pytest's capture."""
    with capsys.disabled():
        descriptor = os.dup(2)
    yield descriptor
    os.close(descriptor)


def test_fuzzed_calls_give_only_documented_outcomes(terminal):
    state = State()
    slowest = (0.0, 0, "", b"")
    calls = 0
    os.write(terminal, f"\nfuzz: seed {SEED} for {SECONDS} s; a call that runs {HANG_SECONDS} s dumps "
                       "the stacks of every thread here and ends the run\n".encode())
    deadline = time.monotonic() + SECONDS
    with HangGuard(HANG_SECONDS, terminal) as guard:
        for data in fuzz_inputs(SEED):
            if time.monotonic() >= deadline:
                break
            calls += 1
            start = time.perf_counter()
            try:
                with guard.watching():
                    name = run_one(data, state)
            except Finding as finding:
                pytest.fail(f"call {calls}: {finding}\ninput: {data.hex()}")
            seconds = time.perf_counter() - start
            slowest = max(slowest, (seconds, calls, name, data))
    seconds, number, name, data = slowest
    os.write(terminal, f"fuzz: {calls} calls in {SECONDS} s from seed {SEED}; the slowest, call {number} "
                       f"({name}), took {seconds:.3f} s\n".encode())
    assert calls > 0
    assert seconds < SLOW_SECONDS, f"call {number} ({name}) took {seconds:.1f} s; input: {data.hex()}"


def test_the_harness_bounds_the_items_of_every_argument():
    """Seed 1's 747th input once asked for LegendreBasis.evaluate_at(inf, range(-(2**64) + 1,
    2**65 - 1, 2**40)) on a space with n_t = 0: 5 * 10**7 items converted before the refusal, over
    two minutes under the sanitizers. Every input up to it now asks for at most MAX_ITEMS items
    per argument, or for so many that velk refuses them before it reads one."""
    state = State()
    for number, data in zip(range(1, 748), fuzz_inputs(1), strict=False):
        name, _, args, kwargs = choose_call(Source(data), state)
        for argument in [*args, *kwargs.values()]:
            assert items_asked(argument) <= MAX_ITEMS, f"call {number}: {name}(..., {argument!r:.200}, ...)"
        run_one(data, state)


TESTS = pathlib.Path(__file__).resolve().parent


def test_a_hang_dump_reaches_the_terminal_while_standard_error_is_captured():
    child = textwrap.dedent("""
        import sys, time
        sys.path.insert(0, sys.argv[1])
        from fuzz_harness import CapturedStandardError, HangGuard
        with HangGuard(0.5) as guard, guard.watching(), CapturedStandardError():
            time.sleep(600)
    """)
    done = subprocess.run([sys.executable, "-c", child, str(TESTS)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode != 0, done
    assert "Timeout" in done.stderr and "in <module>" in done.stderr, done


def test_an_empty_evaluation_matrix_of_a_huge_degree_allocates_nothing():
    """A fuzzing finding (seed 1, call 451, under the sanitizers): with no times, the matrix's rows
    were filled with a scratch row of degree + 1 values, 2**38 bytes here, which the sanitized
    build reports as out of memory."""
    np = pytest.importorskip("numpy")
    pytest.importorskip("scipy")
    import velk

    matrix = velk.LegendreBasis(2**35 - 1, 1, 1.0).evaluation_matrix(np.zeros(0))
    assert matrix.shape == (0, 2**35) and matrix.nnz == 0
