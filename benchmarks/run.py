"""velk against the floor of what Python can receive, as ratios measured in one process.

Each row times velk (A) and its floor or peer (B) interleaved, A B A B ..., and compares the
medians. Short calls are timed as a loop of many calls per round, divided by the count.

    python3 benchmarks/run.py            # the full table
    python3 benchmarks/run.py --quick    # smaller sizes, fewer rounds (a smoke run)
"""

import argparse
import array
import math
import statistics
import timeit

import numpy as np
from numpy.polynomial import legendre
from scipy.interpolate import PPoly

import velk


def timer(fn, *args):
    """A timeit.Timer of one call fn(*args), with no wrapper call of its own in the loop."""
    names = {f"a{k}": a for k, a in enumerate(args)}
    return timeit.Timer(f"fn({', '.join(names)})", globals={"fn": fn, **names})


def compare(a, b, rounds, number):
    """Median seconds per call of timers a and b, measured interleaved."""
    ta, tb = [], []
    for _ in range(rounds):
        ta.append(a.timeit(number) / number)
        tb.append(b.timeit(number) / number)
    return statistics.median(ta), statistics.median(tb)


def ppoly_of(coefficients, degree, n_t, T):
    """scipy's PPoly of the piecewise Legendre expansion (coefficient of P_j on interval i at
    index i + n_t*j), in the power basis of t - x_i on each interval."""
    h = T / n_t
    leg = coefficients.reshape(degree + 1, n_t)  # row j: P_j coefficients of every interval
    xi_power = np.zeros((degree + 1, degree + 1))  # column j: P_j in powers of xi
    for j in range(degree + 1):
        xi_power[: j + 1, j] = legendre.leg2poly(np.eye(degree + 1)[j])
    b = xi_power @ leg  # row k: coefficient of xi^k
    # xi = a*s - 1 with s = t - x_i, a = 2/h: (a s - 1)^k = sum_m C(k, m) a^m (-1)^(k-m) s^m
    sub = np.array([[math.comb(k, m) * (2 / h) ** m * (-1) ** (k - m) if m <= k else 0.0
                     for k in range(degree + 1)] for m in range(degree + 1)])
    return PPoly((sub @ b)[::-1], np.arange(n_t + 1) * h)


def three_lists(rows, cols, values):
    return rows.tolist(), cols.tolist(), values.tolist()


def triplet_floor(nnz, rng):
    """The floor of a sparse result: three lists of nnz entries built from numpy arrays."""
    ints = np.arange(256, 256 + nnz, dtype=np.int64)
    return timer(three_lists, ints, ints.copy(), rng.random(nnz))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer rounds")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per case (default 11)")
    opts = parser.parse_args()
    rounds = opts.rounds or (3 if opts.quick else 11)
    scale = 100 if opts.quick else 1  # divides the sizes and loop counts in quick mode
    rng = np.random.default_rng(2024)

    T, n_t, m = 1.0, 1000, 10**6 // scale
    times = rng.uniform(0.0, T, m)
    sorted_times = np.sort(times)
    floor_list = timer(np.ndarray.tolist, rng.random(m))

    def evaluator(degree):
        ev = velk.LegendreBasisEvaluator(degree, n_t, T)
        coefficients = rng.uniform(-1.0, 1.0, n_t * (degree + 1))
        ev.set_dofs(coefficients.tolist())
        return ev, coefficients

    ev3, c3 = evaluator(3)
    ev7, _ = evaluator(7)
    pp = ppoly_of(c3, 3, n_t, T)
    gap = np.max(np.abs(pp(times) - np.array(ev3.evaluate_many(times))))
    assert gap < 5e-12, f"PPoly and velk disagree by {gap}"  # ~1e-12: rounding of t near 1

    nt_basis = 10**4 // scale
    basis = velk.LegendreBasis(3, nt_basis, T)
    c_list = rng.uniform(-1.0, 1.0, 4 * nt_basis).tolist()
    t1 = 0.123456789
    single = 10**6 // scale
    many = 200 // min(scale, 20)
    n_sparse = 10**5 // scale

    # (case, velk timer or a function making it, floor timer or a function making it from the
    # velk result, loop count, goal)
    cases = [
        ("evaluate_many, 1e6 random t, p=3 | tolist", timer(ev3.evaluate_many, times),
         floor_list, 1, 1.25),
        ("evaluate_many, sorted t | tolist", timer(ev3.evaluate_many, sorted_times),
         floor_list, 1, 1.25),
        ("evaluate_many, p=7 | tolist", timer(ev7.evaluate_many, times), floor_list, 1, 1.25),
        ("evaluate_derivative_many | tolist", timer(ev3.evaluate_derivative_many, times),
         floor_list, 1, 1.25),
        ("evaluate_many | PPoly(t).tolist()", timer(ev3.evaluate_many, times),
         timer(lambda t: pp(t).tolist(), times), 1, 0.75),
        ("Evaluator.evaluate_at(t) | math.sqrt", timer(ev3.evaluate_at, t1),
         timer(math.sqrt, t1), single, 1.8),
        ("Evaluator.evaluate_derivative_at | sqrt", timer(ev3.evaluate_derivative_at, t1),
         timer(math.sqrt, t1), single, 1.8),
        ("Basis.evaluate_at(t, 4e4 list) | array", timer(basis.evaluate_at, t1, c_list),
         timer(array.array, "d", c_list), many, 1.2),
        ("evaluate_all_basis_functions | zeros", timer(basis.evaluate_all_basis_functions, t1),
         timer(lambda: np.zeros(4 * nt_basis).tolist()), many, 1.3),
        ("lagrange_to_legendre(3, 1e5) | 3 lists",
         lambda: velk.lagrange_to_legendre_basis_transformation(3, n_sparse),
         lambda result: triplet_floor(len(result[0]), rng), 1, 1.3),
        ("prolongation(1e5, 2e5, 3) | 3 lists",
         lambda: velk.lagrange_prolongation_matrix(n_sparse, 2 * n_sparse, 3),
         lambda result: triplet_floor(len(result[0]), rng), 1, 1.3),
    ]

    def fmt(seconds):
        for unit, factor in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
            if seconds >= factor:
                return f"{seconds / factor:8.2f} {unit}"
        return f"{seconds / 1e-9:8.1f} ns"

    header = f"{'case (velk | floor or peer)':42} {'velk':>11} {'floor':>11} {'ratio':>6}  goal    met"
    print(f"velk benchmarks: medians of {rounds} interleaved rounds"
          + (" (quick: sizes / 100)" if opts.quick else ""))
    print(header)
    print("-" * len(header))
    for name, velk_side, floor_side, number, goal in cases:
        if not isinstance(velk_side, timeit.Timer):  # a sparse function: may be unfinished
            try:
                result = velk_side()
            except NotImplementedError:
                print(f"{name:42} {'not available':>11}")
                continue
            velk_side, floor_side = timeit.Timer(velk_side), floor_side(result)
            del result
        a, b = compare(velk_side, floor_side, rounds, number)
        print(f"{name:42} {fmt(a):>11} {fmt(b):>11} {a / b:6.2f}  <= {goal:<4}  "
              f"{'yes' if a / b <= goal else 'NO'}")


if __name__ == "__main__":
    main()
