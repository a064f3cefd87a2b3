"""velk against the floor of what Python can receive, as ratios measured in one process.

Each row times velk (A) and its floor or peer (B) interleaved, A B A B ..., and compares the
medians. Short calls are timed as a loop of many calls per round, divided by the count. Below the
table, each row says what its two sides do.

    python3 benchmarks/run.py            # the full table
    python3 benchmarks/run.py --quick    # smaller sizes, fewer rounds (a smoke run)
    python3 benchmarks/run.py --only graded    # the rows whose name holds "graded"
"""

import argparse
import array
import contextlib
import math
import pickle
import statistics
import threading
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
    index i + n_t*j; a column per component for a field), in the power basis of t - x_i on each
    interval."""
    h = T / n_t
    # row j: P_j coefficients of every interval (and component, for coefficients of shape (n, m))
    leg = coefficients.reshape(degree + 1, n_t, *coefficients.shape[1:])
    xi_power = np.zeros((degree + 1, degree + 1))  # column j: P_j in powers of xi
    for j in range(degree + 1):
        xi_power[: j + 1, j] = legendre.leg2poly(np.eye(degree + 1)[j])
    b = np.tensordot(xi_power, leg, axes=1)  # row k: coefficient of xi^k
    # xi = a*s - 1 with s = t - x_i, a = 2/h: (a s - 1)^k = sum_m C(k, m) a^m (-1)^(k-m) s^m
    sub = np.array([[math.comb(k, m) * (2 / h) ** m * (-1) ** (k - m) if m <= k else 0.0
                     for k in range(degree + 1)] for m in range(degree + 1)])
    return PPoly(np.tensordot(sub, b, axes=1)[::-1], np.arange(n_t + 1) * h)


def loop_timer(fn, values):
    """A timeit.Timer of fn(x) for every x of `values`, one call after the other."""
    return timeit.Timer("for x in values: fn(x)", globals={"fn": fn, "values": values})


def calls_on_this_thread(into, times, out):
    """A function that evaluates `times` into `out` in calls of 2047 times, one below the size that
    goes to the worker pool: the same work on the calling thread alone."""
    step = velk_pool_threshold - 1
    pieces = [(times[k: k + step], out[k: k + step]) for k in range(0, len(times), step)]

    def run(pieces=pieces):
        for t, o in pieces:
            into(t, o)

    return run, pieces


class TwoThreads:
    """Two plain Python threads that wait for work; `run()` has each call its function once and
    returns when both are done. Started once, so that a timing holds no thread start."""

    def __init__(self, first, second):
        self.jobs = (first, second)
        self.start = threading.Barrier(3)
        self.done = threading.Barrier(3)
        self.stop = False
        for job in self.jobs:
            threading.Thread(target=self.serve, args=(job,), daemon=True).start()

    def serve(self, job):
        while True:
            self.start.wait()
            if self.stop:
                return
            job()
            self.done.wait()

    def run(self):
        self.start.wait()
        self.done.wait()

    def close(self):
        self.stop = True
        self.start.wait()


def three_lists(rows, cols, values):
    return rows.tolist(), cols.tolist(), values.tolist()


def triplet_floor(nnz, rng):
    """The floor of a sparse result: three lists of nnz entries built from numpy arrays."""
    ints = np.arange(256, 256 + nnz, dtype=np.int64)
    return timer(three_lists, ints, ints.copy(), rng.random(nnz))


def field_cases(rng, scale, T, ev3, c3, times, out):
    """Rows of LegendreBasis for fields: many components, the evaluation matrix, interval ends."""
    from scipy.interpolate import BSpline

    n_t, m, count = 1000, 1000 // min(scale, 10), 10**4 // scale
    basis = velk.LegendreBasis(3, n_t, T)
    field = rng.uniform(-1.0, 1.0, (4 * n_t, m))
    field_times = rng.uniform(0.0, T, count)
    field_out = np.empty((count, m))
    # PPoly of every component at once: c[k, i, :] is the power coefficient k of interval i.
    pp = ppoly_of(field, 3, n_t, T)
    E = basis.evaluation_matrix(field_times)
    gap = np.max(np.abs(pp(field_times) - basis.evaluate(field, field_times)))
    assert gap < 5e-12, f"PPoly and velk disagree by {gap} on the field"

    # One time over many components, C order, against numpy's P @ C[i::n_t] (a strided view of
    # the rows of interval i, and BLAS).
    few, wide = 10, 10**6 // scale
    wide_basis = velk.LegendreBasis(3, few, T)
    wide_field = rng.uniform(-1.0, 1.0, (4 * few, wide))
    t_one = 0.123456789
    i_one, xi = int(t_one * few), 2.0 * (t_one * few - int(t_one * few)) - 1.0
    P = legendre.legvander(np.array([xi]), 3)[0]
    wide_out = np.empty(wide)
    assert np.allclose(wide_basis.evaluate(wide_field, t_one), P @ wide_field[i_one::few])

    basis_3 = velk.LegendreBasis(3, n_t, T)
    knots = np.r_[[0.0] * 3, np.linspace(0.0, T, n_t + 1), [T] * 3]
    long_nt = 10**6 // scale
    long_basis = velk.LegendreBasis(3, long_nt, T)
    long_c = rng.uniform(-1.0, 1.0, 4 * long_nt)
    return [
        ("evaluate, m=1000, 1e4 t, into | PPoly(t)",
         timer(basis.evaluate, field, field_times, 0, field_out), timer(pp, field_times), 1, 0.2,
         "1000 components (coefficients (4000, 1000), C order) at 1e4 random times into an array, "
         "degree 3, n_t = 1000 | scipy's PPoly of the same field (c of shape (4, 1000, 1000))"),
        ("evaluate, m=1000, 1e4 t, into | E @ C",
         timer(basis.evaluate, field, field_times, 0, field_out), timer(E.__matmul__, field), 1, 1.0,
         "the same | scipy's sparse product of the evaluation matrix (built beforehand) with the "
         "coefficients"),
        ("evaluate, 1 t, m=1e6, into | P @ C[i::n_t]",
         timer(wide_basis.evaluate, wide_field, t_one, 0, wide_out),
         timer(lambda: P @ wide_field[i_one::few]), 1, 1.0,
         "one time over 1e6 components (C order), degree 3, n_t = 10 | numpy's product of the 4 "
         "Legendre values with the strided view of the interval's 4 rows"),
        ("evaluate, m=1, 1e6 t, into | evaluate_many_into",
         timer(basis_3.evaluate, c3, times, 0, out), timer(ev3.evaluate_many_into, times, out), 1,
         1.1, "one expansion at 1e6 random times into an array, degree 3, n_t = 1000 | the "
         "evaluator of the same expansion, into the same array"),
        ("evaluation_matrix, 1e6 t | BSpline.design_matrix",
         timer(basis_3.evaluation_matrix, times), timer(BSpline.design_matrix, times, knots, 3), 1,
         0.33, "the csr_array of 1e6 random times, degree 3, n_t = 1000 | scipy's csr_array of the "
         "cubic B-splines on 1000 intervals at the same times"),
        ("end_values, n_t=1e6 | numpy.copy", timer(long_basis.end_values, long_c),
         timer(np.copy, long_c), 1, 2.0,
         "the values at both ends of 1e6 intervals, degree 3, one expansion | numpy.copy of its "
         "4e6 coefficients"),
    ]


def partition_cases(rng, scale, T, times, sorted_times, out):
    """Rows of spaces on a graded mesh t_i = T (i/n_t)^2: evaluate_many_into at 1e6 times, degree
    3, against the uniform evaluator of the same n_t and against scipy's PPoly on the same
    breakpoints."""
    rows = []
    for n_t, label in ((1000, "1e3"), (10**6 // scale, "1e6")):
        ends = T * (np.arange(n_t + 1) / n_t) ** 2
        coefficients = rng.uniform(-1.0, 1.0, 4 * n_t)
        graded = velk.LegendreBasisEvaluator.from_breakpoints(3, ends)
        graded.set_dofs(coefficients)
        uniform = velk.LegendreBasisEvaluator(3, n_t, T)
        uniform.set_dofs(coefficients)
        pp = PPoly(rng.uniform(-1.0, 1.0, (4, n_t)), ends)
        rows += [
            (f"graded n_t={label}, into | uniform", timer(graded.evaluate_many_into, times, out),
             timer(uniform.evaluate_many_into, times, out), 1, 1.3,
             f"values at 1e6 random times into an array, degree 3, on the graded mesh of n_t = "
             f"{label} intervals | the uniform evaluator of as many intervals"),
            (f"graded n_t={label}, into | PPoly(t)", timer(graded.evaluate_many_into, times, out),
             timer(pp, times), 1, 0.05,
             "the same | scipy's PPoly of degree 3 on the same breakpoints, an array of values"),
            (f"graded n_t={label}, sorted t | PPoly", timer(graded.evaluate_many_into, sorted_times,
                                                             out),
             timer(pp, sorted_times), 1, 0.2, "the same at the same times sorted | PPoly at them"),
        ]
    return rows


def time_operator_cases(rng, scale):
    """Rows for the time-Galerkin methods of LegendreBasis, in the table's form."""
    import scipy.sparse

    p, T = 3, 1.0
    n_t = 10**6 // scale
    basis = velk.LegendreBasis(p, n_t, T)
    order = p + 1

    def kron_upwind():
        # The dG(p) operator as a user assembles it today, interval-major: the block within each
        # interval on the diagonal, the coupling to the previous interval below it.
        a = np.array([[1.0 if b >= a else (-1.0) ** (a + b) for b in range(order)]
                      for a in range(order)])
        coupling = -np.outer([(-1.0) ** a for a in range(order)], np.ones(order))
        shift = scipy.sparse.eye_array(n_t, k=-1)
        return (scipy.sparse.kron(scipy.sparse.eye_array(n_t), a)
                + scipy.sparse.kron(shift, coupling)).tocsr()

    def array_copies(matrices):
        arrays = [a for m in matrices for a in (m.data, m.indices, m.indptr)]
        return timeit.Timer(lambda: [a.copy() for a in arrays])

    samples = rng.uniform(-1.0, 1.0, n_t * order)
    x, w = legendre.leggauss(order)
    table = (2 * np.arange(order)[:, None] + 1) / 2 * legendre.legvander(x, p).T * w
    assert np.allclose(basis.project(samples),
                       np.einsum("jk,ik->ji", table, samples.reshape(n_t, order)).ravel())

    nt_quadrature = 10**4 // scale
    quadrature_basis = velk.LegendreBasis(p, nt_quadrature, T)

    def numpy_quadrature(points=100, n=nt_quadrature):
        h = T / n
        x, w = legendre.leggauss(points)
        nodes = (np.arange(n)[:, None] * h + (x + 1) / 2 * h).ravel()
        return nodes, np.tile(w * (h / 2), n)

    nt_lagrange = 10**5 // scale
    lagrange_basis = velk.LegendreBasis(p, nt_lagrange, T)

    def lists_route():
        rows, cols, values = velk.lagrange_to_legendre_basis_transformation(p, nt_lagrange)
        return scipy.sparse.csr_array((values, (rows, cols)),
                                      shape=(order * nt_lagrange, nt_lagrange * p + 1))

    # Uneven steps against equal ones of the same sizes: a mesh graded towards 0.
    graded_basis = velk.LegendreBasis.from_breakpoints(p, T * (np.arange(n_t + 1) / n_t) ** 2)

    def dg_matrices(space):
        return lambda: (space.upwind_matrix(), space.mass_matrix())

    nt_transfer = 10**5 // scale
    graded_coarse = velk.LegendreBasis.from_breakpoints(
        p, T * (np.arange(nt_transfer + 1) / nt_transfer) ** 2)
    graded_fine = graded_coarse.refine()
    even_coarse = velk.LegendreBasis(p, nt_transfer, T)
    even_fine = velk.LegendreBasis(p, 2 * nt_transfer, T)

    return [
        ("upwind + mass, graded n_t=1e6 | uniform", timeit.Timer(dg_matrices(graded_basis)),
         timeit.Timer(dg_matrices(basis)), 1, 1.2,
         "upwind_matrix() and mass_matrix() of degree 3 on 1e6 intervals graded towards 0 "
         "(t_i = T (i/n_t)^2) | the same on 1e6 equal intervals"),
        ("transfer, graded 1e5 to refine() | uniform",
         timer(graded_coarse.transfer_matrix, graded_fine),
         timer(even_coarse.transfer_matrix, even_fine), 1, 2.0,
         "transfer_matrix from degree 3 on 1e5 graded intervals to its refine() (each cut at its "
         "midpoint) | the nested transfer from 1e5 to 2e5 equal intervals"),
        ("upwind_matrix(), n_t=1e6, p=3 | kron", lambda: basis.upwind_matrix(),
         lambda result: timeit.Timer(kron_upwind), 1, 0.25,
         "the dG(3) upwind matrix on 1e6 intervals as a scipy.sparse.csr_array (32e6 entries) | "
         "scipy.sparse.kron(eye(n_t), A) + kron(shift, B), converted to CSR"),
        ("mass + derivative, n_t=1e6 | 6 copies",
         lambda: (basis.mass_matrix(), basis.derivative_matrix()), array_copies, 1, 2.0,
         "mass_matrix() and derivative_matrix(), degree 3, n_t = 1e6 | numpy copies of the "
         "data, indices and indptr arrays of both (the floor of writing them)"),
        ("project(4e6 samples), p=3 | einsum", timer(basis.project, samples),
         timer(np.einsum, "jk,ik->ji", table, samples.reshape(n_t, order)), 1, 0.5,
         "the L2 projection from samples at the Gauss points, degree 3, n_t = 1e6, one "
         "component | numpy.einsum of the reshaped samples with the precomputed 4 x 4 table"),
        ("quadrature(100), n_t=1e4 | leggauss", timer(quadrature_basis.quadrature, 100),
         timeit.Timer(numpy_quadrature), 1, 1.0,
         "nodes and weights of the 100-point Gauss rule on each of 1e4 intervals | "
         "numpy.polynomial.legendre.leggauss(100) mapped onto the intervals with numpy"),
        ("lagrange_matrix(), p=3, n_t=1e5 | lists", lambda: lagrange_basis.lagrange_matrix(),
         lambda result: timeit.Timer(lists_route), 1, 0.2,
         "the change of basis from the Lagrange space as a csr_array | "
         "lagrange_to_legendre_basis_transformation's three lists turned into a csr_array"),
    ]


