"""Time operators, transfer, windows and refinement on uneven partitions: graded, random and
geometric steps and windows that do not start at 0, checked against numpy's Gauss quadrature per
interval and exact rational arithmetic (fractions) on the same float breakpoints."""

import itertools
import math
from fractions import Fraction

import numpy as np
import pytest
from numpy.polynomial import legendre

import velk

scipy_sparse = pytest.importorskip("scipy.sparse")
scipy_sparse_linalg = pytest.importorskip("scipy.sparse.linalg")

EPS = 2.0**-52
B = velk.LegendreBasis


def graded(n_t, T=1.0):
    return T * (np.arange(n_t + 1) / n_t) ** 2


def geometric(n_t, T=2.0, ratio=0.5):
    """Steps halving towards 0: 0, T ratio^(n_t - 1), ..., T ratio, T."""
    return np.concatenate([[0.0], T * ratio ** np.arange(n_t - 1, -1, -1.0)])


def random_ends(n_t, start=0.3, stop=1.7, seed=0):
    inner = np.sort(np.random.default_rng(seed).uniform(start, stop, n_t - 1))
    return np.concatenate([[start], inner, [stop]])


PARTITIONS = {
    "graded": graded(6),
    "geometric": geometric(5),
    "random window": random_ends(7),
    "two ends": np.array([-0.5, 0.25]),
    # 0.027... + (23.73... - 0.027...) is not 23.73...: a node at an interval's right end must be
    # the breakpoint itself, not left + length.
    "far from 0": np.array([0.027974984083842358, 23.730898096425367, 24.5, 30.0]),
}


def index(n_t, i, j):
    return i + n_t * j


# Gauss quadrature of the basis functions, interval by interval


def reference_matrix(kind, p, ends, periodic=False):
    """The dense time matrix by numpy's Gauss-Legendre rule on each interval of its own length."""
    n_t = len(ends) - 1
    n = n_t * (p + 1)
    x, w = legendre.leggauss(p + 2)
    v = legendre.legvander(x, p)
    d = np.stack([legendre.legval(x, legendre.legder(np.eye(p + 1)[j])) for j in range(p + 1)], 1)
    left = legendre.legvander(np.array([-1.0]), p)[0]
    right = legendre.legvander(np.array([1.0]), p)[0]
    dense = np.zeros((n, n))
    degrees = np.arange(p + 1)
    for i in range(n_t):
        h = ends[i + 1] - ends[i]
        block = {
            "mass": h / 2 * (v.T * w) @ v,
            "derivative": (v.T * w) @ d,
            "stiffness": 2 / h * (d.T * w) @ d,
            "upwind": (v.T * w) @ d + np.outer(left, left),
        }[kind]
        rows = index(n_t, i, degrees)
        dense[np.ix_(rows, rows)] += block
        if kind == "upwind" and (i > 0 or periodic):
            previous = index(n_t, (i - 1) % n_t, degrees)
            dense[np.ix_(rows, previous)] -= np.outer(left, right)
    return dense


def matrix_of(basis, kind, periodic=False):
    if kind == "upwind":
        return basis.upwind_matrix(periodic=periodic)
    return getattr(basis, kind + "_matrix")()


@pytest.mark.parametrize("name", list(PARTITIONS))
@pytest.mark.parametrize(
    ("kind", "periodic"),
    [("mass", False), ("derivative", False), ("stiffness", False), ("upwind", False),
     ("upwind", True)],
)
def test_time_matrices_match_gauss_quadrature_on_each_interval(name, kind, periodic):
    ends = PARTITIONS[name]
    n_t = len(ends) - 1
    for p in (0, 1, 2, 5):
        basis = B.from_breakpoints(p, ends)
        matrix = matrix_of(basis, kind, periodic)
        assert type(matrix) is scipy_sparse.csr_array and matrix.has_canonical_format
        reference = reference_matrix(kind, p, ends, periodic)
        # Row by row at the scale of the row (the stiffness rows of short steps are large), above
        # the quadrature's own noise in rows that vanish.
        scale = np.abs(reference).max(axis=1, keepdims=True) + 0.1 * np.abs(reference).max() + 1e-300
        error = np.abs(matrix.toarray() - reference) / scale
        assert error.max() < 1e-13, f"{name} p={p}: {error.max():.3g} of the row's scale"
        # The same entries as on equal steps: lengths scale values, never the pattern.
        uniform = matrix_of(B(p, n_t, 1.0), kind, periodic)
        assert np.array_equal(matrix.indptr, uniform.indptr), f"{name} p={p}"
        assert np.array_equal(matrix.indices, uniform.indices), f"{name} p={p}"


