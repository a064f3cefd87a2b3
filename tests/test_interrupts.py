"""Ctrl-C during a long batch: SIGINT raises KeyboardInterrupt soon after it arrives, on every batch
path (the evaluator's batches, LegendreBasis.evaluate split by times or by components, into an
array or not, and evaluation_matrix), whether the pool or the calling thread evaluates; the objects
stay usable and correct afterwards and the pool stops working on the batch.

Each case runs in a fresh interpreter (a KeyboardInterrupt must not reach pytest). A thread sends
SIGINT a sixteenth into the batch; the delay until the KeyboardInterrupt is compared with the batch's
own length, estimated from a batch of a tenth of its size on the same path: without a check
between pieces, the interrupt would arrive only when the batch ends, fifteen sixteenths of the
batch later.
"""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    import velk

    path, placement = sys.argv[1], sys.argv[2]
    ev = velk.LegendreBasisEvaluator(8, 100, 1.0)
    dofs = np.random.default_rng(0).uniform(-1, 1, 900)
    ev.set_dofs(dofs)
    # The field paths: (degree, n_t) of the basis, and whether the components are many (one
    # time) or few (many times).
    fields = {"field by times": (64, 100), "field by components": (1024, 1),
              "field into strided out": (1, 100), "evaluation matrix": (8, 100)}
    count = {"list": 2 * 10**7, "list derivative": 2 * 10**7, "field by times": 3 * 10**6,
             "field by components": 2 * 10**7, "field into strided out": 2**23,
             "evaluation matrix": 1.5 * 10**7}.get(path, 10**8)
    # The time-Galerkin methods of LegendreBasis: a call that builds the operator of size n, and
    # its size here. The matrices, quadrature and lagrange_matrix only write memory, so their sizes
    # take gigabytes of address space, of which a call touches only what it writes before it stops;
    # transfer_matrix of degree 999 computes for seconds per pair of intervals.
    B = velk.LegendreBasis
    operators = {
        "upwind matrix": (2 * 10**7, lambda n: B(3, n, 1.0).upwind_matrix),
        "mass matrix": (6 * 10**7, lambda n: B(3, n, 1.0).mass_matrix),
        "derivative matrix": (3 * 10**7, lambda n: B(3, n, 1.0).derivative_matrix),
        "stiffness matrix": (3 * 10**7, lambda n: B(3, n, 1.0).stiffness_matrix),
        "lagrange matrix": (6 * 10**7, lambda n: B(1, n, 1.0).lagrange_matrix),
        "quadrature": (10**6, lambda n: lambda: B(0, n, 1.0).quadrature(100)),
        # Samples of a row of zeros seen as every row: no memory for them at any size.
        "project": (10**4, lambda n: lambda: B(999, n, 1.0).project(
            np.broadcast_to(np.zeros(1), (1000 * n,)))),
        "transfer matrix": (10, lambda n: lambda: B(999, n, 1.0).transfer_matrix(B(999, n + 1, 1.0))),
        "transfer of many intervals": (10**7, lambda n: lambda: B(1, n, 1.0).transfer_matrix(
            B(1, n - 1, 1.0))),
        # A mesh graded towards 0 to its refine(), both made before the call.
        "transfer on uneven steps": (2 * 10**6, lambda n: (lambda coarse: (
            lambda fine: lambda: coarse.transfer_matrix(fine))(coarse.refine()))(
                B.from_breakpoints(1, np.linspace(0.0, 1.0, n + 1) ** 2))),
    }
    if path in operators:
        count, operator = operators[path]
        # The same method on a small space before and after the interrupt: the same bits.
        small = operator(count // 1000 if path != "transfer matrix" else 1)
        before = small()
    count = int(count)
    if path in fields:
        degree, n_t = fields[path]
        basis = velk.LegendreBasis(degree, n_t, 1.0)
        rows = n_t * (degree + 1)

    copied_to = []

    def batch(n):
        # Times at 0 in zeroed storage, which the system maps only when it is written: a batch of
        # 10^8 times costs memory only as far as it gets. Field coefficients are a row of zeros
        # seen as every row (stride 0): no memory for them at any size.
        if path == "list":
            return lambda: ev.evaluate_many(np.zeros(n))
        if path == "list derivative":
            return lambda: ev.evaluate_derivative_many(np.zeros(n))
        if path == "into":
            times = np.zeros(n)
            if placement == "overlapping out":  # results that share memory run in order, here
                out = np.lib.stride_tricks.as_strided(np.empty(1), (n,), (0,), writeable=True)
            else:
                out = np.empty(n)
            return lambda: ev.evaluate_many_into(times, out)
        if path == "field by times":
            c = np.broadcast_to(np.zeros(4), (rows, 4))
            times = np.zeros(n)
            return lambda: basis.evaluate(c, times, 2)
        if path == "field by components":
            c = np.broadcast_to(np.zeros(n), (rows, n))
            out = np.empty((1, n)) if placement == "into" else None
            return lambda: basis.evaluate(c, [0.0], 2, out)
        if path == "field into strided out":
            # Evaluated into a block of velk's own, then copied to out in order from element 0:
            # out is 2 x 2 x ... x 2 in Fortran order, so that each element copied lands far from
            # the one before, and the copy takes most of the batch. Written once before, so that
            # the copy does not wait for the system to map pages.
            d = n.bit_length() - 1
            times, out = np.zeros((2,) * d), np.ones((2,) * d).T
            out.flat[0] = np.nan
            copied_to.append(out)
            return lambda: basis.evaluate(np.zeros(rows), times, 0, out)
        if path == "evaluation matrix":
            times = np.zeros(n)
            return lambda: basis.evaluation_matrix(times, 2)
        if path in operators:
            return operator(n)
        times = np.zeros(n)
        return lambda: ev.evaluate_derivative_many_into(times, times)

    ev.evaluate_many(np.zeros(10**5))  # starts the pool
    if placement == "forked child" and os.fork() != 0:  # the child has no pool: the calling thread
        _, status = os.wait()
        sys.exit(os.waitstatus_to_exitcode(status))

    estimate = batch(count // 10)
    start = time.monotonic()
    estimate()
    seconds = 10 * (time.monotonic() - start)

    def cpu_ns_of_other_threads():
        total = 0
        for tid in os.listdir("/proc/self/task"):
            if int(tid) != threading.get_native_id():
                try:
                    with open(f"/proc/self/task/{tid}/schedstat") as stat:
                        total += int(stat.read().split()[0])
                except (FileNotFoundError, ProcessLookupError):
                    pass  # a thread that ended since the listing (the timer's) runs no more
        return total

    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    def interrupt_during_copy():
        while np.isnan(copied_to[-1].flat[0]):
            time.sleep(0.001)
        interrupt()

    run = batch(count)
    if path == "field into strided out":
        threading.Thread(target=interrupt_during_copy).start()
    else:
        threading.Timer(seconds / 16, interrupt).start()
    try:
        run()
        for _ in range(100):  # a KeyboardInterrupt still pending arrives here
            pass
    except KeyboardInterrupt:
        delay = time.monotonic() - sent[0]
    else:
        sys.exit("the batch ended without KeyboardInterrupt")
    others = cpu_ns_of_other_threads()
    time.sleep(0.5)
    others = (cpu_ns_of_other_threads() - others) / 1e9

    # Usable and not borrowed: new coefficients, then a batch on the same path against single times.
    ev.set_dofs(-dofs)
    times = np.random.default_rng(1).uniform(0, 1, 5000)
    expected = [ev.evaluate_at(t) for t in times]
    assert ev.evaluate_many(times) == expected
    out = np.empty_like(times)
    assert ev.evaluate_many_into(times, out).tolist() == expected
    if path in fields:
        # The basis that was interrupted, with a field of three components: each the same bit for
        # bit as an evaluator of that component, into an array or not, and as the matrix gives.
        c = np.random.default_rng(2).uniform(-1, 1, (rows, 3))
        columns = []
        for j in range(3):
            single = velk.LegendreBasisEvaluator(degree, n_t, 1.0)
            single.set_dofs(c[:, j])
            columns.append(single.evaluate_many(times))
        expected = np.array(columns).T
        assert np.array_equal(basis.evaluate(c, times), expected)
        assert np.array_equal(basis.evaluate(c, times, 0, np.empty((3, times.size)).T), expected)
        assert np.allclose(basis.evaluation_matrix(times) @ c, expected, rtol=1e-12, atol=1e-12)
    if path in operators:
        after = small()
        for b, a in zip(before if isinstance(before, tuple) else [before],
                        after if isinstance(after, tuple) else [after]):
            if hasattr(b, "indptr"):
                assert all(np.array_equal(getattr(b, k), getattr(a, k))
                           for k in ("data", "indices", "indptr")), "another matrix after the interrupt"
            else:
                assert np.array_equal(b, a), "another result after the interrupt"
    print(seconds, delay, others)
    """
)

CASES = [
    ("list", "pool"),
    ("list", "forked child"),
    ("list derivative", "pool"),
    ("into", "pool"),
    ("into", "forked child"),
    ("into", "overlapping out"),
    ("in place", "pool"),
    ("in place", "forked child"),
    ("field by times", "pool"),
    ("field by times", "forked child"),
    ("field by components", "pool"),
    ("field by components", "forked child"),
    ("field by components", "into"),
    ("field into strided out", "pool"),
    ("evaluation matrix", "pool"),
    ("evaluation matrix", "forked child"),
    ("upwind matrix", "pool"),
    ("upwind matrix", "forked child"),
    ("mass matrix", "forked child"),
    ("derivative matrix", "forked child"),
    ("stiffness matrix", "forked child"),
    ("lagrange matrix", "forked child"),
    ("quadrature", "forked child"),
    ("project", "pool"),
    ("project", "forked child"),
    ("transfer matrix", "pool"),
    ("transfer matrix", "forked child"),
    ("transfer of many intervals", "pool"),
    ("transfer on uneven steps", "pool"),
    ("transfer on uneven steps", "forked child"),
]


@pytest.mark.skipif(not os.path.exists(f"/proc/{os.getpid()}/task/{os.getpid()}/schedstat"),
                    reason="needs per-thread CPU time in /proc")
@pytest.mark.parametrize(("path", "placement"), CASES)
def test_ctrl_c_stops_a_long_batch_soon_and_leaves_the_objects_usable(path, placement):
    run = subprocess.run([sys.executable, "-c", CHILD, path, placement], capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    seconds, delay, others = map(float, run.stdout.split())
    # Needed here: about 0.03 s after a batch of 1 to 5 s, up to 0.21 s while the C++ tests build
    # beside the suite. Without a check the delay is fifteen sixteenths of the batch: required is
    # less than half of it (or 0.2 s, for a batch so short that half of it is less).
    assert delay < max(0.2, seconds / 2), f"KeyboardInterrupt {delay:.3f} s after SIGINT, batch {seconds:.2f} s"
    # The pool left the batch: its threads used no more than a quarter of a second of CPU in the
    # half second after the interrupt. One worker still evaluating would use all of the half
    # second; threads that had left used up to 0.18 s, once, while the C++ tests built beside
    # the suite on a fresh clone.
    assert others < 0.25, f"other threads used {others:.3f} s of CPU after the interrupt"


# SIGINT during a long batch while the user's own handler is installed: the batch is not stopped
# (it ends with its whole result), and the handler runs once, when the batch returns; the signal is
# neither taken for a KeyboardInterrupt nor lost. The signal is sent a quarter into the batch, whose
# length is estimated as above.
OWN_HANDLER = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    import velk

    path = sys.argv[1]
    ev = velk.LegendreBasisEvaluator(64, 100, 1.0)
    ev.set_dofs(np.random.default_rng(0).uniform(-1, 1, 6500))
    basis = velk.LegendreBasis(64, 100, 1.0)
    c = np.random.default_rng(1).uniform(-1, 1, (6500, 2))

    def batch(times):
        if path == "list":
            return ev.evaluate_many(times)
        return basis.evaluate(c, times, 1)

    times = np.random.default_rng(2).uniform(0, 1, 4 * 10**6)
    batch(times[:10**5])  # starts the pool
    start = time.monotonic()
    batch(times[: times.size // 10])
    seconds = 10 * (time.monotonic() - start)

    handled, sent = [], []
    signal.signal(signal.SIGINT, lambda signum, frame: handled.append(time.monotonic()))

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(seconds / 4, interrupt).start()
    start = time.monotonic()
    got = batch(times)
    end = time.monotonic()
    for _ in range(100):  # a handler still pending runs here
        pass
    if not sent or not start < sent[0] < end:
        sys.exit(f"SIGINT was not sent during the batch of {end - start:.2f} s (estimated {seconds:.2f} s)")
    if len(handled) != 1:
        sys.exit(f"the user's SIGINT handler ran {len(handled)} times, not once")
    # The whole batch was evaluated: every thousandth time against a batch of those times alone.
    if not np.array_equal(np.asarray(got[::1000]), np.asarray(batch(times[::1000]))):
        sys.exit("the batch during which SIGINT arrived gave another result")
    print(end - start, handled[0] - sent[0])
    """
)


@pytest.mark.parametrize("path", ["list", "field by times"])
def test_ctrl_c_during_a_batch_runs_the_users_own_handler(path):
    run = subprocess.run([sys.executable, "-c", OWN_HANDLER, path], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr


ONE_PAIR = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    import velk

    source, target = velk.LegendreBasis(999, 2, 1.0), velk.LegendreBasis(999, 3, 1.0)
    velk.LegendreBasis(3, 10, 1.0).evaluate(np.zeros(40), np.zeros(10**5))  # starts the pool
    # A forked child has no pool: there each pair of overlapping intervals of degree 999 takes a
    # second or more on the calling thread alone, so Ctrl-C must stop a pair in its middle.
    pid = os.fork()
    if pid != 0:
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.3, interrupt).start()
    start = time.monotonic()
    try:
        source.transfer_matrix(target)
    except KeyboardInterrupt:
        print(time.monotonic() - sent[0], flush=True)
    else:
        print(f"transfer_matrix ended after {time.monotonic() - start:.2f} s without "
              "KeyboardInterrupt", flush=True)
    os._exit(0)
    """
)


def test_ctrl_c_stops_transfer_matrix_within_one_pair_of_intervals():
    run = subprocess.run([sys.executable, "-c", ONE_PAIR], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "without" not in run.stdout, run.stdout
    delay = float(run.stdout)
    # About 0.02 s here; a check only between pairs waits for the pair to end, a second or more.
    assert delay < 0.2, f"KeyboardInterrupt {delay:.3f} s after SIGINT in one pair of degree 999"