def after_solve_cases(rng, scale):
    """Rows of LegendreBasis after the solve: integral, antiderivative and reconstruction of one
    expansion of degree 3 on 1e6 intervals, against numpy passes over its coefficients."""
    n_t = 10**6 // scale
    basis = velk.LegendreBasis(3, n_t, 1.0)
    c = rng.uniform(-1.0, 1.0, 4 * n_t)
    assert abs(basis.integrate(c) - c[:n_t].sum() / n_t) < 1e-9
    size = 5 * n_t  # of the antiderivative and the reconstruction
    return [
        ("integrate, n_t=1e6, p=3 | numpy.sum", timer(basis.integrate, c), timer(np.sum, c), 1, 2.0,
         "the integral over [0, T] of one expansion, degree 3, n_t = 1e6 (a compensated sum) | "
         "numpy.sum of its 4e6 coefficients"),
        ("antiderivative, n_t=1e6 | numpy.copy", timer(basis.antiderivative, c), timer(np.copy, c), 1,
         2.0, "the continuous antiderivative, 5e6 coefficients of degree 4 | numpy.copy of the "
         "4e6 coefficients"),
        ("radau_reconstruction, n_t=1e6 | copy", timer(basis.radau_reconstruction, c, 0.0),
         timer(np.copy, c), 1, 3.0,
         "the Radau reconstruction, 5e6 coefficients of degree 4 | numpy.copy of the 4e6 "
         "coefficients"),
        ("antiderivative | numpy.ones of its size", timer(basis.antiderivative, c),
         timer(np.ones, size), 1, None,
         "the same antiderivative | numpy.ones of 5e6 doubles: a result of that size (40 MB) is "
         "mapped afresh on every call, and its pages are zeroed by the system when first written, "
         "which a copy of 32 MB into the heap's reused block does not pay"),
    ]


