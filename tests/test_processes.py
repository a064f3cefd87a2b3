"""Batches in child processes after a parallel batch ran in the parent: a child made by os.fork()
and multiprocessing pools with the fork, forkserver and spawn start methods each run parallel
batches and return the parent's results bit for bit, within a time bound (the worker pool must not
hang in a forked child, whose copy of the pool has no worker threads); and a child forked while
another thread runs a batch finds the evaluator and the times' buffer free again. Also where the
parent's only parallel batches were list batches, in a fresh interpreter; and a child that starts
threads of its own ends through exit() with its own status, its atexit handlers run."""

import array
import contextlib
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from fractions import Fraction

import numpy as np
import pytest

import velk

SPACE = (5, 40, 2.0)
COEFFICIENTS = [((k * 37) % 101) / 50.0 - 1.0 for k in range(40 * 6)]
TIMES = np.linspace(-0.3, 2.3, 50_000)  # far beyond the 2048 from which batches go to the pool
BOUND = 60.0  # seconds; a batch of 50 000 times takes milliseconds


def batches(seed):
    """What a child runs: a value and a derivative batch, from the shared coefficients scaled by
    seed, and one of its own start times."""
    evaluator = velk.LegendreBasisEvaluator(*SPACE)
    evaluator.set_dofs([seed * c for c in COEFFICIENTS])
    return evaluator.evaluate_many(TIMES), evaluator.evaluate_derivative_many(TIMES[::-1].copy())


@pytest.fixture(scope="module")
def expected():
    batches(1.0)  # a parallel batch in the parent first, so that the pool runs when it forks
    return {seed: batches(seed) for seed in (1.0, 2.0, 3.0, 4.0)}


def test_forked_child_runs_parallel_batches(expected):
    with warnings.catch_warnings():
        # Python 3.12+ warns about fork() in a process with threads: the pool's are native.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = all(batches(seed) == expected[seed] for seed in expected)
        finally:
            os._exit(0 if ok else 1)  # the child never returns into pytest
    deadline = time.monotonic() + BOUND
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child did not finish its batches: the worker pool hangs")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_pool_processes_run_parallel_batches(method, expected):
    context = multiprocessing.get_context(method)
    seeds = list(expected)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pool = context.Pool(2)
    try:
        results = pool.map_async(batches, seeds).get(timeout=BOUND)
    except multiprocessing.TimeoutError:
        pytest.fail(f"the {method} pool did not finish its batches: the worker pool hangs")
    finally:
        pool.terminate()
        pool.join()
    assert results == [expected[seed] for seed in seeds]


def exit_codes_of_children_forked_while_held(take, child_check):
    """Forks five children, each at a moment when take() raises RuntimeError because another
    thread holds the evaluator (or what take() asks for), within BOUND seconds. Each child runs
    child_check() under an alarm and exits with 0 if it returns true, 3 if false, 2 if it raises
    (printed), -14 if it hangs."""
    codes = []
    deadline = time.monotonic() + BOUND
    while len(codes) < 5 and time.monotonic() < deadline:
        try:
            take()
            continue  # nothing holds the evaluator just now
        except RuntimeError:
            pass  # held by the other thread: fork now
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            code = 0
            try:
                signal.alarm(int(BOUND))  # a child that hangs ends with SIGALRM
                code = 0 if child_check() else 3
            except BaseException as exc:  # noqa: BLE001 - reported through the exit code
                os.write(2, f"child: {exc!r}\n".encode())
                code = 2
            finally:
                os._exit(code)  # the child never returns into pytest
        codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    return codes


