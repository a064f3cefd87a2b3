"""A process whose daemon thread is inside a velk call when the interpreter exits ends with its own
status and says nothing on standard error. During finalization CPython ends (3.11 to 3.13) or
parks (3.14 on) a thread that asks for the interpreter lock back; velk's thread may ask for it
after a batch without the lock, between the pieces of a batch that keeps it, or inside Python code
that converts its arguments. Meanwhile the finalizing thread's own batches use the pool as
before."""

import subprocess
import sys
import textwrap

import pytest

BOUND = 60.0  # seconds; each child runs for about half a second

DAEMON_AT_EXIT = textwrap.dedent(
    """
    import gc, os, sys, threading, time
    import numpy as np
    import velk

    call = sys.argv[1]
    degree, n_t = 3, 1000
    evaluator = velk.LegendreBasisEvaluator(degree, n_t, 1.0)
    basis = velk.LegendreBasis(degree, n_t, 1.0)
    fine = velk.LegendreBasis(degree, 300_000, 1.0)  # its quadrature goes to the pool
    coefficients = np.linspace(-1.0, 1.0, (degree + 1) * n_t)
    evaluator.set_dofs(coefficients)
    times = np.linspace(0.0, 1.0, 3_000_000)  # a pool batch of about ten milliseconds
    out = np.empty_like(times)
    small = times[:500]  # evaluated on the calling thread

    class SlowFloat:
        # Python code for the conversion to run, long enough for the exit to meet it there.
        def __float__(self):
            total = 0
            for k in range(2000):
                total += k
            return 0.5

    slow_times = [SlowFloat()] * 2000
    calls = {
        "evaluate_many": lambda: evaluator.evaluate_many(times),
        "evaluate_derivative_many_into": (
            lambda: evaluator.evaluate_derivative_many_into(times, out)
        ),
        "small batches on the thread": lambda: [evaluator.evaluate_many(small) for _ in range(100)],
        "field evaluate": lambda: basis.evaluate(coefficients, times, 1),
        "field evaluate into out": lambda: basis.evaluate(coefficients, times, 0, out),
        "conversion of the times": lambda: basis.evaluate(coefficients, slow_times),
        "project": lambda: fine.project(np.cos),
    }

    class BatchAtFinalization:
        # Collected with the interpreter finalizing, when a daemon thread may be parked.
        def __del__(self):
            results = np.empty(200_000)
            evaluator.evaluate_many_into(times[:200_000], results)
            agree = results.tolist() == evaluator.evaluate_many(times[:200_000])
            agree = agree and sys.is_finalizing()
            os.write(1, f"batches during finalization agree: {agree}\\n".encode())

    gc.disable()
    cycle = BatchAtFinalization()
    cycle.itself = cycle
    del cycle
    started = threading.Event()

    def work():
        started.set()
        while True:
            calls[call]()

    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.3)
    print("main thread exits")
    sys.exit(3)
    """
)


@pytest.mark.parametrize("call", [
    "evaluate_many",
    "evaluate_derivative_many_into",
    "small batches on the thread",
    "field evaluate",
    "field evaluate into out",
    "conversion of the times",
    "project",
])
def test_exit_while_a_daemon_thread_is_in_a_call_keeps_the_status(call):
    run = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, call], capture_output=True,
                         text=True, timeout=BOUND)
    report = f"exit code {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr!r}"
    assert run.returncode == 3, report
    assert run.stdout == "main thread exits\nbatches during finalization agree: True\n", report
    assert run.stderr == "", report
