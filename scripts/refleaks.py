"""Reference leak hunt on a debug build of CPython, which counts every reference it holds
(sys.gettotalrefcount()) and every block it has allocated (sys.getallocatedblocks()).

Each case of tests/leak_cases.py (every entry point on its success path and on each failure path)
is called in rounds of CALLS calls; after each round the garbage is collected and the two totals
are read. A case passes once both totals stayed exactly the same over SETTLED rounds in a row, and
fails if that has not happened after MAX_ROUNDS rounds: a reference kept per call shows as a rise
in every round, a reference given back that was never taken (a stolen reference, e.g. to None) as a
fall. The reports that internal failures write to standard error go to /dev/null.

Usage: python3-dbg scripts/refleaks.py [CASE NAME SUBSTRING]   (scripts/refleaks.sh runs it)
"""

import contextlib
import gc
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from leak_cases import make_cases

CALLS = 20
WARM_UP_ROUNDS = 3
SETTLED = 3
MAX_ROUNDS = 25


def totals():
    gc.collect()
    sys._clear_type_cache()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def hunt(call, arguments):
    """The (reference, block) deltas of each round, up to and including the settled ones; and
    whether the totals settled."""
    for _ in range(WARM_UP_ROUNDS * CALLS):
        with contextlib.suppress(BaseException):  # failure paths end in their exception
            call(*arguments)
    deltas = []
    before = totals()
    for _ in range(MAX_ROUNDS):
        for _ in range(CALLS):
            with contextlib.suppress(BaseException):
                call(*arguments)
        after = totals()
        deltas.append((after[0] - before[0], after[1] - before[1]))
        before = totals()  # the reading itself allocates nothing that lasts, but keep it out
        if len(deltas) >= SETTLED and all(d == (0, 0) for d in deltas[-SETTLED:]):
            return deltas, True
    return deltas, False


def main():
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refleaks.py: this interpreter does not count references (run it with a debug build)")
    pattern = sys.argv[1] if len(sys.argv) > 1 else ""
    stderr = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    failures = []
    cases = [case for case in make_cases() if pattern in case[0]]
    for name, call, arguments in cases:
        os.dup2(devnull, 2)
        try:
            deltas, settled = hunt(call, arguments)
        finally:
            os.dup2(stderr, 2)
        rounds = len(deltas)
        shown = " ".join(f"{r:+d}/{b:+d}" for r, b in deltas[-6:])
        print(f"{name:48} {'settled' if settled else 'DRIFTS '} after {rounds:2} rounds   "
              f"references/blocks per round: {shown}", flush=True)
        if not settled:
            failures.append(name)
    print(f"{len(cases)} cases, {CALLS} calls per round: "
          + (f"{len(failures)} drift: {', '.join(failures)}" if failures else "every total settled"))
    sys.exit(1 if failures or not cases else 0)


if __name__ == "__main__":
    main()