def test_mass_and_stiffness_take_each_length_in_closed_form():
    ends = np.array([0.0, 0.1, 0.35, 1.0])
    basis = B.from_breakpoints(3, ends)
    h = np.diff(ends)
    assert basis.mass_matrix().diagonal().tolist() == [
        h[i] / (2 * j + 1) for j in range(4) for i in range(3)
    ]
    stiffness = basis.stiffness_matrix().toarray()
    for i in range(3):
        assert stiffness[index(3, i, 2), index(3, i, 2)] == 2 * (2 * 3) / h[i]


@pytest.mark.parametrize("name", list(PARTITIONS))
@pytest.mark.parametrize(("kind", "lost"), [("gauss", 1), ("lobatto", 3), ("radau", 2)])
def test_quadrature_on_uneven_steps_is_exact_to_its_degree(name, kind, lost):
    ends = PARTITIONS[name]
    n_t, points = len(ends) - 1, 4
    nodes, weights = B.from_breakpoints(1, ends).quadrature(points, kind)
    per_interval = nodes.reshape(n_t, points)
    assert np.all(per_interval >= ends[:-1, None]) and np.all(per_interval <= ends[1:, None])
    if kind == "lobatto":
        assert np.array_equal(per_interval[:, 0], ends[:-1])
    if kind != "gauss":
        assert np.array_equal(per_interval[:, -1], ends[1:]), "the right end is the breakpoint"
    for d in range(2 * points - lost + 1):
        exact = sum(Fraction(b) ** (d + 1) - Fraction(a) ** (d + 1)
                    for a, b in itertools.pairwise(ends)) / (d + 1)
        scale = max(abs(float(e)) for e in ends) ** (d + 1) * (ends[-1] - ends[0])
        assert abs(weights @ nodes**d - float(exact)) <= 1e-14 * scale, f"degree {d}"


# Exact rational references on the float breakpoints


def legendre_series(j):
    """P_j as exact power-series coefficients in x (lowest first)."""
    previous, current = [Fraction(1)], [Fraction(0), Fraction(1)]
    if j == 0:
        return previous
    for k in range(1, j):
        shifted = [Fraction(0)] + [(2 * k + 1) * c for c in current]
        padded = [k * c for c in previous] + [Fraction(0)] * (len(shifted) - len(previous))
        previous, current = current, [(s - q) / (k + 1) for s, q in zip(shifted, padded, strict=True)]
    return current


def compose(series, scale, shift):
    """sum c_k (scale t + shift)^k as a series in t."""
    out = [Fraction(0)] * len(series)
    for k, c in enumerate(series):
        for m in range(k + 1):
            out[m] += c * math.comb(k, m) * scale**m * shift ** (k - m)
    return out


def local_legendre(j, left, right):
    """P_j((2t - left - right)/(right - left)) as a series in t, exactly."""
    length = right - left
    return compose(legendre_series(j), 2 / length, -(left + right) / length)


def multiply(a, b):
    out = [Fraction(0)] * (len(a) + len(b) - 1)
    for m, x in enumerate(a):
        for n, y in enumerate(b):
            out[m + n] += x * y
    return out


def integrate(series, left, right):
    return sum(c * (right ** (m + 1) - left ** (m + 1)) / (m + 1) for m, c in enumerate(series))


def exact_transfer(source_degree, source_ends, target_degree, target_ends):
    """{(row, column): Fraction}: (2a + 1)/h_I int over I and i of P_b P_a dt, on the breakpoints
    as the rationals the floats are."""
    s = [Fraction(float(e)) for e in source_ends]
    t = [Fraction(float(e)) for e in target_ends]
    ns, nt = len(s) - 1, len(t) - 1
    entries = {}
    for big_i in range(nt):
        for i in range(ns):
            left, right = max(s[i], t[big_i]), min(s[i + 1], t[big_i + 1])
            if left >= right:
                continue
            for a in range(target_degree + 1):
                test = local_legendre(a, t[big_i], t[big_i + 1])
                for b in range(source_degree + 1):
                    trial = local_legendre(b, s[i], s[i + 1])
                    value = (2 * a + 1) / (t[big_i + 1] - t[big_i]) * integrate(
                        multiply(test, trial), left, right)
                    entries[(index(nt, big_i, a), index(ns, i, b))] = value
    return entries


