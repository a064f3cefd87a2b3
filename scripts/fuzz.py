"""Runs the fuzz harness of tests/fuzz_harness.py for a fixed time: with atheris if it is installed
(corpus in build/fuzz/corpus), else from seeded random bytes. scripts/fuzz.sh runs it.

Usage: python scripts/fuzz.py SECONDS
"""

import faulthandler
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


def fuzz_with_atheris(atheris, seconds):
    with atheris.instrument_imports():
        import fuzz_harness
    state = fuzz_harness.State()
    corpus = WORK / "corpus"
    corpus.mkdir(parents=True, exist_ok=True)
    options = [f"-max_total_time={seconds}", "-timeout=120", "-rss_limit_mb=0", "-detect_leaks=0",
               "-max_len=4096", f"-artifact_prefix={WORK}/", "-print_final_stats=1", str(corpus)]
    atheris.Setup([sys.argv[0], *options], lambda data: fuzz_harness.run_one(data, state))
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
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        from_corpus = calls < len(corpus)
        data = corpus[calls].read_bytes() if from_corpus else rng.randbytes(rng.choice([4, 16, 64, 256, 1024]))
        faulthandler.dump_traceback_later(120, exit=True)
        try:
            fuzz_harness.run_one(data, state)
        except fuzz_harness.Finding:
            path = WORK / f"crash-{data.hex()[:16]}"
            path.write_bytes(data)
            print(f"finding; input written to {path}", file=sys.stderr)
            raise
        finally:
            faulthandler.cancel_dump_traceback_later()
        calls += 1
    print(f"fuzz: {calls} calls in {seconds} s ({min(calls, len(corpus))} from the corpus, the others from "
          f"random seed {seed}), no finding")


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
