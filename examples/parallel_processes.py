"""One piecewise Legendre expansion evaluated at 10^7 times by a pool of worker processes.

The evaluator is pickled to each worker once (its coefficients travel as one bytes object); the
times and the results live in shared memory, and each worker evaluates its chunks of the times
straight into its chunks of the results with `evaluate_many_into`: nothing is copied on the way.
The results are checked, bit for bit, against the same evaluation in this process.

    python3 examples/parallel_processes.py [TIMES [WORKERS]]   # default 10^7 times, 2 workers
"""

import concurrent.futures
import multiprocessing
import sys
import time
from multiprocessing import shared_memory
from typing import Any

import numpy as np
import numpy.typing as npt

import velk

T, n_t, degree = 10.0, 1000, 5

# Set in each worker process by `attach`: the evaluator and the shared times and results.
worker: dict[str, Any] = {}


def interpolant_of_sine() -> velk.LegendreBasisEvaluator:
    """The expansion that interpolates sin(t) at the Lagrange points of the partition."""
    nodes = np.array(velk.get_lagrange_points(degree, n_t, T))
    rows, cols, values = velk.lagrange_to_legendre_basis_transformation(degree, n_t)
    # The sparse change of basis times the nodal values, without scipy.
    coefficients = np.bincount(rows, weights=np.array(values) * np.sin(nodes)[cols],
                               minlength=n_t * (degree + 1))
    evaluator = velk.LegendreBasisEvaluator(degree, n_t, T)
    evaluator.set_dofs(coefficients)
    return evaluator


def shared_array(memory: shared_memory.SharedMemory, count: int) -> npt.NDArray[np.float64]:
    return np.ndarray((count,), dtype=np.float64, buffer=memory.buf)


def attach(evaluator: velk.LegendreBasisEvaluator, names: tuple[str, str], count: int) -> None:
    """Runs once in each worker process, with the evaluator unpickled there."""
    memories = [shared_memory.SharedMemory(name=name) for name in names]
    worker.update(evaluator=evaluator, memories=memories,
                  times=shared_array(memories[0], count), results=shared_array(memories[1], count))


def evaluate_chunk(start: int, stop: int) -> int:
    """Runs in a worker: writes the values at times[start:stop] to results[start:stop]."""
    worker["evaluator"].evaluate_many_into(worker["times"][start:stop],
                                           worker["results"][start:stop])
    return stop - start


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10**7
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    chunks = 4 * workers
    evaluator = interpolant_of_sine()

    times_memory = shared_memory.SharedMemory(create=True, size=max(8 * count, 1))
    results_memory = shared_memory.SharedMemory(create=True, size=max(8 * count, 1))
    try:
        times = shared_array(times_memory, count)
        results = shared_array(results_memory, count)
        times[:] = np.random.default_rng(7).uniform(0.0, T, count)
        results[:] = np.nan

        bounds = np.linspace(0, count, chunks + 1).astype(int).tolist()
        names = (times_memory.name, results_memory.name)
        # spawn: each worker is a fresh interpreter, as on macOS and Windows, so the evaluator
        # reaches it by pickle alone.
        with concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("spawn"), initializer=attach,
            initargs=(evaluator, names, count),
        ) as pool:
            start = time.perf_counter()
            done = sum(pool.map(evaluate_chunk, bounds[:-1], bounds[1:]))
            pooled = time.perf_counter() - start

        start = time.perf_counter()
        expected = evaluator.evaluate_many_into(times, np.empty_like(times))
        alone = time.perf_counter() - start

        # Bit for bit: compare the 8 bytes of every double, not their values.
        identical = done == count and np.array_equal(results.view(np.int64),
                                                     expected.view(np.int64))
        error = float(np.max(np.abs(results - np.sin(times)), initial=0.0))
        del times, results  # the views, before the shared memory is closed
    finally:
        for memory in (times_memory, results_memory):
            memory.close()
            memory.unlink()

    print(f"{count} times in {chunks} chunks on {workers} spawned worker processes: "
          f"{pooled:.3f} s (with the start of the workers); in this process: {alone:.3f} s")
    print(f"max |u - sin| = {error:.2e}")
    if not identical:
        sys.exit("the worker processes' results differ from this process's")
    print("the workers' results equal this process's bit for bit")


if __name__ == "__main__":
    main()