def dense_of(entries, shape):
    dense = np.zeros(shape)
    for (row, col), value in entries.items():
        dense[row, col] = float(value)
    return dense


TRANSFERS = {
    # (source degree, source ends, target degree, target ends)
    "graded to its refinement": (2, graded(5), 2, B.from_breakpoints(2, graded(5)).refine()
                                 .breakpoints),
    "refinement back": (3, B.from_breakpoints(3, graded(4)).refine([0, 2]).breakpoints, 1,
                        graded(4)),
    "random windows": (2, random_ends(5, seed=1), 3, random_ends(4, seed=2)),
    "geometric to equal steps": (3, geometric(4), 2, np.linspace(0.0, 2.0, 4)),
    "equal steps to random": (1, np.linspace(0.3, 1.7, 4), 4, random_ends(6, seed=3)),
    # From degree 4 on, some integrals over halves vanish without a symmetry: rounding noise.
    "degree 5 halves": (5, [0.0, 0.3, 1.1, 2.0], 5, [0.0, 0.15, 0.3, 0.7, 1.1, 1.55, 2.0]),
}


@pytest.mark.parametrize("name", list(TRANSFERS))
def test_transfer_matrix_is_the_exact_projection_to_rounding(name):
    ps, source_ends, pt, target_ends = TRANSFERS[name]
    source = B.from_breakpoints(ps, source_ends)
    target = B.from_breakpoints(pt, target_ends)
    matrix = source.transfer_matrix(target)
    shape = ((len(target_ends) - 1) * (pt + 1), (len(source_ends) - 1) * (ps + 1))
    assert type(matrix) is scipy_sparse.csr_array and matrix.shape == shape
    assert matrix.has_canonical_format and np.all(matrix.data != 0.0)
    exact = exact_transfer(ps, source_ends, pt, target_ends)
    reference = dense_of(exact, shape)
    error = np.abs(matrix.toarray() - reference).max()
    assert error <= 16 * EPS * np.abs(reference).max(), f"{name}: off by {error / EPS:.1f} eps"
    # No entry where the rational projection is 0, and every one above the rounding of the
    # terms (the breakpoints' rounding leaves some of size 1e-16 where an exact split has 0).
    stored = set(zip(np.repeat(np.arange(shape[0]), np.diff(matrix.indptr)).tolist(),
                     matrix.indices.tolist(), strict=True))
    assert stored <= {key for key, value in exact.items() if value != 0}
    large = {key for key, value in exact.items() if abs(value) > 64 * EPS * abs(reference).max()}
    assert large <= stored


@pytest.mark.parametrize(
    ("coarse", "marked", "degrees"),
    [(graded(8), None, (2, 2)), (geometric(6), [0, 1, 5], (3, 4)),
     (random_ends(9, seed=4), np.arange(9) % 2 == 0, (1, 3))],
)
def test_prolongation_keeps_the_function_and_restriction_undoes_it(coarse, marked, degrees):
    small = B.from_breakpoints(degrees[0], coarse)
    fine = B.from_breakpoints(degrees[1], small.refine(marked).breakpoints)
    prolongation = small.transfer_matrix(fine)
    restriction = fine.transfer_matrix(small)
    c = np.random.default_rng(6).standard_normal(prolongation.shape[1])
    times = np.random.default_rng(7).uniform(coarse[0], coarse[-1], 500)
    np.testing.assert_allclose(fine.evaluate(prolongation @ c, times), small.evaluate(c, times),
                               rtol=0, atol=1e-13 * np.abs(c).max())
    identity = (restriction @ prolongation).toarray()
    assert np.abs(identity - np.eye(c.size)).max() < 1e-14


def test_transfer_between_long_partitions_in_several_runs():
    """Tens of thousands of intervals are walked in runs (on the pool): every run must start at
    the source interval that reaches into it."""
    n = 40000
    coarse = B.from_breakpoints(2, graded(n))
    fine = B.from_breakpoints(1, random_ends(3 * n + 7, start=0.0, stop=1.0, seed=10))
    rng = np.random.default_rng(11)
    times = rng.uniform(0.0, 1.0, 2000)
    c = rng.standard_normal(3 * n)
    refined = coarse.refine(rng.random(n) < 0.7)
    prolongation = coarse.transfer_matrix(refined)
    # Evaluation itself locates t only to eps*t/h of an interval of length h.
    conditioning = (refined.breakpoints[1:] / np.diff(refined.breakpoints)).max()
    np.testing.assert_allclose(refined.evaluate(prolongation @ c, times), coarse.evaluate(c, times),
                               rtol=0, atol=32 * EPS * conditioning * np.abs(c).max())
    assert np.abs(refined.transfer_matrix(coarse) @ (prolongation @ c) - c).max() < 1e-12
    # Not nested: each row of the projection onto the fine space reproduces constants.
    moved = coarse.transfer_matrix(fine) @ coarse.project(np.ones_like)
    np.testing.assert_allclose(moved, fine.project(np.ones_like), rtol=0, atol=1e-12)


