"""Runs the fuzz harness of tests/fuzz_harness.py for a fixed time: with atheris if it is installed
(corpus in build/fuzz/corpus), else from seeded random bytes. scripts/fuzz.sh runs it.

Usage: python scripts/fuzz.py SECONDS
"""

import os
import pathlib
import random
import sys
import time

import numpy as np  # noqa: F401 - imported before the harness, so that atheris leaves it alone

import velk  # noqa: F401 - likewise

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
WORK = ROOT / "build" / "fuzz"
# Far beyond any one call: past it the stacks of every thread are dumped and the run ends.
HANG_SECONDS = 120


def fuzz_with_atheris(atheris, seconds):
    with atheris.instrument_imports():
        import fuzz_harness
    state = fuzz_harness.State()
    corpus = WORK / "corpus"
    corpus.mkdir(parents=True, exist_ok=True)
    # libFuzzer's own timeout reports to descriptor 2, which the harness captures during a call:
    # the harness's guard, which writes to the terminal, ends a hanging call first.
    options = [f"-max_total_time={seconds}", f"-timeout={HANG_SECONDS + 60}", "-rss_limit_mb=0",
               "-detect_leaks=0", "-max_len=4096", f"-artifact_prefix={WORK}/", "-print_final_stats=1",
               str(corpus)]
    with fuzz_harness.HangGuard(HANG_SECONDS) as guard:

        def run_watched(data):
            with guard.watching():
                fuzz_harness.run_one(data, state)

        atheris.Setup([sys.argv[0], *options], run_watched)
        atheris.Fuzz()


def fuzz_at_random(seconds):
    """The corpus first, then random inputs until the time is up."""
    import fuzz_harness

    WORK.mkdir(parents=True, exist_ok=True)
    state = fuzz_harness.State()
    seed = time.time_ns()
    rng = random.Random(seed)
    corpus = sorted((WORK / "corpus").glob("*"))
    calls = 0
    slowest = (0.0, "")
    deadline = time.monotonic() + seconds
    with fuzz_harness.HangGuard(HANG_SECONDS) as guard:
        while time.monotonic() < deadline:
            from_corpus = calls < len(corpus)
            data = corpus[calls].read_bytes() if from_corpus else rng.randbytes(rng.choice([4, 16, 64, 256, 1024]))
            start = time.perf_counter()
            try:
                with guard.watching():
                    name = fuzz_harness.run_one(data, state)
            except fuzz_harness.Finding:
                path = WORK / f"crash-{data.hex()[:16]}"
                path.write_bytes(data)
                print(f"finding; input written to {path}", file=sys.stderr)
                raise
            slowest = max(slowest, (time.perf_counter() - start, name))
            calls += 1
    print(f"fuzz: {calls} calls in {seconds} s ({min(calls, len(corpus))} from the corpus, the others from "
          f"random seed {seed}), no finding; the slowest call ({slowest[1]}) took {slowest[0]:.3f} s")


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 180
    try:
        import atheris
    except ImportError:
        atheris = None
    # Under ASan, loaded first, atheris would see no coverage and throw the corpus away.
    if atheris is None or "libasan" in os.environ.get("LD_PRELOAD", ""):
        fuzz_at_random(seconds)
    else:
        fuzz_with_atheris(atheris, seconds)


if __name__ == "__main__":
    main()
