"""Which threads do the work of a batch: a result cannot tell, the threads' CPU time can.

In a fresh interpreter (so that the worker pool has not been started by another test): batches of
up to 2047 times run on the calling thread, without starting any thread; a batch long enough
to be cut into pieces is evaluated in part by other threads, the pool's workers, which gain CPU time
while the calling thread waits in the call. CPU time per thread is read from
/proc/self/task/*/schedstat (nanoseconds).
"""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not os.path.exists(f"/proc/{os.getpid()}/task/{os.getpid()}/schedstat"),
                                reason="needs per-thread CPU time in /proc")

CHILD = textwrap.dedent(
    """
    import os, threading
    import numpy as np
    import velk

    def cpu_ns():
        times = {}
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/schedstat") as stat:
                    times[int(tid)] = int(stat.read().split()[0])
            except FileNotFoundError:  # a thread that ended meanwhile
                pass
        return times

    def share_elsewhere(call, repeat):
        me = threading.get_native_id()
        before = cpu_ns()
        for _ in range(repeat):
            call()
        after = cpu_ns()
        mine = after[me] - before[me]
        others = sum(ns - before.get(tid, 0) for tid, ns in after.items() if tid != me)
        return others / (mine + others), sorted(set(after) - set(before))

    evaluator = velk.LegendreBasisEvaluator(8, 100, 1.0)
    evaluator.set_dofs(np.random.default_rng(0).uniform(-1, 1, 900).tolist())
    small = np.random.default_rng(1).uniform(0, 1, 2047)
    large = np.random.default_rng(2).uniform(0, 1, 32 * 32768)
    share, new_threads = share_elsewhere(lambda: evaluator.evaluate_many(small), 400)
    print("small", share, len(new_threads))
    share, new_threads = share_elsewhere(lambda: evaluator.evaluate_derivative_many(large), 6)
    print("large", share, len(new_threads))
    """
)


def test_small_batches_stay_on_the_calling_thread_and_large_ones_reach_the_pool():
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    small, large = (line.split() for line in run.stdout.splitlines())
    # Small batches: no thread started. (Their share of CPU time elsewhere is printed, not checked:
    # numpy's own threads, started at its import, sometimes still spin for a few milliseconds.)
    assert small[0] == "small" and int(small[2]) == 0, run.stdout
    # Pieces of the large batches ran elsewhere, on threads that the pool started. With one worker
    # the calling thread keeps about half; on a machine loaded by other processes (a load of 15 on
    # two cores) the workers got 3 to 10 %, the calling thread alone would leave them nothing.
    assert large[0] == "large" and int(large[2]) >= 1 and float(large[1]) > 0.02, run.stdout
