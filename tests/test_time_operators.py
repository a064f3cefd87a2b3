"""LegendreBasis for time-Galerkin methods: time matrices, quadrature, projection, transfer and the
change of basis from the Lagrange space, checked against numpy quadrature, mpmath and scipy."""

import itertools
import math
from fractions import Fraction

import numpy as np
import pytest
from numpy.polynomial import legendre

import velk

scipy_sparse = pytest.importorskip("scipy.sparse")
scipy_sparse_linalg = pytest.importorskip("scipy.sparse.linalg")
mpmath = pytest.importorskip("mpmath")

EPS = 2.0**-52


def index(n_t, i, j):
    """Position of P_j on interval i in the coefficient layout."""
    return i + n_t * j


def legendre_table(p, xi):
    """P_j(xi) and dP_j/dxi, shape (len(xi), p + 1), from numpy's Legendre module."""
    xi = np.asarray(xi, dtype=float)
    values = legendre.legvander(xi, p)
    slopes = np.stack(
        [legendre.legval(xi, legendre.legder(np.eye(p + 1)[j])) for j in range(p + 1)], axis=1
    )
    return values, slopes


def reference_matrix(kind, p, n_t, T, periodic=False):
    """The dense time matrix by Gauss-Legendre quadrature (numpy's leggauss) on each interval."""
    h = T / n_t
    n = n_t * (p + 1)
    x, w = legendre.leggauss(p + 2)
    v, d = legendre_table(p, x)
    left = legendre.legvander(np.array([-1.0]), p)[0]
    right = legendre.legvander(np.array([1.0]), p)[0]
    blocks = {
        "mass": h / 2 * (v.T * w) @ v,
        "derivative": (v.T * w) @ d,  # row a: test P_a, column b: trial P_b'
        "stiffness": 2 / h * (d.T * w) @ d,
    }
    blocks["upwind"] = blocks["derivative"] + np.outer(left, left)
    dense = np.zeros((n, n))
    degrees = np.arange(p + 1)
    for i in range(n_t):
        rows = index(n_t, i, degrees)
        dense[np.ix_(rows, rows)] += blocks[kind]
        if kind == "upwind" and (i > 0 or periodic):
            # -u(t_i-) v(t_i+): u from the right end of the previous interval.
            previous = index(n_t, (i - 1) % n_t, degrees)
            dense[np.ix_(rows, previous)] -= np.outer(left, right)
    return dense


def matrix_of(basis, kind, periodic):
    if kind == "upwind":
        return basis.upwind_matrix(periodic=periodic)
    return getattr(basis, kind + "_matrix")()


