"""The worker pool's first batch in a process whose address space is nearly used up: its cap
(RLIMIT_AS) set a little above what the process maps. The batch either completes, with the results
of single-time evaluation, or raises MemoryError naming what did not fit; it never hangs and never
fails otherwise.

Each case is a fresh interpreter (the pool must not have started), run with a timeout: a start of
the pool that spins forever would otherwise hang the suite."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import velk

    path, headroom = sys.argv[1], float(sys.argv[2])
    ev = velk.LegendreBasisEvaluator(3, 10, 1.0)
    ev.set_dofs(np.linspace(-1, 1, 40))
    times = np.linspace(0, 1, 200_000)  # cut into pieces for the pool
    out = np.empty_like(times)
    sample = range(0, times.size, 997)
    expected = [ev.evaluate_at(times[k]) for k in sample]

    def mapped_bytes():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

    resource.setrlimit(resource.RLIMIT_AS,
                       (mapped_bytes() + int(headroom * 2**20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        results = ev.evaluate_many(times) if path == "list" else ev.evaluate_many_into(times, out)
    except MemoryError as error:
        print("MemoryError", repr(str(error)))
    else:
        print("returned", [results[k] for k in sample] == expected)
    """
)


@pytest.mark.skipif(not os.path.exists("/proc/self/status") or "libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="needs VmSize in /proc; AddressSanitizer's shadow memory exceeds any such cap")
@pytest.mark.parametrize("path", ["list", "into"])
@pytest.mark.parametrize("headroom_mb", [0.5, 1, 2, 4, 8, 16])
def test_first_pool_batch_with_little_address_space_completes_or_names_what_did_not_fit(path, headroom_mb):
    try:
        run = subprocess.run([sys.executable, "-c", CHILD, path, str(headroom_mb)], capture_output=True,
                             text=True, timeout=120)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"no outcome after {expired.timeout} s: the batch hangs")
    assert run.returncode == 0, run.stdout + run.stderr
    outcome = run.stdout.split(maxsplit=1)
    assert outcome in (["returned", "True\n"],) or (
        outcome[0] == "MemoryError" and outcome[1].startswith("'not enough memory for ")), run.stdout + run.stderr
