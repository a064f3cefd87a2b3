"""Which threads do the work of a batch: a result cannot tell, the threads' CPU time can.

In a fresh interpreter (so that the worker pool has not been started by another test): batches of
up to 2047 times run on the calling thread, without starting any thread; a batch long enough
to be cut into pieces is evaluated in part by other threads, the pool's workers, which gain CPU time
while the calling thread waits in the call. CPU time per thread is read from
/proc/self/task/*/schedstat (nanoseconds). The same holds for the `*_into` methods, into a separate
array and in place, which moreover read the times where they are: their peak resident memory
(VmHWM) does not rise by a copy of the times.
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

    def status_bytes(field):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise LookupError(field)

    def peak_rise(call):  # how far the peak resident memory rose above what was resident before
        try:
            with open("/proc/self/clear_refs", "w") as clear:
                clear.write("5")  # the peak is set to what is resident now
        except OSError:
            pass  # then the peak so far, which the first call of each kind may still raise
        before = max(status_bytes("VmHWM"), status_bytes("VmRSS"))
        call()
        return status_bytes("VmHWM") - before

    evaluator = velk.LegendreBasisEvaluator(8, 100, 1.0)
    evaluator.set_dofs(np.random.default_rng(0).uniform(-1, 1, 900).tolist())
    small = np.random.default_rng(1).uniform(0, 1, 2047)
    large = np.random.default_rng(2).uniform(0, 1, 32 * 32768)
    out = np.full_like(large, 0.0)  # every page resident before the calls
    in_place = large.copy()
    share, new_threads = share_elsewhere(lambda: evaluator.evaluate_many(small), 400)
    print("small", share, len(new_threads))
    # The `*_into` batches before any list batch of this size, whose copy would set the peak.
    share, new_threads = share_elsewhere(lambda: evaluator.evaluate_many_into(large, out), 6)
    print("into", share, len(new_threads), peak_rise(lambda: evaluator.evaluate_many_into(large, out)))
    share, new_threads = share_elsewhere(lambda: evaluator.evaluate_derivative_many_into(in_place, in_place), 6)
    print("in-place", share, len(new_threads), peak_rise(lambda: evaluator.evaluate_many_into(in_place, in_place)))
    share, new_threads = share_elsewhere(lambda: evaluator.evaluate_derivative_many(large), 6)
    print("large", share, len(new_threads), peak_rise(lambda: evaluator.evaluate_many(large)))
    """
)


def test_small_batches_stay_on_the_calling_thread_and_large_ones_reach_the_pool():
    # Blocks from 128 KiB on mapped afresh each time: a copy of the times shows in the peak of every
    # call, not only the first (glibc would otherwise keep a freed copy's pages for the next one).
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300,
                         env={**os.environ, "MALLOC_MMAP_THRESHOLD_": str(128 * 1024)})
    assert run.returncode == 0, run.stderr
    small, into, in_place, large = (line.split() for line in run.stdout.splitlines())
    # Small batches: no thread started. (Their share of CPU time elsewhere is printed, not checked:
    # numpy's own threads, started at its import, sometimes still spin for a few milliseconds.)
    assert small[0] == "small" and int(small[2]) == 0, run.stdout
    # Pieces of the large batches ran elsewhere, on threads that the pool started (at the first of
    # them, into an array). With one worker the calling thread keeps about half; on a machine loaded
    # by other processes (a load of 15 on two cores) the workers got 3 to 10 %, the calling thread
    # alone would leave them nothing. Batches into an array and in place read the times where they
    # are: a copy of the 8 MiB of times would raise the peak by as much (as the list batch's does).
    copy_bytes = 32 * 32768 * 8
    assert int(into[2]) >= 1, f"the first large batch started no thread\n{run.stdout}"
    for name, line in (("into", into), ("in-place", in_place), ("large", large)):
        assert line[0] == name and float(line[1]) > 0.02, f"{name}: pool's share {line[1]}\n{run.stdout}"
    for name, line in (("into", into), ("in-place", in_place)):
        assert int(line[3]) < copy_bytes // 2, f"{name}: peak rose by {line[3]} bytes\n{run.stdout}"
    assert int(large[3]) >= copy_bytes, f"the list batch's copy did not show\n{run.stdout}"