def test_child_forked_during_another_threads_batch_gets_the_evaluator_and_buffer_back():
    """The batch of the other thread does not exist in the child: its read access on the evaluator
    and its hold on the buffer must not either (set_dofs would be refused for good, and the array
    could never be resized)."""
    evaluator = velk.LegendreBasisEvaluator(200, 10, 1.0)  # slow per time: long unlocked batches
    coefficients = [0.001 * k for k in range(10 * 201)]
    evaluator.set_dofs(coefficients)
    times = array.array("d", np.linspace(0.0, 1.0, 20_000))
    stop = threading.Event()

    def run_batches():
        while not stop.is_set():
            evaluator.evaluate_many(times)

    worker = threading.Thread(target=run_batches, daemon=True)
    worker.start()
    def child_check():
        evaluator.set_dofs(coefficients)
        times.append(0.5)  # refused while a buffer of it is exported
        return evaluator.evaluate_many(times)[-1] == evaluator.evaluate_at(0.5)

    try:
        # While set_dofs is refused, a batch runs on the other thread without the interpreter lock.
        codes = exit_codes_of_children_forked_while_held(lambda: evaluator.set_dofs(coefficients),
                                                         child_check)
    finally:
        stop.set()
        worker.join(BOUND)
    assert codes == [0] * 5, (f"children's exit codes {codes}: 2 = a call raised (the evaluator or the "
                              "buffer stayed held), 3 = a wrong value, -14 = hung until SIGALRM")


def test_child_forked_during_another_threads_evaluate_into_out_gets_out_back():
    """LegendreBasis.evaluate(..., out) holds a buffer of `out` while it runs: in a child forked at
    that moment it must be given back, or `out` could never be resized there."""
    basis = velk.LegendreBasis(200, 10, 1.0)  # slow per time: long unlocked batches
    coefficients = np.linspace(-1.0, 1.0, 10 * 201)
    times = np.linspace(0.0, 1.0, 20_000)
    out = array.array("d", bytes(8 * times.size))
    stop = threading.Event()

    def run_batches():
        while not stop.is_set():
            # ValueError: out had the element that take() adds for a moment.
            with contextlib.suppress(ValueError):
                basis.evaluate(coefficients, times, 0, out)

    def take():
        try:
            out.append(0.0)  # refused while a buffer of it is exported
        except BufferError as exc:
            raise RuntimeError("out is held") from exc
        out.pop()

    def child_check():
        out.append(0.5)
        out.pop()
        return (basis.evaluate(coefficients, times, 0, out) is out
                and np.array_equal(np.frombuffer(out), basis.evaluate(coefficients, times)))

    worker = threading.Thread(target=run_batches, daemon=True)
    worker.start()
    try:
        # While out cannot grow, the other thread is inside evaluate.
        codes = exit_codes_of_children_forked_while_held(take, child_check)
    finally:
        stop.set()
        worker.join(BOUND)
    assert codes == [0] * 5, (f"children's exit codes {codes}: 2 = a call raised (out stayed held), "
                              "3 = a wrong value, -14 = hung until SIGALRM")


