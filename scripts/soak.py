"""Soak: every entry point of velk, on its success and failure paths (the cases of
tests/leak_cases.py), called from 8 threads for the given number of minutes, with batches long
enough to be split on the worker pool shared between the threads and forked children that run
batches and cases of their own while the other threads go on. Threads also convert Fraction-valued
coefficients and times (Python code, run while the call holds the evaluator) on one shared
evaluator, which every forked child must find usable. At the end, and once a minute on the
way, it prints the calls made and the resident memory; it fails if any call's outcome (its result,
or its exception's type and text) differed from the one the same case had in a quiet first pass,
a shared batch differed from its single-time values, a child failed or hung, a thread hung, or the
resident memory grew by more than 32 MiB between the end of the first minute and the end.

The reports that internal failures write to standard error, one per such call, go to /dev/null.

Usage: python3 scripts/soak.py MINUTES   (scripts/soak.sh runs it)
"""

import os
import pathlib
import random
import sys
import threading
import time
import warnings
from fractions import Fraction

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import velk
from leak_cases import make_cases, resident_bytes

THREADS = 8
RSS_GROWTH_LIMIT = 32 * 2**20
CHILD_BOUND = 120.0  # seconds for a forked child's work, which takes well under one
SHARED_SPACE = (5, 40, 2.0)
SHARED_COEFFICIENTS = [((k * 37) % 101) / 50.0 - 1.0 for k in range(40 * 6)]
POOL_TIMES = np.linspace(-0.3, 2.3, 100_000)  # cut into pieces for the pool (from 32769 times)
MID_TIMES = np.linspace(0.0, 2.0, 5000)  # on the pool, one piece


class PausingFraction(Fraction):
    """A Fraction whose conversion lets the other threads run, the fork among them."""

    def __float__(self):
        time.sleep(0.0002)
        return super().__float__()


# The same values, converted by Python code (Fraction.__float__) while set_dofs holds the evaluator.
FRACTION_COEFFICIENTS = [PausingFraction(c) if k == 100 else Fraction(c) for k, c in enumerate(SHARED_COEFFICIENTS)]
ACCESS_REFUSALS = ("Already borrowed", "Already mutably borrowed")
# Cases whose outcome depends on what another case left behind: the reentrant set_dofs stores its
# own last coefficient, so that the thread puts the usual ones back after it.
RESTORE_AFTER = {"read refused inside set_dofs": "set_dofs"}


def outcome(call, arguments):
    """What one call gave: ("ok", normalised result) or (exception type name, text)."""
    try:
        result = call(*arguments)
    except BaseException as exc:  # noqa: BLE001 - every outcome is compared
        return type(exc).__name__, str(exc)
    if isinstance(result, velk.LegendreBasis | velk.LegendreBasisEvaluator):
        return "ok", type(result).__name__
    if isinstance(result, np.ndarray | memoryview):  # an output handed back: its contents
        view = memoryview(result)
        return "ok", (type(result).__name__, view.format, view.shape, view.tobytes())
    return "ok", repr(result)


class Worker:
    """One thread's own cases (its own instances and arrays, so that the outcomes are fixed) and
    counts. Arrays that a call may write (outputs, times evaluated in place) get their first
    contents back before every call."""

    def __init__(self, seed):
        self.cases = make_cases()
        self.by_name = {name: (call, arguments) for name, call, arguments in self.cases}
        self.pristine = [(a, a.copy()) for _, _, arguments in self.cases for a in arguments
                         if isinstance(a, np.ndarray) and a.flags.writeable]
        self.rng = random.Random(seed)
        self.calls = 0
        self.errors = []

    def call(self, name, call, arguments):
        for array, contents in self.pristine:
            array[...] = contents
        got = outcome(call, arguments)
        if name in RESTORE_AFTER:
            restore = self.by_name[RESTORE_AFTER[name]]
            restore[0](*restore[1])
        return got

    def run_case(self, name, call, arguments, expected):
        got = self.call(name, call, arguments)
        if got != expected[name]:
            self.errors.append(f"{name}: {got!r:.300} instead of {expected[name]!r:.300}")


def expected_outcomes():
    worker = Worker(0)
    return {name: worker.call(name, call, arguments) for name, call, arguments in worker.cases}


def single_times(space, coefficients, times, derivative):
    evaluator = velk.LegendreBasisEvaluator(*space)
    evaluator.set_dofs(coefficients)
    single = evaluator.evaluate_derivative_at if derivative else evaluator.evaluate_at
    return [single(float(t)) for t in times]


def child_work(expected, batch_expected, converting, converted_expected):
    """In a forked child: the evaluator that the parent's threads were converting Fractions for,
    then pool batches on a fresh evaluator and every case once."""
    converting.set_dofs(SHARED_COEFFICIENTS)
    if converting.evaluate_at(0.75) != converted_expected:
        return False
    evaluator = velk.LegendreBasisEvaluator(*SHARED_SPACE)
    evaluator.set_dofs(SHARED_COEFFICIENTS)
    if evaluator.evaluate_many(POOL_TIMES) != batch_expected[False]:
        return False
    if evaluator.evaluate_derivative_many(POOL_TIMES) != batch_expected[True]:
        return False
    worker = Worker(0)
    for name, call, arguments in worker.cases:
        worker.run_case(name, call, arguments, expected)
    return not worker.errors