def one_blas_thread():
    """scipy's SuperLU under one BLAS thread (its complex solves run 100x slower on many)."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # the floors then run with the BLAS threads the machine gives
        return contextlib.nullcontext()
    return threadpool_limits(limits=1, user_api="blas")


def time_stepping_cases(scale):
    """dg_solve on the 2-D heat equation against the splu floor and hand-written block stepping,
    and on the 1-D heat equation against solve_ivp's Radau at the same error."""
    import scipy.sparse
    import scipy.sparse.linalg as spla
    from scipy.integrate import solve_ivp

    side = 200 if scale == 1 else 20
    n_t, T = (100 if scale == 1 else 10), 0.1
    dx = 1.0 / (side + 1)
    second = scipy.sparse.diags_array([-1.0, 2.0, -1.0], offsets=[-1, 0, 1],
                                      shape=(side, side)) / dx**2
    eye = scipy.sparse.identity(side, format="csr")
    A = scipy.sparse.csc_array(scipy.sparse.kron(eye, second) + scipy.sparse.kron(second, eye))
    m = side * side
    M = scipy.sparse.identity(m, format="csc")
    x = np.arange(1, side + 1) * dx
    u0 = np.outer(np.sin(np.pi * x), np.sin(np.pi * x)).ravel()
    cases = []
    for q in (1, 2, 3):
        basis = velk.LegendreBasis(q, n_t, T)
        h = T / n_t
        # The shifts: eigenvalues of the interval's time matrix over h, one of each pair.
        W = basis.upwind_matrix().toarray()[::n_t, ::n_t]
        D = basis.mass_matrix().diagonal()[::n_t]
        sigmas = [s for s in np.linalg.eigvals(W / D[:, None]) / h if s.imag >= 0]
        shifted = [scipy.sparse.csc_array(complex(s) * M + A) for s in sigmas]
        block = scipy.sparse.csc_array(scipy.sparse.kron(W, M) + scipy.sparse.kron(np.diag(D), A))
        e = np.array([(-1.0) ** j for j in range(q + 1)])

        def floor(shifted=shifted, ordering="COLAMD"):
            with one_blas_thread():
                factors = [spla.splu(S, permc_spec=ordering) for S in shifted]
                b = u0.astype(complex)
                for _ in range(n_t):
                    for lu in factors:
                        lu.solve(b)

        def block_stepping(block=block, e=e, q=q):
            with one_blas_thread():
                lu = spla.splu(block)
                u = u0
                for _ in range(n_t):
                    X = lu.solve(np.kron(e, u)).reshape(q + 1, m)
                    u = X.sum(axis=0)
                return u

        def solve(basis=basis):
            return basis.dg_solve(M, A, u0)

        _, right = basis.end_values(solve())
        assert np.allclose(right[-1], block_stepping(), rtol=1e-9, atol=1e-12 * np.abs(u0).max())
        size = f"{side}^2"
        cases += [
            (f"dg_solve, q={q}, {size} | splu floor", timeit.Timer(solve), timeit.Timer(floor), 1,
             1.3, f"dG({q}) of the 2-D heat equation (5-point Laplacian, {size} unknowns, M = I, "
             f"T = 0.1, n_t = {n_t}) | scipy splu (one BLAS thread) of the {len(shifted)} complex "
             f"shifted matrices and {n_t}*{len(shifted)} complex back-substitutions with them"),
            (f"dg_solve, q={q}, {size} | block stepping", timeit.Timer(solve),
             timeit.Timer(block_stepping), 1, 0.6,
             f"the same | hand-written stepping: splu (one BLAS thread) of the {q + 1}m block "
             "system of one interval, back-substituted each step"),
        ]
        if q == 1:
            cases.append((
                f"dg_solve, q=1, {size} | splu, AMD ordering", timeit.Timer(solve),
                timeit.Timer(lambda: floor(ordering="MMD_AT_PLUS_A")), 1, None,
                "the same | the floor with splu's minimum degree ordering on S^T + S, the kind "
                "velk's own LU uses (splu's default, COLAMD, gives this matrix 1.8 times the "
                "fill and twice the back-substitution time)"))

    # 1-D heat equation, n_x = 1e3, from a step (all modes excited, so that Radau resolves the
    # stiff transient): dG(2) at the error of Radau(rtol=1e-8, atol=1e-12) at T.
    n_x = 1000 if scale == 1 else 100
    dx = 1.0 / (n_x + 1)
    A1 = scipy.sparse.csc_array(scipy.sparse.diags_array([-1.0, 2.0, -1.0], offsets=[-1, 0, 1],
                                                         shape=(n_x, n_x)) / dx**2)
    x1 = np.arange(1, n_x + 1) * dx
    v0 = ((x1 > 0.25) & (x1 < 0.75)).astype(np.float64)
    T1 = 0.1
    # The semi-discrete solution at T to rounding.
    exact = spla.expm_multiply(-A1 * T1, v0)

    def radau():
        with one_blas_thread():
            return solve_ivp(lambda t, u: -(A1 @ u), (0.0, T1), v0, method="Radau", rtol=1e-8,
                             atol=1e-12, jac=-A1).y[:, -1]

    # atol=1e-12 takes Radau to the rounding floor of this problem (about 6e-12 against
    # expm_multiply), where dG(2)'s own rounding lies between 4e-12 and 1.3e-11 whatever the
    # number of intervals: "the same error" is Radau's within a factor of 2.
    target = 2.0 * np.abs(radau() - exact).max()
    M1 = scipy.sparse.identity(n_x, format="csc")
    steps = 1
    while steps < 4096:
        space = velk.LegendreBasis(2, steps, T1)
        if np.abs(space.evaluate(space.dg_solve(M1, A1, v0), T1) - exact).max() <= target:
            break
        steps *= 2
    space = velk.LegendreBasis(2, steps, T1)
    cases.append((
        f"dg_solve q=2, 1-D {n_x} | Radau same error", timer(space.dg_solve, M1, A1, v0),
        timeit.Timer(radau), 1, 0.2,
        f"dG(2) of the 1-D heat equation ({n_x} unknowns, T = 0.1, a step as initial value) on "
        f"the fewest intervals, a power of 2 ({steps}), whose error at T is within twice that of "
        "solve_ivp(method='Radau', rtol=1e-8, atol=1e-12, exact Jacobian), both against "
        "expm_multiply (the two are at the rounding floor there) | that solve_ivp call"))
    return cases