@pytest.mark.parametrize("p", [1, 2, 3, 4, 5, 9, 16])
@pytest.mark.parametrize(
    ("source_ends", "target_ends"),
    [(graded(3000), B.from_breakpoints(1, graded(3000)).refine().breakpoints),
     (random_ends(2500, seed=12),
      B.from_breakpoints(1, random_ends(2500, seed=12)).refine(
          np.random.default_rng(15).random(2500) < 0.6).breakpoints),
     (B.from_breakpoints(1, graded(3000)).refine().breakpoints, graded(3000)),
     (random_ends(3000, seed=13), random_ends(4100, seed=14))],
    ids=["graded to its refinement", "some intervals cut", "refinement back", "unrelated"],
)
def test_transfer_entries_are_the_same_for_degrees_of_the_same_sum(p, source_ends, target_ends):
    """The entry of P_b towards P_a does not depend on the degrees beyond a and b, except through
    the rounding threshold, which takes their sum: degrees (p, p) and (p - 1, p + 1) share their
    entries of b < p and a <= p bit for bit. Equal degrees go through other code (target
    intervals inside a source interval, and those made of a few whole ones, in batches, with the
    degree known when compiling up to 5) than unequal ones (piece by piece)."""
    ns, nt = len(source_ends) - 1, len(target_ends) - 1
    equal = B.from_breakpoints(p, source_ends).transfer_matrix(B.from_breakpoints(p, target_ends))
    unequal = B.from_breakpoints(p - 1, source_ends).transfer_matrix(
        B.from_breakpoints(p + 1, target_ends))
    shared = (slice(0, (p + 1) * nt), slice(0, p * ns))
    mine, theirs = equal[shared], unequal[shared]
    assert mine.nnz == theirs.nnz and mine.nnz > 0
    assert np.array_equal(mine.indptr, theirs.indptr), "the rows hold other counts of entries"
    assert np.array_equal(mine.indices, theirs.indices), "the entries are in other columns"
    differ = np.flatnonzero(mine.data != theirs.data)
    assert differ.size == 0, (
        f"{differ.size} entries differ, the first by "
        f"{abs(mine.data[differ[0]] - theirs.data[differ[0]]) / EPS:.2g} eps" if differ.size else "")