def run_child(*work_arguments):
    """Forks a child that runs child_work; returns None on success, else what went wrong."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads, Python 3.12+
        pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = child_work(*work_arguments)
        finally:
            os._exit(0 if ok else 1)
    deadline = time.monotonic() + CHILD_BOUND
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            return None if code == 0 else f"forked child exited with {code}"
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "forked child hung"
        time.sleep(0.01)


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)  # failure reports; Python's own errors below are printed to stdout
    expected = expected_outcomes()
    shared = velk.LegendreBasisEvaluator(*SHARED_SPACE)
    shared.set_dofs(SHARED_COEFFICIENTS)
    batch_expected = {d: single_times(SHARED_SPACE, SHARED_COEFFICIENTS, POOL_TIMES, d) for d in (False, True)}
    mid_expected = {d: single_times(SHARED_SPACE, SHARED_COEFFICIENTS, MID_TIMES, d) for d in (False, True)}
    converting = velk.LegendreBasisEvaluator(*SHARED_SPACE)
    converting.set_dofs(SHARED_COEFFICIENTS)
    converted_expected = converting.evaluate_at(0.75)

    start = time.monotonic()
    deadline = start + 60.0 * minutes
    workers = [Worker(seed) for seed in range(THREADS)]
    counts = {"pool batches": 0, "refused set_dofs": 0, "Fraction calls": 0, "forks": 0}
    counts_lock = threading.Lock()
    next_fork = [start]

    def work(worker, index):
        try:
            while time.monotonic() < deadline:
                worker.calls += 1
                action = worker.rng.random()
                if action < 0.04:  # a long batch on the shared evaluator, split on the pool
                    derivative = worker.rng.random() < 0.5
                    method = shared.evaluate_derivative_many if derivative else shared.evaluate_many
                    if method(POOL_TIMES) != batch_expected[derivative]:
                        worker.errors.append("pool batch differs from the single-time values")
                    with counts_lock:
                        counts["pool batches"] += 1
                elif action < 0.10:
                    derivative = worker.rng.random() < 0.5
                    method = shared.evaluate_derivative_many if derivative else shared.evaluate_many
                    if method(MID_TIMES) != mid_expected[derivative]:
                        worker.errors.append("batch differs from the single-time values")
                elif action < 0.12:  # the same coefficients again, while the others read
                    try:
                        shared.set_dofs(SHARED_COEFFICIENTS)
                    except RuntimeError as exc:
                        if str(exc) != "Already borrowed":
                            worker.errors.append(f"set_dofs on the shared evaluator: {exc}")
                        with counts_lock:
                            counts["refused set_dofs"] += 1
                elif action < 0.16:  # Fractions converted while the call holds the evaluator
                    try:
                        if worker.rng.random() < 0.5:
                            converting.set_dofs(FRACTION_COEFFICIENTS)
                        elif converting.evaluate_at(PausingFraction(3, 4)) != converted_expected:
                            worker.errors.append("evaluate_at(Fraction) differs from evaluate_at(float)")
                    except RuntimeError as exc:
                        if str(exc) not in ACCESS_REFUSALS:
                            worker.errors.append(f"Fractions on the shared evaluator: {exc}")
                    with counts_lock:
                        counts["Fraction calls"] += 1
                elif index == 0 and time.monotonic() >= next_fork[0]:  # a fork every 2 s
                    next_fork[0] = time.monotonic() + 2.0
                    problem = run_child(expected, batch_expected, converting, converted_expected)
                    if problem:
                        worker.errors.append(problem)
                    with counts_lock:
                        counts["forks"] += 1
                else:
                    name, call, arguments = worker.rng.choice(worker.cases)
                    worker.run_case(name, call, arguments, expected)
        except BaseException as exc:  # noqa: BLE001 - reported below
            worker.errors.append(f"thread {index}: {exc!r}")

    threads = [threading.Thread(target=work, args=(w, k), daemon=True) for k, w in enumerate(workers)]
    for thread in threads:
        thread.start()
    rss_after_first_minute = None
    next_report = start + 60.0
    while any(t.is_alive() for t in threads):
        now = time.monotonic()
        if now >= next_report:
            rss = resident_bytes()
            if rss_after_first_minute is None:
                rss_after_first_minute = rss
            print(f"soak: {(now - start) / 60:5.1f} min, {sum(w.calls for w in workers)} calls, "
                  f"{counts}, resident {rss / 2**20:.1f} MiB", flush=True)
            next_report += 60.0
        if now > deadline + 120.0:
            print("soak: FAILED: a thread did not finish (deadlock?)", flush=True)
            os._exit(1)
        time.sleep(0.2)
    rss_end = resident_bytes()
    if rss_after_first_minute is None:
        rss_after_first_minute = rss_end
    errors = [e for w in workers for e in w.errors]
    growth = rss_end - rss_after_first_minute
    print(f"soak: {minutes} min, {THREADS} threads, {sum(w.calls for w in workers)} calls, {counts}; "
          f"resident {rss_after_first_minute / 2**20:.1f} MiB after the first minute, "
          f"{rss_end / 2**20:.1f} MiB at the end (growth {growth / 2**20:+.1f} MiB); {len(errors)} errors")
    for error in errors[:20]:
        print("  ", error)
    if errors or growth > RSS_GROWTH_LIMIT or not counts["pool batches"]:
        print("soak: FAILED")
        sys.exit(1)
    print("soak: passed")


if __name__ == "__main__":
    main()