velk_pool_threshold = 2048  # batches from this size on go to the worker pool
POOL_VS_ONE_THREAD = "into, 1e6 t on the pool | 2047 at a time"
POOL_VS_TWO_THREADS = "into, 1e6 t on the pool | 2 plain threads"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer rounds")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per case (default 11)")
    parser.add_argument("--only", action="append", default=None, metavar="TEXT",
                        help="only the rows whose name contains TEXT (may be given again)")
    opts = parser.parse_args()
    rounds = opts.rounds or (3 if opts.quick else 11)
    scale = 100 if opts.quick else 1  # divides the sizes and loop counts in quick mode
    rng = np.random.default_rng(2024)

    T, n_t, m = 1.0, 1000, 10**6 // scale
    times = rng.uniform(0.0, T, m)
    sorted_times = np.sort(times)
    floor_list = timer(np.ndarray.tolist, rng.random(m))

    def evaluator(degree, intervals=n_t):
        ev = velk.LegendreBasisEvaluator(degree, intervals, T)
        coefficients = rng.uniform(-1.0, 1.0, intervals * (degree + 1))
        ev.set_dofs(coefficients)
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

    # Evaluation into arrays.
    out, out_floor = np.empty_like(times), np.empty_like(times)
    assert ev3.evaluate_many_into(times, out).tolist() == ev3.evaluate_many(times)
    at_threshold = [(times[:n].copy(), np.empty(n)) for n in (velk_pool_threshold, velk_pool_threshold - 1)]
    small_calls = 4000 // min(scale, 20)
    one_thread, pieces = calls_on_this_thread(ev3.evaluate_many_into, times, out_floor)
    split = len(pieces) // 2 * (velk_pool_threshold - 1)  # the pieces of the first half
    two_threads = TwoThreads(
        calls_on_this_thread(ev3.evaluate_many_into, times[:split], out_floor[:split])[0],
        calls_on_this_thread(ev3.evaluate_many_into, times[split:], out_floor[split:])[0])
    # Coefficients from arrays and pickling: 4e5 coefficients (degree 3, n_t = 1e5).
    nt_large = 10**5 // scale
    coefficients_large = rng.uniform(-1.0, 1.0, 4 * nt_large)
    ev_large = velk.LegendreBasisEvaluator(3, nt_large, T)
    ev_large.set_dofs(coefficients_large)
    # Long time axes: the cost of a time should not grow with the number of intervals.
    nt_long, nt_longer = 10**6 // scale, 4 * 10**6 // scale
    ev7_long, c7_long = evaluator(7, nt_long)
    ev3_longer, c3_longer = evaluator(3, nt_longer)
    random_times = rng.uniform(0.0, T, 10**5 // scale).tolist()
    # What memory alone costs on long axes: one double read per time, at the row of its interval
    # in an array as large as the coefficients (rows of degree + 1 doubles).
    rows_longer = np.minimum(times * nt_longer, nt_longer - 1).astype(np.int64) * 4
    long_values = memoryview(c7_long)
    rows_long = [min(int(t * nt_long), nt_long - 1) * 8 for t in random_times]

    def round_trip(obj):
        return pickle.loads(pickle.dumps(obj))

    # (case, velk timer or a function making it, floor timer or a function making it from the
    # velk result, loop count, goal, what the two sides do)
    cases = [
        ("evaluate_many, 1e6 random t, p=3 | tolist", timer(ev3.evaluate_many, times),
         floor_list, 1, 1.25,
         "a list of the values at 1e6 random times in [0, T], degree 3, n_t = 1000 | the list "
         "of 1e6 floats from a float64 array"),
        ("evaluate_many, sorted t | tolist", timer(ev3.evaluate_many, sorted_times),
         floor_list, 1, 1.25, "the same at the same times sorted | the same list"),
        ("evaluate_many, p=7 | tolist", timer(ev7.evaluate_many, times), floor_list, 1, 1.25,
         "the same at degree 7 | the same list"),
        ("evaluate_derivative_many | tolist", timer(ev3.evaluate_derivative_many, times),
         floor_list, 1, 1.25, "the derivatives, degree 3 | the same list"),
        ("evaluate_many | PPoly(t).tolist()", timer(ev3.evaluate_many, times),
         timer(lambda t: pp(t).tolist(), times), 1, 0.75,
         "values as a list, degree 3 | scipy's PPoly of the same expansion at the same times, "
         "as a list"),
        ("evaluate_many_into, p=3 | PPoly(t)", timer(ev3.evaluate_many_into, times, out),
         timer(pp, times), 1, 0.05,
         "values at 1e6 random times written into a float64 array, degree 3, n_t = 1000 | "
         "scipy's PPoly of the same expansion, an array of values"),
        ("evaluate_many_into, p=3 | sin(t, out=o)", timer(ev3.evaluate_many_into, times, out),
         timer(np.sin, times, out_floor), 1, 0.4,
         "the same | numpy.sin of the same times into an array"),
        ("evaluate_many_into, p=7 | sin(t, out=o)", timer(ev7.evaluate_many_into, times, out),
         timer(np.sin, times, out_floor), 1, 1.0, "the same at degree 7 | the same sin"),
        ("evaluate_derivative_many_into | sin", timer(ev3.evaluate_derivative_many_into, times, out),
         timer(np.sin, times, out_floor), 1, 0.5,
         "the derivatives into an array, degree 3 | the same sin"),
        ("into, 2048 t (pool) | 2047 (this thread)", timer(ev3.evaluate_many_into, *at_threshold[0]),
         timer(ev3.evaluate_many_into, *at_threshold[1]), small_calls, 1.2,
         "one call with 2048 times, the smallest batch that goes to the worker pool | one with "
         "2047, evaluated on the calling thread"),
        (POOL_VS_ONE_THREAD, timer(ev3.evaluate_many_into, times, out),
         timeit.Timer(one_thread), 1, None,
         "one call with 1e6 times, split over the worker pool | the same batch in calls of 2047 "
         "times, all on this thread: the ratio is 1 / the pool's speed-up"),
        (POOL_VS_TWO_THREADS, timer(ev3.evaluate_many_into, times, out),
         timeit.Timer(two_threads.run), 1, 1.05,
         "the same call | two waiting Python threads each making the calls of 2047 times for "
         "half of the batch: the ratio is the two threads' gain over the pool's, which should "
         "reach 0.95 of it (ratio <= 1.05)"),
        ("set_dofs(4e5 float64 array) | copy()", timer(ev_large.set_dofs, coefficients_large),
         timer(np.ndarray.copy, coefficients_large), many, 3.0,
         "set_dofs from a float64 array of 4e5 coefficients (degree 3, n_t = 1e5) | "
         "numpy.ndarray.copy of the same array"),
        ("pickle round trip, 4e5 coefs | of the array", timer(round_trip, ev_large),
         timer(round_trip, coefficients_large), many, 2.0,
         "pickle.loads(pickle.dumps(evaluator)) with 4e5 coefficients | the same for the "
         "float64 array of them"),
        ("into, p=7, n_t=1e6 | n_t=1000", timer(ev7_long.evaluate_many_into, times, out),
         timer(ev7.evaluate_many_into, times, out), 1, 3.0,
         "values at 1e6 random times into an array, degree 7, n_t = 1e6 (64 MB of coefficients) "
         "| the same with n_t = 1000"),
        ("into, p=3, n_t=4e6 | n_t=1000", timer(ev3_longer.evaluate_many_into, times, out),
         timer(ev3.evaluate_many_into, times, out), 1, 3.0,
         "the same at degree 3, n_t = 4e6 (128 MB) | n_t = 1000"),
        ("into, p=3, n_t=4e6 | numpy.take of rows", timer(ev3_longer.evaluate_many_into, times, out),
         timer(np.take, c3_longer, rows_longer, None, out_floor, "clip"), 1, None,
         "the same call | numpy.take of one double per time, at the row of its interval in a "
         "128 MB array, into an array: the cost of reading the data alone, on one thread"),
        ("evaluate_many, p=7, n_t=1e6 | tolist", timer(ev7_long.evaluate_many, times),
         floor_list, 1, 1.3, "a list of the values at 1e6 random times, degree 7, n_t = 1e6 | "
         "the list of 1e6 floats from a float64 array"),
        ("Evaluator.evaluate_at(t) | math.sqrt", timer(ev3.evaluate_at, t1),
         timer(math.sqrt, t1), single, 1.8,
         "one time, degree 3, n_t = 1000, the same t on every call | math.sqrt of it"),
        ("Evaluator.evaluate_derivative_at | sqrt", timer(ev3.evaluate_derivative_at, t1),
         timer(math.sqrt, t1), single, 1.8, "the same for the derivative | math.sqrt"),
        ("evaluate_at, p=7, n_t=1e6, random | sqrt", loop_timer(ev7_long.evaluate_at, random_times),
         loop_timer(math.sqrt, random_times), 1, 5.0,
         "one time per call, degree 7, n_t = 1e6, over 1e5 random times | math.sqrt over the "
         "same times (both per call, with the loop)"),
        ("evaluate_at, p=7, n_t=1e6 | memory read", loop_timer(ev7_long.evaluate_at, random_times),
         loop_timer(long_values.__getitem__, rows_long), 1, None,
         "the same | memoryview indexing of a 64 MB float64 array at the row of the same times: "
         "a call that only reads one double from memory (both per call, with the loop)"),
        ("Basis.evaluate_at(t, 4e4 list) | array", timer(basis.evaluate_at, t1, c_list),
         timer(array.array, "d", c_list), many, 1.2,
         "one time with 4e4 coefficients passed as a list | array.array('d') of that list"),
        ("evaluate_all_basis_functions | zeros", timer(basis.evaluate_all_basis_functions, t1),
         timer(lambda: np.zeros(4 * nt_basis).tolist()), many, 1.3,
         "the 4e4 basis values at one time, as a list | a list of 4e4 zeros from numpy"),
        ("lagrange_to_legendre(3, 1e5) | 3 lists",
         lambda: velk.lagrange_to_legendre_basis_transformation(3, n_sparse),
         lambda result: triplet_floor(len(result[0]), rng), 1, 1.3,
         "the sparse change of basis, degree 3, n_t = 1e5 | three lists of as many entries "
         "from numpy arrays"),
        ("prolongation(1e5, 2e5, 3) | 3 lists",
         lambda: velk.lagrange_prolongation_matrix(n_sparse, 2 * n_sparse, 3),
         lambda result: triplet_floor(len(result[0]), rng), 1, 1.3,
         "the sparse prolongation from 1e5 to 2e5 intervals, degree 3 | the same three lists"),
    ]
    cases += field_cases(rng, scale, T, ev3, c3, times, out)
    cases += partition_cases(rng, scale, T, times, sorted_times, out)
    cases += time_operator_cases(rng, scale)
    cases += after_solve_cases(rng, scale)
    cases += time_stepping_cases(scale)
    if opts.only:
        cases = [case for case in cases if any(text in case[0] for text in opts.only)]
    per_call = {"evaluate_at, p=7, n_t=1e6, random | sqrt": len(random_times),
                "evaluate_at, p=7, n_t=1e6 | memory read": len(random_times)}

    def fmt(seconds):
        for unit, factor in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
            if seconds >= factor:
                return f"{seconds / factor:8.2f} {unit}"
        return f"{seconds / 1e-9:8.1f} ns"

    width = max(len(case[0]) for case in cases)
    header = f"{'case (velk | floor or peer)':{width}} {'velk':>11} {'floor':>11} {'ratio':>6}  goal    met"
    print(f"velk benchmarks: medians of {rounds} interleaved rounds"
          + (" (quick: sizes / 100)" if opts.quick else ""))
    print(header)
    print("-" * len(header))
    ratios = {}
    for name, velk_side, floor_side, number, goal, _ in cases:
        if not isinstance(velk_side, timeit.Timer):  # a sparse function: may be unfinished
            try:
                result = velk_side()
            except NotImplementedError:
                print(f"{name:{width}} {'not available':>11}")
                continue
            velk_side, floor_side = timeit.Timer(velk_side), floor_side(result)
            del result
        a, b = compare(velk_side, floor_side, rounds, number)
        a, b = a / per_call.get(name, 1), b / per_call.get(name, 1)
        ratios[name] = a / b
        verdict = "  (no goal)" if goal is None else f"  <= {goal:<4}  {'yes' if a / b <= goal else 'NO'}"
        print(f"{name:{width}} {fmt(a):>11} {fmt(b):>11} {a / b:6.2f}{verdict}")
    two_threads.close()

    if POOL_VS_ONE_THREAD in ratios and POOL_VS_TWO_THREADS in ratios:
        alone, beside = ratios[POOL_VS_ONE_THREAD], ratios[POOL_VS_TWO_THREADS]
        print(f"\nThe pool on 1e6 times into an array: {1 / alone:.2f}x one thread; two plain "
              f"threads gain {beside / alone:.2f}x; the pool reaches {1 / beside:.2f} of that "
              "(goal: 0.95).")
    print("\nWhat each row times (velk | floor or peer); times are random in [0, T], T = 1, unless "
          "said otherwise:")
    for name, *_, description in cases:
        print(f"  {name}:\n      {description}")


if __name__ == "__main__":
    main()