def test_transfer_on_uneven_steps_converges_at_the_projection_order():
    p, errors = 2, []
    for n in (8, 16, 32):
        source = B.from_breakpoints(p, graded(n))
        target = B.from_breakpoints(p, random_ends(n + n // 3, start=0.0, stop=1.0, seed=n))
        moved = source.transfer_matrix(target) @ source.project(np.exp)
        errors.append(np.abs(moved - target.project(np.exp)).max())
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(orders > p + 1 - 0.5), f"orders {orders}, errors {errors}"


@pytest.mark.parametrize(
    ("here", "there", "text"),
    [
        (B.from_breakpoints(1, [0.0, 0.4, 1.0]), B(1, 3, 2.0), r"\[0.0, 1.0\] here, \[0.0, 2.0\]"),
        (B(1, 3, 1.0), B.from_breakpoints(1, [0.1, 1.0]), r"\[0.0, 1.0\] here, \[0.1, 1.0\]"),
        (B.from_breakpoints(1, [0.0, 0.1, 0.3]), B.from_breakpoints(2, [0.0, 0.2, 0.1 + 0.2]),
         r"\[0.0, 0.3\] here, \[0.0, 0.30000000000000004\] there"),
    ],
)
def test_transfer_matrix_refuses_another_span(here, there, text):
    with pytest.raises(ValueError, match="argument 'target': must be a LegendreBasis on the same "
                       "span") as caught:
        here.transfer_matrix(there)
    assert caught.match(text)


# Projection


@pytest.mark.parametrize("name", list(PARTITIONS))
def test_project_is_the_exact_projection_of_a_polynomial(name):
    """t^(p+1) is one degree above the space: its projection is exact for Gauss's p + 1 points."""
    ends = PARTITIONS[name]
    n_t = len(ends) - 1
    for p in (0, 1, 3):
        coefficients = B.from_breakpoints(p, ends).project(lambda t, p=p: t ** (p + 1))
        power = [Fraction(0)] * (p + 1) + [Fraction(1)]
        for i in range(n_t):
            left, right = Fraction(float(ends[i])), Fraction(float(ends[i + 1]))
            for j in range(p + 1):
                exact = (2 * j + 1) / (right - left) * integrate(
                    multiply(power, local_legendre(j, left, right)), left, right)
                got = coefficients[index(n_t, i, j)]
                scale = max(abs(left), abs(right)) ** (p + 1)
                assert abs(got - float(exact)) <= 8 * EPS * float(scale), (name, p, i, j)


# dG(q) on a graded mesh


@pytest.mark.parametrize("q", [0, 1, 2])
def test_dg_end_value_converges_at_order_2q_plus_1_on_a_graded_mesh(q):
    lam, T = -1.5, 1.0
    errors, sizes = [], [4, 8, 16]
    for n_t in sizes:
        basis = B.from_breakpoints(q, graded(n_t, T))
        system = (basis.upwind_matrix() - lam * basis.mass_matrix()).tocsc()
        rhs = np.zeros(n_t * (q + 1))
        rhs[index(n_t, 0, np.arange(q + 1))] = (-1.0) ** np.arange(q + 1)  # u(0-) = 1 flows in
        c = scipy_sparse_linalg.spsolve(system, rhs)
        _, right = basis.end_values(c)
        errors.append(abs(right[-1] - math.exp(lam * T)))
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(orders > 2 * q + 1 - 0.3), f"orders {orders} for q={q}, errors {errors}"


# Agreement of breakpoints from linspace with equal steps


@pytest.mark.parametrize("nudge", [False, True])
def test_breakpoints_from_linspace_agree_with_equal_steps_in_every_operator(nudge):
    """Nudged by an ulp, the interior ends make an uneven space that must agree to rounding."""
    p, n_t, T = 3, 6, 1.3
    even = B(p, n_t, T)
    ends = np.linspace(0.0, T, n_t + 1)
    if nudge:
        ends[1:-1] = np.nextafter(ends[1:-1], np.inf)
    listed = B.from_breakpoints(p, ends)
    assert ("breakpoints=" in repr(listed)) == nudge
    for kind in ("mass", "derivative", "stiffness"):
        np.testing.assert_allclose(matrix_of(listed, kind).toarray(),
                                   matrix_of(even, kind).toarray(), rtol=1e-14, atol=1e-14)
    for periodic in (False, True):
        assert np.array_equal(listed.upwind_matrix(periodic=periodic).toarray(),
                              even.upwind_matrix(periodic=periodic).toarray())
        a, b = listed.lagrange_matrix(periodic), even.lagrange_matrix(periodic)
        assert np.array_equal(a.toarray(), b.toarray())
    for kind in ("gauss", "lobatto", "radau"):
        for mine, theirs in zip(listed.quadrature(5, kind), even.quadrature(5, kind), strict=True):
            np.testing.assert_allclose(mine, theirs, rtol=1e-15, atol=1e-15)
    np.testing.assert_allclose(listed.project(np.sin), even.project(np.sin), rtol=0, atol=1e-14)
    for target in (listed.refine(), even.refine(), B(p + 1, 2 * n_t, T), B(p - 1, 4, T)):
        np.testing.assert_allclose(listed.transfer_matrix(target).toarray(),
                                   even.transfer_matrix(target).toarray(), rtol=0, atol=1e-13)
        np.testing.assert_allclose(target.transfer_matrix(listed).toarray(),
                                   target.transfer_matrix(even).toarray(), rtol=0, atol=1e-13)


# Windows


@pytest.mark.parametrize(
    ("ends", "first", "stop"),
    [(graded(10), 3, 7), (random_ends(8), 0, 5), (geometric(6), 5, 6), (random_ends(8), 2, 8)],
)
def test_window_holds_its_intervals_and_the_rows_of_their_coefficients(ends, first, stop):
    p = 2
    basis = B.from_breakpoints(p, ends)
    space, rows = basis.window(first, stop)
    assert rows.dtype == np.int64 and rows.shape == ((stop - first) * (p + 1),)
    assert space.degree == p and space.n_t == stop - first
    assert np.array_equal(space.breakpoints, ends[first: stop + 1])
    c = np.random.default_rng(8).standard_normal((basis.n_t * (p + 1), 2))
    inside = np.random.default_rng(9).uniform(ends[first], ends[stop], 300)
    inside = inside[inside < ends[stop]]  # the window's end belongs to the next interval here
    assert np.array_equal(space.evaluate(c[rows], inside), basis.evaluate(c, inside))
    # Its operators are those of its intervals in the whole space.
    mass = basis.mass_matrix().toarray()[np.ix_(rows, rows)]
    assert np.array_equal(space.mass_matrix().toarray(), mass)


def test_window_of_equal_steps_and_the_whole_window():
    basis = B(1, 8, 2.0)
    space, rows = basis.window(2, 5)
    assert np.array_equal(space.breakpoints, basis.breakpoints[2:6])
    c = np.arange(16.0)
    t = np.linspace(0.5, 1.25, 20, endpoint=False)
    np.testing.assert_allclose(space.evaluate(c[rows], t), basis.evaluate(c, t), rtol=1e-15)
    whole, all_rows = basis.window(0, 8)
    assert repr(whole) == repr(basis) and np.array_equal(all_rows, np.arange(16))


@pytest.mark.parametrize(
    ("args", "error", "text"),
    [
        ((2, 2), ValueError, "0 <= first < stop <= n_t = 4"),
        ((3, 1), ValueError, "got first = 3, stop = 1"),
        ((0, 5), ValueError, "stop = 5"),
        ((-1, 2), ValueError, "argument 'first': must be an interval index"),
        ((0, -2), ValueError, "argument 'stop'"),
        ((0, 2**70), ValueError, "0 <= first < stop"),
        ((1.0, 2), TypeError, "argument 'first'"),
        ((0, "2"), TypeError, "argument 'stop'"),
    ],
)
def test_window_refuses_bad_ranges(args, error, text):
    with pytest.raises(error, match=text):
        B.from_breakpoints(1, [0.0, 0.1, 0.4, 0.5, 1.0]).window(*args)


# Refinement


@pytest.mark.parametrize(
    ("marked", "cut"),
    [
        (None, [0, 1, 2, 3]),
        (np.array([True, False, False, True]), [0, 3]),
        ([2], [2]),
        (np.array([3, 1, 3], dtype=np.uint8), [1, 3]),
        ([], []),
        ([False] * 4, []),
    ],
)
def test_refine_cuts_the_marked_intervals_at_their_midpoints(marked, cut):
    ends = np.array([0.1, 0.2, 0.7, 1.1, 1.3])
    refined = B.from_breakpoints(2, ends).refine(marked)
    expected = sorted(list(ends) + [(ends[i] + ends[i + 1]) / 2 for i in cut])
    assert refined.breakpoints.tolist() == expected
    assert refined.degree == 2 and refined.n_t == 4 + len(cut)


def test_refine_of_equal_steps_and_the_space_it_comes_from():
    basis = B(3, 4, 1.0)
    refined = basis.refine()
    assert refined.breakpoints.tolist() == [k / 8 for k in range(9)]
    assert repr(basis) == "LegendreBasis(degree=3, n_t=4, T=1.0)", "the space itself is kept"
    assert repr(basis.refine([])) == repr(basis)


@pytest.mark.parametrize(
    ("ends", "marked", "error", "text"),
    [
        ([0.0, 1.0, 2.0], [True], ValueError, "one flag per interval: 2 here, got 1"),
        ([0.0, 1.0, 2.0], [2], ValueError, "interval index 2 at position 0 is outside"),
        ([0.0, 1.0, 2.0], [0, -1], ValueError, "interval index -1 at position 1"),
        ([0.0, 1.0, 2.0], [0.5], TypeError, "not an array of float64"),
        ([0.0, 1.0, 2.0], [[0]], ValueError, r"one-dimensional .* got shape \(1, 1\)"),
        ([0.0, 1.0, 2.0], "x", ValueError, "one-dimensional"),
        ([0.0, 5e-324], None, ValueError, "interval 0 = .* is too short to be cut in two"),
        ([1.0, 1.0 + EPS, 3.0], [1], None, None),
        ([1.0, 1.0 + EPS, 3.0], [0], ValueError, "too short"),
    ],
)
def test_refine_refuses_bad_marks_and_intervals_too_short_to_cut(ends, marked, error, text):
    basis = B.from_breakpoints(1, ends)
    if error is None:
        assert basis.refine(marked).n_t == len(ends)
        return
    with pytest.raises(error, match=text) as caught:
        basis.refine(marked)
    assert "marked" in str(caught.value)