class SlowFloat:
    """A number whose conversion runs Python code that lets other threads run meanwhile."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0.0005)
        return float(self.value)


@pytest.mark.parametrize("call", ["set_dofs", "evaluate_at"])
def test_child_forked_while_another_thread_converts_arguments_gets_the_evaluator_back(call):
    """A call holds the evaluator's access while it converts its arguments, which runs Python code
    (Fraction's __float__, a slow one of our own): a fork from another thread at that moment must
    leave the child an evaluator that takes new coefficients and evaluates."""
    evaluator = velk.LegendreBasisEvaluator(*SPACE)
    evaluator.set_dofs(COEFFICIENTS)
    expected = evaluator.evaluate_at(0.75)
    fractions = [Fraction(c).limit_denominator(1000) for c in COEFFICIENTS]
    fractions[len(fractions) // 2] = SlowFloat(fractions[len(fractions) // 2])
    stop = threading.Event()

    def convert():
        while not stop.is_set():
            if call == "set_dofs":
                evaluator.set_dofs(fractions)
            else:
                evaluator.evaluate_at(SlowFloat(Fraction(1, 3)))

    worker = threading.Thread(target=convert, daemon=True)
    worker.start()
    def child_check():
        evaluator.set_dofs(COEFFICIENTS)
        return evaluator.evaluate_at(0.75) == expected

    try:
        # While set_dofs is refused, the other thread is inside its conversion.
        codes = exit_codes_of_children_forked_while_held(lambda: evaluator.set_dofs(COEFFICIENTS),
                                                         child_check)
    finally:
        stop.set()
        worker.join(BOUND)
    assert codes == [0] * 5, (f"children's exit codes {codes}: 2 = a call raised (the evaluator stayed "
                              "borrowed), 3 = a wrong value, -14 = hung until SIGALRM")


def test_child_forked_by_the_calls_own_conversion_gives_its_access_back_once():
    """A conversion that forks: the call goes on in the child and gives back its own access there
    itself, so the fork handler must leave that access alone."""
    evaluator = velk.LegendreBasisEvaluator(*SPACE)
    evaluator.set_dofs(COEFFICIENTS)
    forked = []

    class ForkingFloat:
        def __float__(self):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                forked.append(os.fork())
            return 0.75

    code = 0
    try:
        value = evaluator.evaluate_at(ForkingFloat())
        if forked[0] == 0:
            signal.alarm(int(BOUND))  # a child that hangs ends with SIGALRM
            evaluator.set_dofs(COEFFICIENTS)
            code = 0 if evaluator.evaluate_at(0.75) == value else 3
    except BaseException as exc:  # in the child, reported through the exit code
        if forked and forked[0] == 0:
            os.write(2, f"child: {exc!r}\n".encode())
            code = 2
        else:
            raise
    finally:
        if forked and forked[0] == 0:
            os._exit(code)  # the child never returns into pytest
    code = os.waitstatus_to_exitcode(os.waitpid(forked[0], 0)[1])
    assert code == 0, f"child's exit code {code}: 2 = a call raised (access given back twice), 3 = a wrong value"
    assert value == evaluator.evaluate_at(0.75)


# A fresh interpreter whose only batches on the pool are list batches (other tests here run array
# batches first, which start the pool another way): a child forked after them must evaluate every
# kind of batch, with the parent's results, within the bound.
AFTER_LIST_BATCHES = textwrap.dedent(
    f"""
    import os, sys, time, warnings
    import numpy as np
    import velk

    evaluator = velk.LegendreBasisEvaluator(*{SPACE!r})
    evaluator.set_dofs({COEFFICIENTS!r})
    t = np.linspace(-0.3, 2.3, 100_000)
    values, slopes = evaluator.evaluate_many(t), evaluator.evaluate_derivative_many(t)
    warnings.simplefilter("ignore", DeprecationWarning)
    pid = os.fork()
    if pid == 0:
        out, in_place = np.empty_like(t), t.copy()
        failed = [name for name, got, expected in [
            ("evaluate_many_into", lambda: evaluator.evaluate_many_into(t, out).tolist(), values),
            ("evaluate_derivative_many_into in place",
             lambda: evaluator.evaluate_derivative_many_into(in_place, in_place).tolist(), slopes),
            ("evaluate_many", lambda: evaluator.evaluate_many(t), values),
            ("evaluate_derivative_many", lambda: evaluator.evaluate_derivative_many(t), slopes),
        ] if got() != expected]
        if failed:
            print("child: results differ:", failed, flush=True)
        os._exit(1 if failed else 0)
    deadline = time.monotonic() + {BOUND}
    while not (done := os.waitpid(pid, os.WNOHANG))[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            sys.exit("the forked child did not finish its batches within {BOUND} s: the pool hangs")
        time.sleep(0.01)
    sys.exit(os.waitstatus_to_exitcode(done[1]))
    """
)


def test_child_forked_after_list_batches_alone_runs_every_batch():
    run = subprocess.run([sys.executable, "-c", AFTER_LIST_BATCHES], capture_output=True, text=True,
                         timeout=3 * BOUND)
    assert run.returncode == 0, run.stdout + run.stderr


# A fresh interpreter that runs a batch on the pool and forks a child, which starts a thread of its
# own and ends as argv[1] says, through exit(): the child must end with its own status, having run
# its atexit handlers and flushed its buffered output; the parent's pool keeps its threads. glibc's
# stack cache is off (set by the test): a thread that ends in the child then unmaps the stacks of
# the parent's worker threads at once, so that anything that still touches them in the child's
# exit crashes on any machine, not only where the workers' stacks overflow the cache.
EXIT_AFTER_FORK = textwrap.dedent(
    f"""
    import atexit, concurrent.futures, multiprocessing, os, sys, threading, time, warnings
    import numpy as np
    import velk

    ending = sys.argv[1]
    basis = velk.LegendreBasis(*{SPACE!r})
    c = np.asarray({COEFFICIENTS!r})
    times = np.linspace(-0.3, 2.3, 200_000)

    def threads():
        return set(os.listdir("/proc/self/task"))

    before_the_pool = threads()
    expected = basis.evaluate(c, times)  # on the pool
    pool_threads = threads() - before_the_pool

    def pool_cpu_ns():
        total = 0
        for tid in pool_threads:
            with open(f"/proc/self/task/{{tid}}/schedstat") as stat:
                total += int(stat.read().split()[0])
        return total

    # Fork once the workers sleep, having left the batch's arena (the child's copy of the pool is
    # then held by the forking thread alone, at its most fragile).
    deadline, last, now = time.monotonic() + {BOUND}, -1, pool_cpu_ns()
    while now != last:
        if time.monotonic() > deadline:
            sys.exit("the pool's threads did not go to sleep within {BOUND} s")
        time.sleep(0.05)
        last, now = now, pool_cpu_ns()

    def start_a_thread(how):
        if how == "Thread":
            thread = threading.Thread(target=time.sleep, args=(0.01,))
            thread.start()
            thread.join()
        elif how == "Timer":
            timer = threading.Timer(0.01, lambda: None)
            timer.start()
            timer.join()
        else:
            with concurrent.futures.ThreadPoolExecutor(2) as executor:
                list(executor.map(time.sleep, [0.01] * 4))

    def child_batch(_):
        start_a_thread("Thread")
        return np.array_equal(basis.evaluate(c, times), expected)

    def end_child(ending):
        if ending == "grandchild":
            start_a_thread("Thread")
            pid = os.fork()
            if pid == 0:
                end_child("Timer, sys.exit(5)")
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        # A child's own work at exit: an atexit handler and output still in stdout's buffer.
        atexit.register(lambda: print("atexit of", ending))
        print("buffered in", ending, end="; ")
        if ending == "grandchild":
            sys.exit(10 * status)
        if ending == "multiprocessing fork pool":
            with multiprocessing.get_context("fork").Pool(2) as pool:
                results = pool.map(child_batch, range(4))
            sys.exit(0 if all(results) else 3)
        how, _, how_to_end = ending.partition(", ")
        start_a_thread(how)
        if how_to_end.startswith("sys.exit"):
            sys.exit(int(how_to_end[9:-1]))
        if how_to_end == "uncaught exception":
            raise RuntimeError("uncaught in the child")
        # else falls off the end of the script

    warnings.simplefilter("ignore", DeprecationWarning)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        end_child(ending)
    else:
        deadline = time.monotonic() + {BOUND}
        while not (done := os.waitpid(pid, os.WNOHANG))[0]:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                sys.exit("the forked child did not end within {BOUND} s")
            time.sleep(0.01)
        assert np.array_equal(basis.evaluate(c, times), expected)
        # Every worker thread from before the fork is still there: the pool was not restarted.
        print("child's status", os.waitstatus_to_exitcode(done[1]),
              "pool threads kept", bool(pool_threads) and pool_threads <= threads())
    """
)


@pytest.mark.parametrize(("ending", "status"), [
    ("Thread, sys.exit(0)", 0),
    ("Timer, sys.exit(7)", 7),
    ("ThreadPoolExecutor, end of script", 0),
    ("Thread, uncaught exception", 1),
    ("multiprocessing fork pool", 0),
    ("grandchild", 50),
])
def test_child_forked_after_a_pool_batch_exits_with_its_own_status(ending, status):
    """The child's copy of the pool describes worker threads that do not exist in it: its exit must
    leave them alone, whatever threads the child started and however it ends."""
    env = dict(os.environ, GLIBC_TUNABLES="glibc.pthread.stack_cache_size=0")
    run = subprocess.run([sys.executable, "-c", EXIT_AFTER_FORK, ending], capture_output=True,
                         text=True, timeout=3 * BOUND, env=env)
    report = f"exit code {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr!r}"
    assert run.returncode == 0, report
    assert f"buffered in {ending}; atexit of {ending}\n" in run.stdout, report
    if ending == "grandchild":
        assert "buffered in Timer, sys.exit(5); atexit of Timer, sys.exit(5)\n" in run.stdout, report
    assert f"child's status {status} pool threads kept True" in run.stdout, report
    if ending == "Thread, uncaught exception":
        assert "RuntimeError: uncaught in the child" in run.stderr, report
