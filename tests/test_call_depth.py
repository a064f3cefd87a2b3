"""Python code that an argument's conversion runs (__array__, __index__, __float__, a callable
handed to project) may call velk again, on itself, without end. Every such cycle ends in
RecursionError, on the main thread and on a thread with a small stack; none overflows the C
stack (on CPython 3.13 the interpreter's own limit came too late: SIGSEGV). Each case runs in a
child process, so that a crash fails the test instead of ending the suite."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import sys, threading
    import numpy as np
    import velk

    basis = velk.LegendreBasis(1, 2, 2.0)
    ev = velk.LegendreBasisEvaluator(1, 2, 2.0)

    class Again:
        def __array__(self, dtype=None, copy=None):
            return CALL(self)
        def __index__(self):
            return CALL(self)
        def __float__(self):
            return CALL(self)
        def __call__(self, nodes):
            return CALL(self)

    CALL = eval("lambda x: " + sys.argv[1])
    outcome = []

    def run():
        try:
            CALL(Again())
        except RecursionError as error:
            outcome.append("RecursionError")
        except BaseException as error:
            outcome.append(f"{type(error).__name__}: {error}")
        else:
            outcome.append("returned")

    if sys.argv[2] == "thread":
        threading.stack_size(1 << 20)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    else:
        run()
    # Still usable afterwards.
    assert basis.evaluate(np.array([1.0, 2.0, 3.0, 4.0]), 0.75) == 2.5
    print(outcome[0])
    """
)

CALLS = [
    "basis.evaluate(x, 0.75)",
    "basis.evaluate(np.zeros(4), x)",
    "basis.end_values(x)",
    "basis.evaluation_matrix(x)",
    "basis.project(x)",
    "velk.LegendreBasis(x, 2, 1.0)",
    "basis.evaluate_at(x, [1.0, 2.0, 3.0, 4.0])",
    "ev.evaluate_at(x)",
]


@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("call", CALLS)
def test_conversions_that_call_velk_again_end_in_recursion_error(call, where):
    run = subprocess.run([sys.executable, "-c", CHILD, call, where], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, f"{call} on the {where} thread: exit status {run.returncode}\n{run.stderr[-2000:]}"
    assert run.stdout.strip() == "RecursionError", f"{call} on the {where} thread: {run.stdout}{run.stderr[-2000:]}"
