"""One piecewise Legendre expansion evaluated at 10^7 times on a dask.distributed cluster.

The route when one machine is no longer enough: a chunked dask array of times, made on the
workers, and `map_blocks` with a function that evaluates each block into a new array with
`evaluate_many_into`. The evaluator travels to the worker processes by pickle. Here the cluster is
a `LocalCluster` of worker processes on this machine; `Client("scheduler-address:8786")` runs the
same code on a real one. The results are checked, bit for bit, against the same evaluation in this
process.

    python3 examples/dask_evaluation.py [TIMES [WORKERS]]   # default 10^7 times, 2 workers
"""

from __future__ import annotations

import sys
import time

import dask.array as da
import numpy as np
import numpy.typing as npt
from dask.distributed import Client, LocalCluster

import velk

T, n_t, degree = 10.0, 1000, 5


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


def evaluate_block(block: npt.NDArray[np.float64],
                   ev: velk.LegendreBasisEvaluator) -> npt.NDArray[np.float64]:
    """Runs on a worker: the expansion at every time of one block."""
    out = np.empty_like(block)
    ev.evaluate_many_into(aligned(block), out)
    return out


def aligned(a: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """`a`, or an aligned copy of it. An array that arrives over the network can start at any byte
    (dask leaves it in the message it came in), but velk reads 8-byte floats only from 8-byte
    boundaries and refuses others with BufferError."""
    return np.require(a, requirements="A")


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10**7
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    ev = interpolant_of_sine()

    # Worker processes with one thread each: evaluate_many_into spreads a block over the cores
    # by itself (without the interpreter lock), so more threads per worker would only compete.
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster):
        times = da.random.default_rng(7).uniform(0.0, T, size=count, chunks=-(-count // 10))
        values = times.map_blocks(evaluate_block, ev, dtype=np.float64)
        start = time.perf_counter()
        t, u = da.compute(times, values)
        elapsed = time.perf_counter() - start

    t = aligned(t)
    expected = ev.evaluate_many_into(t, np.empty_like(t))
    # Bit for bit: compare the 8 bytes of every double, not their values.
    identical = u.shape == t.shape and np.array_equal(u.view(np.int64), expected.view(np.int64))
    error = float(np.max(np.abs(u - np.sin(t)), initial=0.0))
    print(f"{count} times in {times.numblocks[0]} blocks on {workers} dask worker processes: "
          f"{elapsed:.3f} s")
    print(f"max |u - sin| = {error:.2e}")
    if not identical:
        sys.exit("the cluster's results differ from this process's")
    print("the cluster's results equal this process's bit for bit")


if __name__ == "__main__":
    main()