def expected_entries(kind, p, n_t, periodic):
    """The stored entry counts the closed forms give."""
    order = p + 1
    if kind == "mass":
        return n_t * order
    if kind == "derivative":
        return n_t * (order * order // 4)
    if kind == "stiffness":
        return n_t * (((p + 1) // 2) ** 2 + (p // 2) ** 2)
    if periodic and n_t == 1:
        return None  # both parts on one block: counted from the reference
    return (2 * n_t - (0 if periodic else 1)) * order * order


def assert_canonical_csr(matrix, shape):
    assert type(matrix) is scipy_sparse.csr_array
    assert matrix.shape == shape
    assert matrix.has_canonical_format, "columns must ascend within rows, without duplicates"
    assert matrix.indices.dtype == matrix.indptr.dtype
    assert matrix.indptr[0] == 0 and matrix.indptr[-1] == matrix.nnz


@pytest.mark.parametrize(
    ("kind", "periodic"),
    [("mass", False), ("derivative", False), ("stiffness", False), ("upwind", False),
     ("upwind", True)],
)
@pytest.mark.parametrize("n_t", [1, 2, 5])
def test_time_matrices_match_quadrature_entry_by_entry(kind, periodic, n_t):
    T = 1.7
    for p in range(11):
        basis = velk.LegendreBasis(p, n_t, T)
        matrix = matrix_of(basis, kind, periodic)
        n = n_t * (p + 1)
        assert_canonical_csr(matrix, (n, n))
        reference = reference_matrix(kind, p, n_t, T, periodic)
        scale = np.abs(reference).max() if reference.size else 1.0
        structural = np.abs(reference) > 1e-9 * scale
        stored = np.zeros((n, n), dtype=bool)
        rows = np.repeat(np.arange(n), np.diff(matrix.indptr))
        stored[rows, matrix.indices] = True
        missing = np.argwhere(structural & ~stored)
        surplus = np.argwhere(stored & ~structural)
        assert missing.size == 0 and surplus.size == 0, (
            f"p={p}: entries missing at {missing[:5].tolist()}, surplus at {surplus[:5].tolist()}"
        )
        np.testing.assert_allclose(
            matrix.toarray(), reference, rtol=1e-13, atol=1e-13 * scale, err_msg=f"p={p}"
        )
        expected = expected_entries(kind, p, n_t, periodic)
        assert matrix.nnz == (structural.sum() if expected is None else expected), f"p={p}"


def layout_kron(within, towards_previous, n_t, periodic=False):
    """kron(A, I) + kron(C, S) in canonical CSR: block A on each interval, C towards the one before
    (S has ones below the diagonal, and at (0, n_t - 1) when periodic), in coefficient layout."""
    shift = scipy_sparse.eye_array(n_t, k=-1)
    if periodic:
        shift = shift + scipy_sparse.eye_array(n_t, k=n_t - 1)
    matrix = scipy_sparse.csr_array(
        scipy_sparse.kron(scipy_sparse.csr_array(within), scipy_sparse.eye_array(n_t))
        + scipy_sparse.kron(scipy_sparse.csr_array(towards_previous), shift))
    matrix.eliminate_zeros()
    matrix.sort_indices()
    return matrix


def assert_same_csr(matrix, reference, what):
    assert matrix.shape == reference.shape, what
    assert np.array_equal(matrix.indptr, reference.indptr), f"{what}: other row starts"
    assert np.array_equal(matrix.indices, reference.indices), f"{what}: other columns"
    assert np.array_equal(matrix.data.view(np.int64), reference.data.view(np.int64)), (
        f"{what}: other values")


@pytest.mark.parametrize("p", [0, 3])
def test_time_matrices_of_long_partitions_equal_the_kron_assembly_bit_for_bit(p):
    # Long enough that the rows go in many pieces, on the worker pool, each from the middle of a
    # degree's rows.
    n_t, T = 70001, 1.3
    h = T / n_t
    order = p + 1
    basis = velk.LegendreBasis(p, n_t, T)
    none = np.zeros((order, order))
    degrees = range(order)
    mass = np.diag([h / (2 * a + 1) for a in degrees])
    derivative = np.array([[2.0 if b > a and (a + b) % 2 == 1 else 0.0 for b in degrees]
                           for a in degrees])
    stiffness = np.array([[(2.0 * (min(a, b) * (min(a, b) + 1.0))) / h
                           if (a + b) % 2 == 0 else 0.0 for b in degrees] for a in degrees])
    upwind = np.array([[1.0 if b >= a else (-1.0) ** (a + b) for b in degrees] for a in degrees])
    inflow = -np.outer([(-1.0) ** a for a in degrees], np.ones(order))
    assert_same_csr(basis.mass_matrix(), layout_kron(mass, none, n_t), "mass")
    assert_same_csr(basis.derivative_matrix(), layout_kron(derivative, none, n_t), "derivative")
    assert_same_csr(basis.stiffness_matrix(), layout_kron(stiffness, none, n_t), "stiffness")
    for periodic in (False, True):
        assert_same_csr(basis.upwind_matrix(periodic), layout_kron(upwind, inflow, n_t, periodic),
                        f"upwind, periodic={periodic}")


def test_transfer_matrix_of_long_partitions_repeats_its_pattern_bit_for_bit():
    # The pattern of 1 source and 2 target intervals, repeated 30001 times: rows in many pieces.
    periods, source_degree, target_degree = 30001, 2, 3
    small = velk.LegendreBasis(source_degree, 1, 1.0).transfer_matrix(
        velk.LegendreBasis(target_degree, 2, 1.0)).toarray()
    long = velk.LegendreBasis(source_degree, periods, 1.0).transfer_matrix(
        velk.LegendreBasis(target_degree, 2 * periods, 1.0))
    eye = scipy_sparse.eye_array(periods)
    blocks = [[scipy_sparse.kron(eye, small[2 * a:2 * a + 2, b:b + 1])
               for b in range(source_degree + 1)] for a in range(target_degree + 1)]
    reference = scipy_sparse.csr_array(scipy_sparse.block_array(blocks))
    reference.eliminate_zeros()
    reference.sort_indices()
    assert_same_csr(long, reference, "transfer")


def test_time_matrix_closed_forms_are_exact():
    p, n_t, T = 4, 3, 0.9
    h = T / n_t
    basis = velk.LegendreBasis(p, n_t, T)
    mass = basis.mass_matrix()
    assert mass.diagonal().tolist() == [h / (2 * j + 1) for j in range(p + 1) for _ in range(n_t)]
    stiffness = basis.stiffness_matrix().toarray()
    assert stiffness[index(n_t, 1, 3), index(n_t, 1, 4)] == 0.0
    assert stiffness[index(n_t, 1, 2), index(n_t, 1, 4)] == 2 * 2 * 3 / h
    assert set(basis.derivative_matrix().data.tolist()) == {2.0}
    assert set(basis.upwind_matrix().data.tolist()) == {1.0, -1.0}


def test_upwind_matrix_of_one_periodic_interval_sums_both_parts_and_drops_zeros():
    basis = velk.LegendreBasis(2, 1, 1.0)
    matrix = basis.upwind_matrix(periodic=True)
    # Rows a: 1 - (-1)^a for b >= a, (-1)^(a+b) - (-1)^a for b < a.
    expected = np.array([[0.0, 0.0, 0.0], [0.0, 2.0, 2.0], [0.0, -2.0, 0.0]])
    np.testing.assert_array_equal(matrix.toarray(), expected)
    assert matrix.nnz == 3 and np.all(matrix.data != 0.0)


def test_time_matrices_of_an_empty_partition_are_empty():
    basis = velk.LegendreBasis(3, 0, 1.0)
    for matrix in (basis.mass_matrix(), basis.upwind_matrix(periodic=True)):
        assert matrix.shape == (0, 0) and matrix.nnz == 0


@pytest.mark.parametrize("p", [0, 1, 2, 3])
def test_dg_solve_is_superconvergent_at_interval_ends(p):
    """dG(p) for u' = lam u, u(0) = 1: the end values converge as h^(2p+1)."""
    lam, T = -1.3, 1.0
    errors = []
    sizes = [4, 8, 16]
    for n_t in sizes:
        basis = velk.LegendreBasis(p, n_t, T)
        system = (basis.upwind_matrix() - lam * basis.mass_matrix()).tocsc()
        rhs = np.zeros(n_t * (p + 1))
        # The inflow u(t_0-) = u0 moves to the right-hand side with weight P_a(-1) = (-1)^a.
        rhs[index(n_t, 0, np.arange(p + 1))] = np.array(basis.evaluate_all_basis_functions(0.0))[
            index(n_t, 0, np.arange(p + 1))
        ]
        c = scipy_sparse_linalg.spsolve(system, rhs)
        end = c.reshape(p + 1, n_t)[:, -1].sum()  # P_j(1) = 1 on the last interval
        errors.append(abs(end - math.exp(lam * T)))
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(orders > 2 * p + 1 - 0.2), f"orders {orders} for p={p}, errors {errors}"


# Quadrature


def mp_legendre(n, x):
    """P_n(x), P_(n-1)(x), P_(n-2)(x) in mpmath (zeros where the index is negative)."""
    before2, before, value = mpmath.mpf(0), mpmath.mpf(0), mpmath.mpf(1)
    for k in range(n):
        before2, before, value = before, value, ((2 * k + 1) * x * value - k * before) / (k + 1)
    return value, before, before2


def mp_refine_and_weight(kind, n, x):
    """The 50-digit zero near x of the rule's polynomial and its weight (A-S 25.4.29-32)."""
    x = mpmath.mpf(x)
    for _ in range(2):  # from a double's accuracy to beyond 50 digits
        pn, pm, pmm = mp_legendre(n, x)
        one = 1 - x * x
        dn = n * (pm - x * pn) / one
        if kind == "gauss":
            x -= pn / dn
        elif kind == "lobatto":
            x -= dn / ((2 * x * dn - n * (n + 1) * pn) / one)
        else:
            dm = (n - 1) * (pmm - x * pm) / one
            x -= (pn - pm) / (dn - dm)
    pn, pm, _ = mp_legendre(n, x)
    if kind == "gauss":
        assert abs(pn) < mpmath.mpf(10) ** -40
        return x, 2 * (1 - x * x) / (n * pm) ** 2
    if kind == "lobatto":
        return x, mpmath.mpf(2) / (n * (n + 1) * pn**2)
    assert abs(pn - pm) < mpmath.mpf(10) ** -40
    return x, (1 + x) / (n * n * pm * pm)


@pytest.mark.parametrize("kind", ["gauss", "lobatto", "radau"])
def test_quadrature_matches_mpmath_at_50_digits(kind):
    mpmath.mp.dps = 50
    basis = velk.LegendreBasis(0, 1, 2.0)  # [0, 2]: node t is 1 + x on [-1, 1], weight w
    worst_node = worst_weight = 0.0
    for points in [1, 2, 3, 4, 5, 7, 10, 16, 33, 64, 101, 200]:
        if kind == "lobatto" and points < 2:
            continue
        nodes, weights = basis.quadrature(points, kind)
        assert nodes.shape == weights.shape == (points,)
        references = {}
        for k in reversed(range(points)):
            t = nodes[k]
            end = (kind == "lobatto" and k in (0, points - 1)) or (
                kind == "radau" and k == points - 1
            )
            if end:
                x = mpmath.mpf(float(t)) - 1
                assert abs(x) == 1, f"{kind} {points}: node {k} is {t}, not an end"
                w = mpmath.mpf(2) / (points * (points - 1) if kind == "lobatto" else points**2)
            elif kind != "radau" and t < 1:
                # Gauss and Lobatto rules are symmetric: the mirror of a reference found already.
                x, w = references[points - 1 - k]
                x = -x
            else:
                # Lobatto's interior nodes are the zeros of P_(points-1)'.
                n = points - 1 if kind == "lobatto" else points
                x, w = mp_refine_and_weight(kind, n, mpmath.mpf(float(t)) - 1)
            references[k] = (x, w)
            node_error = float(abs(mpmath.mpf(float(t)) - (1 + x))) / EPS
            weight_error = float(abs(mpmath.mpf(float(weights[k])) - w) / w) / EPS
            worst_node, worst_weight = max(worst_node, node_error), max(worst_weight, weight_error)
            assert node_error <= 1 and weight_error <= 4, (
                f"{kind} {points} node {k}: node off by {node_error:.2f} eps, "
                f"weight by {weight_error:.2f} eps"
            )
            if 0 < t < 1:
                # Near the left end (t = 0 here) a node is as accurate relative to its distance
                # from the end as a double can be: the absolute bound above would let a node of
                # 1e-5 be off by thousands of its ulps.
                near_end_error = float(abs(mpmath.mpf(float(t)) - (1 + x)) / (1 + x)) / EPS
                assert near_end_error <= 1, (
                    f"{kind} {points} node {k} = {t!r}: off by {near_end_error:.2f} eps of its "
                    "distance from the left end"
                )
        # Distinct zeros, one per node: none found twice.
        xs = [references[k][0] for k in range(points)]
        assert all(a < b for a, b in itertools.pairwise(xs)), f"{kind} {points}: zeros not distinct"
    print(f"{kind}: worst node {worst_node:.3f} eps, worst weight {worst_weight:.3f} eps")


@pytest.mark.parametrize(("kind", "exact_to"), [("gauss", 1), ("lobatto", 3), ("radau", 2)])
@pytest.mark.parametrize("points", [2, 3, 7])
def test_quadrature_on_the_partition_is_exact_to_its_degree(kind, exact_to, points):
    n_t, T = 3, 1.5
    h = T / n_t
    nodes, weights = velk.LegendreBasis(1, n_t, T).quadrature(points, kind)
    assert np.all(np.diff(nodes.reshape(n_t, points), axis=1) > 0), "ascending within intervals"
    starts = np.repeat(np.arange(n_t) * h, points)
    assert np.all((nodes >= starts) & (nodes <= starts + h))
    degree = 2 * points - exact_to
    for d in range(degree + 1):
        exact = T ** (d + 1) / (d + 1)
        error = abs(weights @ nodes**d - exact) / exact
        assert error < 1e-14, f"degree {d} of {degree}: relative error {error}"
    # One degree more is not integrated exactly on [0, 1].
    nodes, weights = velk.LegendreBasis(0, 1, 1.0).quadrature(points, kind)
    error = abs(weights @ nodes ** (degree + 1) - 1 / (degree + 2))
    assert error > 1e-10, f"degree {degree + 1} integrated exactly"


def test_quadrature_ends_are_the_interval_ends():
    basis = velk.LegendreBasis(2, 3, 1.0)
    ends = [i * (1.0 / 3) for i in range(3)]
    nodes, _ = basis.quadrature(4, "lobatto")
    assert nodes[0::4].tolist() == ends
    assert nodes[3::4].tolist() == [1.0 / 3 + e for e in ends]
    nodes, weights = basis.quadrature(3, kind="radau")
    assert nodes[2::3].tolist() == [1.0 / 3 + e for e in ends]
    assert weights[2::3].tolist() == [(1.0 / 3) * (1 / 9)] * 3


@pytest.mark.parametrize("n_t", [1000, 200001])  # 200001: in many pieces, on the worker pool
def test_quadrature_left_ends_are_i_times_h_on_many_intervals(n_t):
    # h = 1/n_t is not exact in binary: a running sum of it drifts from i*h by ulps.
    T = 1.0
    h = T / n_t
    assert not np.array_equal(np.cumsum(np.full(n_t, h)) - h, np.arange(n_t) * h)
    nodes, _ = velk.LegendreBasis(0, n_t, T).quadrature(2, "lobatto")
    np.testing.assert_array_equal(nodes[0::2], np.arange(n_t) * h)


def test_gauss_quadrature_agrees_with_numpy():
    n_t, T, points = 4, 2.0, 20
    h = T / n_t
    x, w = legendre.leggauss(points)
    nodes, weights = velk.LegendreBasis(1, n_t, T).quadrature(points)
    expected = (np.arange(n_t)[:, None] * h + (x + 1) / 2 * h).ravel()
    np.testing.assert_allclose(nodes, expected, rtol=0, atol=1e-14)
    np.testing.assert_allclose(weights, np.tile(w * h / 2, n_t), rtol=1e-13)


@pytest.mark.parametrize(
    ("args", "error", "text"),
    [
        ((0,), ValueError, "from 1"),
        ((1, "lobatto"), ValueError, "from 2"),
        ((3, "legendre"), ValueError, "'gauss', 'lobatto' or 'radau'"),
        ((3, 1), TypeError, "'gauss', 'lobatto' or 'radau'"),
        ((-1,), OverflowError, "negative"),
        ((2.0,), TypeError, "points"),
        ((10**6,), ValueError, "to 1000"),
    ],
)
def test_quadrature_refuses_bad_arguments(args, error, text):
    with pytest.raises(error, match=text):
        velk.LegendreBasis(1, 2, 1.0).quadrature(*args)


# Projection


def projection_reference(p, n_t, T, samples):
    """numpy: coefficient j = (2j+1)/2 sum_k w_k P_j(x_k) f_k on each interval."""
    x, w = legendre.leggauss(p + 1)
    table = (2 * np.arange(p + 1)[:, None] + 1) / 2 * legendre.legvander(x, p).T * w
    return np.einsum("jk,ik...->ji...", table, samples.reshape(n_t, p + 1, *samples.shape[1:]))


def test_project_reproduces_piecewise_polynomials():
    rng = np.random.default_rng(3)
    for p in range(8):
        n_t, T = 4, 2.5
        basis = velk.LegendreBasis(p, n_t, T)
        coefficients = rng.standard_normal((n_t * (p + 1), 2))
        x, _ = legendre.leggauss(p + 1)
        # Sample k of interval i: sum over j of c[i + n_t j] P_j(x_k).
        per_interval = np.einsum("kj,jic->ikc", legendre.legvander(x, p),
                                 coefficients.reshape(p + 1, n_t, 2))
        samples = per_interval.reshape(n_t * (p + 1), 2)
        projected = basis.project(samples)
        assert projected.shape == coefficients.shape and projected.dtype == np.float64
        np.testing.assert_allclose(projected, coefficients, rtol=0, atol=1e-13, err_msg=f"p={p}")
        np.testing.assert_allclose(
            basis.project(samples[:, 0]), coefficients[:, 0], rtol=0, atol=1e-13
        )


def test_project_agrees_with_numpy_and_calls_a_callable_once_with_the_nodes():
    p, n_t, T = 3, 7, 1.3
    basis = velk.LegendreBasis(p, n_t, T)
    calls = []

    def f(t):
        calls.append(t.copy())
        return np.column_stack([np.sin(3 * t), np.exp(t)])

    projected = basis.project(f)
    nodes, _ = basis.quadrature(p + 1, "gauss")
    assert len(calls) == 1 and np.array_equal(calls[0], nodes)
    reference = projection_reference(p, n_t, T, f(nodes)).reshape(n_t * (p + 1), 2)
    np.testing.assert_allclose(projected, reference, rtol=0, atol=1e-14 * np.abs(reference).max())
    assert np.array_equal(basis.project(lambda t: list(np.sin(t))), basis.project(np.sin))


@pytest.mark.parametrize("m", [1, 3])
def test_project_of_a_long_partition_equals_each_interval_alone_bit_for_bit(m):
    # Each interval's coefficients come from its own samples alone, by the same sums whatever the
    # interval: one interval with a column per (interval, component) gives the same bits. Long
    # enough for many pieces on the worker pool; strided samples (every other column).
    p, n_t = 3, 70001
    samples = np.random.default_rng(4).uniform(-1, 1, (n_t * (p + 1), 2 * m))[:, ::2]
    coefficients = velk.LegendreBasis(p, n_t, 2.0).project(samples if m > 1 else samples[:, 0])
    per_interval = samples.reshape(n_t, p + 1, m).transpose(1, 0, 2).reshape(p + 1, n_t * m)
    alone = velk.LegendreBasis(p, 1, 0.5).project(per_interval)  # (p + 1, n_t*m)
    assert np.array_equal(coefficients.reshape(p + 1, n_t * m), alone)


@pytest.mark.parametrize("p", [0, 1, 2, 4])
def test_projection_error_falls_as_h_to_the_degree_plus_one(p):
    T = 1.0
    fine_x, fine_w = legendre.leggauss(p + 8)
    errors = []
    for n_t in (4, 8, 16):
        basis = velk.LegendreBasis(p, n_t, T)
        c = basis.project(np.cos).reshape(p + 1, n_t)
        h = T / n_t
        squared = 0.0
        for i in range(n_t):
            t = i * h + (fine_x + 1) / 2 * h
            squared += h / 2 * fine_w @ (legendre.legval(fine_x, c[:, i]) - np.cos(t)) ** 2
        errors.append(math.sqrt(squared))
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(orders > p + 1 - 0.15), f"orders {orders}, errors {errors}"


@pytest.mark.parametrize(
    ("values", "error", "text"),
    [
        (np.zeros(7), ValueError, r"shape \(8,\) or \(8, m\), got shape \(7,\)"),
        (np.zeros((8, 2, 1)), ValueError, r"got shape \(8, 2, 1\)"),
        (lambda t: t[:-1], ValueError, r"values\(nodes\)"),
        ("abc", ValueError, "values"),
    ],
)
def test_project_refuses_samples_of_the_wrong_shape(values, error, text):
    with pytest.raises(error, match=text):
        velk.LegendreBasis(1, 4, 1.0).project(values)


def test_project_passes_on_the_callable_exception():
    def broken(t):
        raise KeyError("mine")

    with pytest.raises(KeyError, match="mine"):
        velk.LegendreBasis(1, 4, 1.0).project(broken)


# Transfer between Legendre spaces


def legendre_power_series(j):
    """P_j as exact power-series coefficients (lowest first)."""
    previous, current = [Fraction(1)], [Fraction(0), Fraction(1)]
    if j == 0:
        return previous
    for k in range(1, j):
        shifted = [Fraction(0)] + [(2 * k + 1) * c for c in current]
        padded = [k * c for c in previous] + [Fraction(0)] * (len(shifted) - len(previous))
        previous, current = current, [(s - q) / (k + 1) for s, q in zip(shifted, padded, strict=True)]
    return current


def exact_prolongation(coarse, fine):
    """{(row, column): Fraction} of the L2 projection onto nested fine intervals, exactly."""
    (pc, nc), (pf, nf) = coarse, fine
    ratio = nf // nc
    entries = {}
    for big_i in range(nf):
        i = big_i // ratio
        offset = Fraction(2 * (big_i % ratio) + 1 - ratio, ratio)  # xi_c = xi_f / ratio + offset
        for b in range(pc + 1):
            # P_b(x / ratio + offset) in powers of x.
            composed = [Fraction(0)] * (b + 1)
            for power, c in enumerate(legendre_power_series(b)):
                for m in range(power + 1):
                    composed[m] += c * math.comb(power, m) * Fraction(1, ratio) ** m * offset ** (
                        power - m
                    )
            for a in range(pf + 1):
                product = [Fraction(0)] * (a + b + 1)
                for m, c in enumerate(composed):
                    for n, d in enumerate(legendre_power_series(a)):
                        product[m + n] += c * d
                integral = sum(2 * c / (m + 1) for m, c in enumerate(product) if m % 2 == 0)
                entries[(index(nf, big_i, a), index(nc, i, b))] = Fraction(2 * a + 1, 2) * integral
    return entries


def transfer_reference(source, target, T):
    """Dense L2 projection by numpy quadrature on every piece between both partitions' ends."""
    (ps, ns), (pt, nt) = source, target
    hs, ht = T / ns, T / nt
    ends = np.union1d(np.linspace(0, T, ns + 1), np.linspace(0, T, nt + 1))
    x, w = legendre.leggauss(ps + pt + 2)
    dense = np.zeros((nt * (pt + 1), ns * (ps + 1)))
    for left, right in itertools.pairwise(ends):
        if right - left < 1e-12 * T:
            continue
        middle = (left + right) / 2
        i, big_i = int(middle // hs), int(middle // ht)
        t = middle + (right - left) / 2 * x
        vs = legendre.legvander(2 * (t - i * hs) / hs - 1, ps)
        vt = legendre.legvander(2 * (t - big_i * ht) / ht - 1, pt)
        block = (right - left) / 2 * (vt.T * w) @ vs
        block *= (2 * np.arange(pt + 1)[:, None] + 1) / ht
        dense[np.ix_(index(nt, big_i, np.arange(pt + 1)), index(ns, i, np.arange(ps + 1)))] += block
    return dense


@pytest.mark.parametrize(
    ("source", "target"),
    [
        ((2, 3), (2, 6)),  # nested: prolongation
        ((1, 2), (3, 6)),  # nested, higher degree
        ((2, 6), (2, 3)),  # restriction
        ((3, 4), (1, 2)),
        ((2, 3), (3, 5)),  # not nested
        ((4, 5), (2, 3)),
        ((0, 1), (5, 7)),
        ((3, 5), (3, 5)),  # the same space: the identity
    ],
)
def test_transfer_matrix_agrees_with_numpy(source, target):
    T = 2.0
    matrix = velk.LegendreBasis(*source, T).transfer_matrix(velk.LegendreBasis(*target, T))
    reference = transfer_reference(source, target, T)
    assert_canonical_csr(matrix, reference.shape)
    assert np.all(matrix.data != 0.0), "no exact zeros are stored"
    np.testing.assert_allclose(matrix.toarray(), reference, rtol=1e-12, atol=1e-13)
    # Entries only where intervals overlap, and where the formula is not exactly zero.
    structural = np.abs(reference) > 1e-12
    assert matrix.nnz == structural.sum()


@pytest.mark.parametrize(("coarse", "fine"), [((2, 3), (2, 6)), ((1, 2), (4, 8)), ((3, 1), (3, 9))])
def test_prolongation_is_exact_and_restriction_undoes_it(coarse, fine):
    T = 3.0
    rng = np.random.default_rng(5)
    coarse_basis, fine_basis = velk.LegendreBasis(*coarse, T), velk.LegendreBasis(*fine, T)
    prolongation = coarse_basis.transfer_matrix(fine_basis)
    restriction = fine_basis.transfer_matrix(coarse_basis)
    c = rng.standard_normal(coarse[1] * (coarse[0] + 1))
    times = rng.uniform(0, T, 200)
    fine_c = prolongation @ c
    same = [coarse_basis.evaluate_at(t, c.tolist()) for t in times]
    again = [fine_basis.evaluate_at(t, fine_c.tolist()) for t in times]
    np.testing.assert_allclose(again, same, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(
        (restriction @ prolongation).toarray(), np.eye(c.size), rtol=0, atol=1e-15
    )
    # Exact to rounding: within an ulp of the exact rational entries, and exact zeros not stored.
    exact = exact_prolongation(coarse, fine)
    dense = prolongation.toarray()
    for (row, col), value in exact.items():
        assert abs(dense[row, col] - value) <= math.ulp(float(value)), (row, col, dense[row, col])
    assert prolongation.nnz == sum(1 for value in exact.values() if value != 0)


def exact_one_to_many(source, target):
    """{(row, column): Fraction} of the L2 projection between one interval and `ratio` intervals
    (either way), exactly: Legendre moments of P_b(x / ratio + offset) on each small interval."""
    (ps, ns), (pt, nt) = source, target
    ratio = max(ns, nt)
    top = max(ps, pt)
    series = [legendre_power_series(j) for j in range(top + 1)]
    # moments[m][a]: the integral of x^m P_a(x) over [-1, 1]
    moments = [
        [sum(c * Fraction(2, m + n + 1) for n, c in enumerate(series[a]) if (m + n) % 2 == 0)
         for a in range(top + 1)]
        for m in range(top + 1)
    ]
    one_degree, many_degree = (ps, pt) if ns < nt else (pt, ps)
    entries = {}
    for i in range(ratio):
        offset = Fraction(2 * i + 1 - ratio, ratio)
        for b in range(one_degree + 1):
            composed = [Fraction(0)] * (b + 1)  # P_b on the one interval, in powers of x on the small
            for power, c in enumerate(series[b]):
                for m in range(power + 1):
                    composed[m] += c * math.comb(power, m) * Fraction(1, ratio) ** m * offset ** (power - m)
            for a in range(many_degree + 1):
                integral = sum(c * moments[m][a] for m, c in enumerate(composed))
                if ns < nt:
                    entries[(index(nt, i, a), b)] = Fraction(2 * a + 1, 2) * integral
                else:
                    entries[(b, index(ns, i, a))] = Fraction(2 * b + 1, 2 * ratio) * integral
    return entries


@pytest.mark.parametrize(("source", "target"), [((40, 1), (30, 3)), ((40, 3), (30, 1))])
def test_transfer_keeps_its_tiny_entries_as_exact_arithmetic_gives_them(source, target):
    # Entries down to 1.6e-15 here are not rounding noise: they are kept, each to within the
    # rounding of the sums it is made of, and the exact zeros are not stored.
    matrix = velk.LegendreBasis(*source, 1.0).transfer_matrix(velk.LegendreBasis(*target, 1.0))
    dense = matrix.toarray()
    exact = exact_one_to_many(source, target)
    nonzero = {key: value for key, value in exact.items() if value != 0}
    assert min(abs(float(v)) for v in nonzero.values()) < 1e-14
    for key, value in nonzero.items():
        assert abs(Fraction(float(dense[key])) - value) <= Fraction(2.0**-52), (
            f"entry {key}: {dense[key]!r}, exactly {float(value)!r}")
    assert matrix.nnz == len(nonzero)


def test_transfer_between_unrelated_partitions_converges():
    T, p = 1.0, 2
    errors = []
    for n in (6, 12, 24):
        source, target = velk.LegendreBasis(p, n, T), velk.LegendreBasis(p, n + n // 2 + 1, T)
        moved = source.transfer_matrix(target) @ source.project(np.exp)
        errors.append(np.abs(moved - target.project(np.exp)).max())
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(orders > p + 1 - 0.3), f"orders {orders}, errors {errors}"


@pytest.mark.parametrize(("here", "there"), [(1.0, 2.0), (0.3, 0.1 + 0.2), (1e-7, 1.0000000000000002e-07),
                                             (1.0, math.nan), (math.inf, -math.inf)])
def test_transfer_matrix_refuses_another_T_and_other_objects(here, there):
    basis = velk.LegendreBasis(1, 2, here)
    with pytest.raises(ValueError) as caught:
        basis.transfer_matrix(velk.LegendreBasis(1, 4, there))
    # As repr shows them: two T that print alike in fewer digits are told apart.
    assert str(caught.value) == (
        f"argument 'target': must be a LegendreBasis on the same [0, T], T = {here!r} here, T = {there!r} there")
    with pytest.raises(TypeError, match="target"):
        basis.transfer_matrix(velk.LegendreBasisEvaluator(1, 4, here))


@pytest.mark.parametrize("T", [math.nan, -math.nan, math.inf, -0.0])
def test_transfer_matrix_of_any_T_to_itself_is_the_identity(T):
    """No T refuses a transfer to the same space, NaN included (NaN != NaN)."""
    basis = velk.LegendreBasis(2, 3, T)
    assert np.array_equal(basis.transfer_matrix(basis).toarray(), np.eye(9))
    other = velk.LegendreBasis(1, 6, T)
    assert basis.transfer_matrix(other).shape == (12, 9)


# The change of basis from the Lagrange space


@pytest.mark.parametrize("periodic", [False, True])
@pytest.mark.parametrize(("p", "n_t"), [(p, n_t) for p in (1, 2, 3, 4, 7, 59) for n_t in (0, 1, 2, 5)]
                         + [(3, 70001)])  # 59: the highest degree whose nodes invert; 70001:
def test_lagrange_matrix_is_the_transformation_bit_for_bit(p, n_t, periodic):  # many pieces
    basis = velk.LegendreBasis(p, n_t, 4.0)
    if periodic and n_t == 0:
        with pytest.raises(ValueError, match="at least one interval"):
            basis.lagrange_matrix(periodic=True)
        return
    matrix = basis.lagrange_matrix(periodic)
    rows, cols, values = velk.lagrange_to_legendre_basis_transformation(p, n_t, periodic)
    shape = ((p + 1) * n_t, n_t * p + (0 if periodic else 1))
    route = scipy_sparse.csr_array((values, (rows, cols)), shape=shape)
    assert_canonical_csr(matrix, shape)
    assert matrix.indptr.tolist() == route.indptr.tolist()
    assert matrix.indices.tolist() == route.indices.tolist()
    assert np.array_equal(matrix.data.view(np.int64), np.array(values).view(np.int64))


def test_lagrange_matrix_keeps_explicit_zeros_and_refuses_degree_zero():
    matrix = velk.LegendreBasis(1, 1, 1.0).lagrange_matrix(periodic=True)
    assert matrix.data.tolist() == [1.0, 0.0]
    assert 0.0 in velk.LegendreBasis(2, 3, 1.0).lagrange_matrix().data.tolist()
    with pytest.raises(ValueError, match="degree >= 1"):
        velk.LegendreBasis(0, 3, 1.0).lagrange_matrix()


@pytest.mark.parametrize("p", [60, 10**4, 2**20])
def test_lagrange_matrix_refuses_degrees_whose_nodes_do_not_invert(p):
    """From degree 60 on the transformation fails on its singular Vandermonde matrix (an
    InternalFailure); lagrange_matrix says why, at once (a degree of 10**4 would take minutes to
    invert, 2**20 memory that no machine has)."""
    with pytest.raises(ValueError, match=f"degree {p} is too high for equispaced Lagrange nodes"):
        velk.LegendreBasis(p, 2, 1.0).lagrange_matrix()


def test_cg_matrices_through_the_lagrange_matrix():
    """B.T @ M @ B is the Lagrange-basis mass matrix: it integrates products of nodal functions."""
    p, n_t, T = 2, 3, 1.2
    basis = velk.LegendreBasis(p, n_t, T)
    b = basis.lagrange_matrix()
    mass = (b.T @ basis.mass_matrix() @ b).toarray()
    ones = np.ones(mass.shape[0])
    nodes = np.array(velk.get_lagrange_points(p, n_t, T))
    assert ones @ mass @ ones == pytest.approx(T, rel=1e-14)
    assert ones @ mass @ nodes == pytest.approx(T**2 / 2, rel=1e-14)
