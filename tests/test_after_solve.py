"""LegendreBasis after the solve: integrate, interval_integrals, antiderivative, jumps,
radau_reconstruction and error_indicators, checked against exact rationals, numpy's Legendre
series and dG solutions of u' = lambda u; and evaluate/end_values on dask coefficients."""

import importlib.util
import pathlib
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest
from numpy.polynomial import legendre

import velk


def legendre_fractions(degree):
    """Power-basis coefficients of P_0 ... P_degree as Fractions (Bonnet's recurrence)."""
    polys = [[Fraction(1)], [Fraction(0), Fraction(1)]]
    for j in range(1, degree):
        a = [Fraction(0)] + [Fraction(2 * j + 1, j + 1) * c for c in polys[j]]
        b = [Fraction(j, j + 1) * c for c in polys[j - 1]] + [Fraction(0)] * 2
        polys.append([x - y for x, y in zip(a, b, strict=False)])
    return polys[: degree + 1]


def exact_integral(coefficients, degree, ends, a, b):
    """The integral from a to b of the piecewise expansion on the partition with these ends, in
    exact rational arithmetic (the ends, a, b and the coefficients are dyadic, so every double
    here is a Fraction exactly)."""
    ends = [Fraction(e) for e in ends]
    n_t = len(ends) - 1
    polys = legendre_fractions(degree)
    total = Fraction(0)
    for i in range(n_t):
        left, h = ends[i], ends[i + 1] - ends[i]
        lo, hi = max(Fraction(a), left), min(Fraction(b), ends[i + 1])
        if hi <= lo:
            continue

        def antiderivative(x, i=i):  # of the piece in the local coordinate, from 0
            s = Fraction(0)
            for j in range(degree + 1):
                c = Fraction(coefficients[i + n_t * j])
                s += c * sum(p * x ** (k + 1) / (k + 1) for k, p in enumerate(polys[j]))
            return s

        def xi(t, left=left, h=h):
            return 2 * (t - left) / h - 1

        total += h / 2 * (antiderivative(xi(hi)) - antiderivative(xi(lo)))
    return total


def uniform_ends(n_t, T):
    return [i * (T / n_t) for i in range(n_t)] + [T]


@pytest.mark.parametrize(("degree", "n_t", "T", "a", "b"), [
    (0, 4, 2.0, None, None),
    (3, 4, 2.0, None, None),
    (3, 4, 2.0, 0.375, 1.625),   # partial first and last intervals
    (2, 8, 1.0, 0.25, 0.75),     # both at interval ends
    (4, 3, 3.0, 1.125, 1.875),   # within one interval
    (5, 16, 4.0, 0.0, 3.9375),
])
def test_integrate_is_exact_to_rounding(degree, n_t, T, a, b):
    rng = np.random.default_rng(degree * 100 + n_t)
    c = rng.integers(-64, 65, n_t * (degree + 1)) / 16.0
    basis = velk.LegendreBasis(degree, n_t, T)
    got = basis.integrate(c, a, b)
    exact = exact_integral(c, degree, uniform_ends(n_t, T), 0.0 if a is None else a, T if b is None else b)
    assert type(got) is float
    assert abs(Fraction(got) - exact) <= 4 * 2.0**-52 * max(1, abs(exact)), (got, float(exact))
    # Fields: one integral per component, each the same as the component's own.
    field = np.stack([c, -2 * c, c[::-1]], axis=1)
    expected = [basis.integrate(np.ascontiguousarray(field[:, k]), a, b) for k in range(3)]
    assert np.array_equal(basis.integrate(field, a, b), expected)


def test_integrals_over_many_intervals_are_compensated():
    """h = 1 makes every term h*c_i0 exact: the integral must be their correctly rounded sum
    (math.fsum) within a few roundings, where a plain running sum of large terms that cancel loses
    every digit; the antiderivative's end values are the running sums, block after block."""
    import math

    n_t = 3 * 2048 + 5  # several blocks, the last one short
    rng = np.random.default_rng(9)
    big = rng.standard_normal(n_t // 2) * 1e12
    c0 = rng.permutation(np.r_[big, -big, rng.standard_normal(n_t - 2 * (n_t // 2))])
    c0 += rng.standard_normal(n_t) * 1e-3
    basis = velk.LegendreBasis(0, n_t, float(n_t))
    exact = math.fsum(c0)
    assert abs(basis.integrate(c0) - exact) <= 4 * 2.0**-52 * abs(exact)
    partial = math.fsum(c0[10:-7]) + 0.5 * (c0[9] + c0[-7])
    assert abs(basis.integrate(c0, 9.5, n_t - 6.5) - partial) <= 1e-9 * abs(partial) + 1e-12
    _, d = basis.antiderivative(c0, initial=1.0)
    running = np.array([math.fsum(c0[: i + 1]) for i in range(0, n_t, 997)]) + 1.0
    right = d[:n_t] + d[n_t:]  # U at each right end
    np.testing.assert_allclose(right[::997], running, rtol=1e-15, atol=1e-3)


@pytest.mark.parametrize(("degree", "uneven", "infinite_at"), [
    (3, False, None),
    (0, True, None),
    (2, True, 2048 * 17 + 5),  # U infinite from there on
])
def test_antiderivative_of_one_component_over_many_blocks(degree, uneven, infinite_at):
    """35 whole blocks of 2048 intervals and a short one, enough for the worker pool: with integer
    coefficients and dyadic lengths every running sum is exact, so each coefficient is numpy's
    rounding of the same formula bit for bit; a strided copy and a field of two components give
    the same bits."""
    n_t = 2048 * 35 + 907
    rng = np.random.default_rng(degree)
    c = rng.integers(-2**20, 2**20, n_t * (degree + 1)).astype(float)
    if infinite_at is not None:
        c[infinite_at] = np.inf
    if uneven:
        h = rng.choice([0.5, 1.0, 2.0], n_t)
        basis = velk.LegendreBasis.from_breakpoints(degree, np.r_[0.0, np.cumsum(h)])
    else:
        h = np.ones(n_t)
        basis = velk.LegendreBasis(degree, n_t, float(n_t))
    _, d = basis.antiderivative(c, initial=0.5)
    # r_j = c_j/(2j + 1) as the product with the rounded inverse, 0 above the degree.
    r = [c[j * n_t:(j + 1) * n_t] * (1.0 / (2 * j + 1)) for j in range(degree + 1)] + [0.0, 0.0]
    start = 0.5 + np.r_[0.0, np.cumsum(h * c[:n_t])[:-1]]
    expected = [start + 0.5 * h * (r[0] - r[1])]
    expected += [0.5 * h * (r[k - 1] - r[k + 1]) for k in range(1, degree + 2)]
    np.testing.assert_array_equal(d, np.concatenate(expected))
    assert np.array_equal(basis.antiderivative(np.repeat(c, 2)[::2], 0.5)[1], d)
    field = basis.antiderivative(np.stack([c, -c], axis=1), np.array([0.5, -0.5]))[1]
    assert np.array_equal(field[:, 0], d)


def test_infinite_and_nan_coefficients_stay_infinite_and_nan():
    basis = velk.LegendreBasis(1, 4, 1.0)
    c = np.zeros(8)
    c[1] = np.inf
    assert basis.integrate(c) == np.inf
    assert np.isinf(basis.antiderivative(c)[1][:4]).tolist() == [False, True, True, True]
    c[2] = -np.inf
    assert np.isnan(basis.integrate(c))


def per_interval_legint(c, degree, n_t, T, initial):
    """The antiderivative's coefficients from numpy's legint on each interval (lbnd=-1, scaled by
    h/2) and the running sum of the interval integrals."""
    h = T / n_t
    out = np.zeros((n_t, degree + 2))
    start = initial
    for i in range(n_t):
        series = legendre.legint(c[i::n_t], lbnd=-1) * (h / 2)
        series[0] += start
        out[i] = series
        start += h * c[i]
    return out.T.ravel()


@pytest.mark.parametrize("degree", [0, 1, 3, 6])
def test_antiderivative_matches_legint(degree):
    n_t, T = 7, 1.75
    rng = np.random.default_rng(degree)
    c = rng.standard_normal(n_t * (degree + 1))
    basis = velk.LegendreBasis(degree, n_t, T)
    space, d = basis.antiderivative(c, initial=0.5)
    assert type(space) is velk.LegendreBasis
    assert space.__reduce__()[1][1:] == (degree + 1, n_t, T)
    np.testing.assert_allclose(d, per_interval_legint(c, degree, n_t, T, 0.5), rtol=0, atol=1e-14)
    # Continuous, its derivative is u, and U(b) - U(a) is the integral.
    left, right = space.end_values(d)
    np.testing.assert_allclose(left[1:], right[:-1], rtol=0, atol=1e-14)
    assert abs(left[0] - 0.5) < 1e-15
    t = np.linspace(0.0, T, 50)
    np.testing.assert_allclose(space.evaluate(d, t, derivative=1), basis.evaluate(c, t), atol=1e-12)
    np.testing.assert_allclose(right[-1] - 0.5, basis.integrate(c), atol=1e-14)
    np.testing.assert_allclose(basis.interval_integrals(c), right - left, atol=1e-14)


def test_interval_integrals_and_initial_per_component():
    basis = velk.LegendreBasis(2, 5, 2.5)
    c = np.random.default_rng(3).standard_normal((15, 2))
    assert np.array_equal(basis.interval_integrals(c), 0.5 * c[:5])
    assert np.array_equal(basis.interval_integrals(c[:, 1]), 0.5 * c[:5, 1])
    _, d = basis.antiderivative(c, initial=np.array([1.0, -2.0]))
    _, d0 = basis.antiderivative(c)
    np.testing.assert_allclose(d[:5] - d0[:5], np.tile([1.0, -2.0], (5, 1)), atol=1e-15)
    assert np.array_equal(d[5:], d0[5:])


def test_jumps_are_end_value_differences_bit_for_bit():
    basis = velk.LegendreBasis(3, 6, 1.0)
    c = np.random.default_rng(4).standard_normal((24, 3))
    left, right = basis.end_values(c)
    assert np.array_equal(basis.jumps(c), left[1:] - right[:-1])
    with_initial = basis.jumps(c, initial=np.array([0.5, 1.0, 2.0]))
    assert with_initial.shape == (6, 3)
    assert np.array_equal(with_initial[0], left[0] - [0.5, 1.0, 2.0])
    assert np.array_equal(with_initial[1:], left[1:] - right[:-1])
    assert np.array_equal(basis.jumps(c[:, 2], initial=0.25), np.r_[left[0, 2] - 0.25, left[1:, 2] - right[:-1, 2]])


def dg_solution(degree, n_t, T, lam, u0):
    import scipy.sparse.linalg as spla

    basis = velk.LegendreBasis(degree, n_t, T)
    system = (basis.upwind_matrix() - lam * basis.mass_matrix()).tocsc()
    rhs = u0 * np.array(basis.evaluate_all_basis_functions(0.0))
    return basis, spla.spsolve(system, rhs)


def l2_error(space, coefficients, exact):
    nodes, weights = space.quadrature(12)
    return np.sqrt(np.sum(weights * (space.evaluate(coefficients, nodes) - exact(nodes)) ** 2))


def test_reconstruction_matches_the_solution_at_the_ends():
    basis, c = dg_solution(2, 6, 1.0, -1.5, 2.0)
    space, r = basis.radau_reconstruction(c, initial=2.0)
    _, right = basis.end_values(c)
    r_left, r_right = space.end_values(r)
    np.testing.assert_allclose(r_left, np.r_[2.0, right[:-1]], rtol=0, atol=1e-14)
    np.testing.assert_allclose(r_right, right, rtol=0, atol=1e-14)
    # Only the modes degree and degree + 1 change.
    assert np.array_equal(r[: 2 * 6], c[: 2 * 6])


@pytest.mark.parametrize("degree", [1, 2, 3])
def test_reconstruction_order_and_indicator_effectivity(degree):
    T, lam, u0 = 1.0, -2.0, 1.0

    def exact(t):
        return u0 * np.exp(lam * t)

    errors, reconstruction_errors = [], []
    for n_t in (8, 16, 32):
        basis, c = dg_solution(degree, n_t, T, lam, u0)
        space, r = basis.radau_reconstruction(c, u0)
        error = l2_error(basis, c, exact)
        errors.append(error)
        reconstruction_errors.append(l2_error(space, r, exact))
        eta = basis.error_indicators(c, u0)
        assert eta.shape == (n_t,)
        effectivity = np.sqrt(np.sum(eta**2)) / error
        assert abs(effectivity - 1) < 0.02, f"effectivity {effectivity} at n_t = {n_t}"
    orders = np.log2(np.array(errors[:-1]) / errors[1:])
    reconstruction_orders = np.log2(np.array(reconstruction_errors[:-1]) / reconstruction_errors[1:])
    assert np.all(np.abs(orders - (degree + 1)) < 0.15), orders
    assert np.all(np.abs(reconstruction_orders - (degree + 2)) < 0.15), reconstruction_orders


def test_indicators_are_the_norm_of_the_reconstruction_minus_the_solution():
    basis, c = dg_solution(1, 5, 1.0, 1.0, 1.0)
    space, r = basis.radau_reconstruction(c, 1.0)
    lifted = basis.transfer_matrix(space) @ c
    difference = r - lifted
    nodes, weights = space.quadrature(4)
    squares = (weights * space.evaluate(difference, nodes) ** 2).reshape(5, 4).sum(axis=1)
    np.testing.assert_allclose(basis.error_indicators(c, 1.0), np.sqrt(squares), rtol=1e-12)


def test_indicators_in_the_norm_of_a_mass_matrix():
    import scipy.sparse

    basis = velk.LegendreBasis(2, 4, 1.0)
    c = np.random.default_rng(5).standard_normal((12, 3))
    initial = np.array([0.1, 0.2, 0.3])
    w = np.array([0.5, 2.0, 4.0])
    jumps = basis.jumps(c, initial)
    bubble = np.sqrt(0.25 / 8 * (2 / 7 + 2 / 5))
    expected = np.sqrt((w * jumps**2).sum(axis=1)) * bubble
    for M in (np.diag(w), scipy.sparse.diags_array(w).tocsr(), scipy.sparse.csr_matrix(np.diag(w))):
        np.testing.assert_allclose(basis.error_indicators(c, initial, M), expected, rtol=1e-14)
    euclidean = np.sqrt((jumps**2).sum(axis=1)) * bubble
    np.testing.assert_allclose(basis.error_indicators(c, initial), euclidean, rtol=1e-14)
    np.testing.assert_allclose(basis.error_indicators(c[:, 0], 0.1, np.array([[0.5]])),
                               np.sqrt(0.5) * np.abs(jumps[:, 0]) * bubble, rtol=1e-14)


@pytest.mark.parametrize("method", ["integrate", "interval_integrals", "antiderivative", "jumps",
                                    "radau_reconstruction", "error_indicators"])
def test_layouts_and_component_counts_give_the_same_bits(method):
    """Several blocks of intervals on the worker pool: the one-component loops and those of many
    components, any strides, agree bit for bit."""
    n_t = 5003
    basis = velk.LegendreBasis(3, n_t, 2.0)
    c = np.random.default_rng(6).standard_normal((4 * n_t, 3))
    call = getattr(basis, method)
    args = {"integrate": (0.1, 1.9), "interval_integrals": (), "antiderivative": (0.5,),
            "jumps": (0.1,), "radau_reconstruction": (0.3,), "error_indicators": (0.2,)}[method]

    def result(coefficients):
        r = call(coefficients, *args)
        return r[1] if isinstance(r, tuple) else r

    full = result(c)
    assert np.array_equal(result(np.asfortranarray(c)), full)
    if method == "error_indicators":
        single = result(np.ascontiguousarray(c[:, 1]))
        assert np.array_equal(result(c[:, 1:2]), single)
        assert np.array_equal(result(c[::-1][::-1, 1]), single)
        return
    assert np.array_equal(result(np.ascontiguousarray(c[:, 1])), full[..., 1])
    assert np.array_equal(result(np.repeat(c, 2, axis=0)[::2, 2]), full[..., 2])


def test_spaces_without_intervals_or_components():
    empty = velk.LegendreBasis(2, 0, 1.0)
    assert empty.integrate(np.zeros(0)) == 0.0
    assert empty.jumps(np.zeros(0)).shape == (0,)
    assert empty.jumps(np.zeros((0, 2)), initial=1.0).shape == (0, 2)
    space, d = empty.antiderivative(np.zeros((0, 3)))
    assert d.shape == (0, 3) and space.__reduce__()[1][1:3] == (3, 0)
    assert empty.error_indicators(np.zeros(0), 0.0).shape == (0,)
    basis = velk.LegendreBasis(1, 3, 1.0)
    assert basis.integrate(np.zeros((6, 0))).shape == (0,)
    assert basis.radau_reconstruction(np.zeros((6, 0)), 0.0)[1].shape == (9, 0)
    assert np.array_equal(basis.error_indicators(np.zeros((6, 0)), 0.0), np.zeros(3))
    assert basis.jumps(np.ones(6)).shape == (2,)
    assert basis.integrate(np.ones(6), 0.5, 0.5) == 0.0


def test_no_intervals_with_more_components_than_memory_holds_give_an_empty_result():
    # A zero-stride view describes 2**56 components of no rows: the work per block of intervals,
    # counted in components, passes 64 bits and must not wrap to 0 (a division by zero).
    empty = velk.LegendreBasis(0, 0, -3.0)
    c = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(0, 2**56), strides=(8, 0))
    assert empty.interval_integrals(c).shape == (0, 2**56)


# Uneven partitions (dyadic ends, so that exact arithmetic sees the same numbers), one a window
# that does not start at 0.
UNEVEN = [[0.0, 0.25, 0.375, 1.0, 2.0], [0.5, 0.5625, 1.0, 1.125, 3.0, 3.25]]


@pytest.mark.parametrize("ends", UNEVEN)
@pytest.mark.parametrize("degree", [0, 2, 4])
def test_uneven_partitions_integrate_exactly(ends, degree):
    basis = velk.LegendreBasis.from_breakpoints(degree, ends)
    n_t = len(ends) - 1
    c = np.random.default_rng(degree).integers(-64, 65, n_t * (degree + 1)) / 16.0
    for a, b in [(None, None), (ends[0] + 0.0625, ends[-1] - 0.125), (ends[1], ends[3]),
                 (ends[2] + 0.03125, ends[2] + 0.0625)]:
        exact = exact_integral(c, degree, ends, ends[0] if a is None else a, ends[-1] if b is None else b)
        got = basis.integrate(c, a, b)
        assert abs(Fraction(got) - exact) <= 4 * 2.0**-52 * max(1, abs(exact)), (a, b, got, float(exact))
    lengths = np.diff(ends)
    assert np.array_equal(basis.interval_integrals(c), lengths * c[:n_t])
    with pytest.raises(ValueError, match="argument 'a'"):
        basis.integrate(c, ends[0] - 0.25)


@pytest.mark.parametrize("ends", UNEVEN)
def test_uneven_antiderivative_and_reconstruction_live_on_the_same_partition(ends):
    degree, n_t = 3, len(ends) - 1
    basis = velk.LegendreBasis.from_breakpoints(degree, ends)
    c = np.random.default_rng(11).standard_normal((n_t * (degree + 1), 2))
    space, d = basis.antiderivative(c, initial=np.array([0.5, -1.0]))
    assert np.array_equal(space.breakpoints, basis.breakpoints) and space.degree == degree + 1
    start = np.array([0.5, -1.0])
    for i in range(n_t):
        h = ends[i + 1] - ends[i]
        for k in range(2):
            series = legendre.legint(c[i::n_t, k], lbnd=-1) * (h / 2)
            series[0] += start[k]
            np.testing.assert_allclose(d[i::n_t, k], series, rtol=0, atol=1e-14)
        start = start + h * c[i]
    left, right = basis.end_values(c)
    assert np.array_equal(basis.jumps(c, 0.25), np.r_[left[:1] - 0.25, left[1:] - right[:-1]])
    space, r = basis.radau_reconstruction(c, 0.25)
    assert np.array_equal(space.breakpoints, basis.breakpoints)
    r_left, r_right = space.end_values(r)
    np.testing.assert_allclose(r_left, np.r_[[[0.25, 0.25]], right[:-1]], rtol=0, atol=1e-13)
    np.testing.assert_allclose(r_right, right, rtol=0, atol=1e-13)
    # The indicators are the norms of the reconstruction minus U on each interval.
    difference = r - basis.transfer_matrix(space) @ c
    nodes, weights = space.quadrature(6)
    squares = (weights[:, None] * space.evaluate(difference, nodes) ** 2).reshape(n_t, 6, 2).sum(axis=(1, 2))
    np.testing.assert_allclose(basis.error_indicators(c, 0.25), np.sqrt(squares), rtol=1e-12)
    one = (weights * space.evaluate(difference[:, 1], nodes) ** 2).reshape(n_t, 6).sum(axis=1)
    np.testing.assert_allclose(basis.error_indicators(c[:, 1], 0.25), np.sqrt(one), rtol=1e-12)


def test_graded_dg_reconstruction_order_and_effectivity():
    """On meshes graded towards t = 0 (ends (i/n_t)^2), refined by halving every interval."""
    degree, lam = 2, -3.0
    errors, reconstruction_errors = [], []
    basis = velk.LegendreBasis.from_breakpoints(degree, np.linspace(0.0, 1.0, 9) ** 2)
    for _ in range(3):
        import scipy.sparse.linalg as spla

        system = (basis.upwind_matrix() - lam * basis.mass_matrix()).tocsc()
        c = spla.spsolve(system, np.array(basis.evaluate_all_basis_functions(0.0)))
        space, r = basis.radau_reconstruction(c, 1.0)
        errors.append(l2_error(basis, c, lambda t: np.exp(lam * t)))
        reconstruction_errors.append(l2_error(space, r, lambda t: np.exp(lam * t)))
        effectivity = np.sqrt(np.sum(basis.error_indicators(c, 1.0) ** 2)) / errors[-1]
        assert abs(effectivity - 1) < 0.03, effectivity
        basis = basis.refine()
    orders = np.log2(np.array(errors[:-1]) / errors[1:])
    reconstruction_orders = np.log2(np.array(reconstruction_errors[:-1]) / reconstruction_errors[1:])
    assert np.all(np.abs(orders - (degree + 1)) < 0.2), orders
    assert np.all(np.abs(reconstruction_orders - (degree + 2)) < 0.2), reconstruction_orders


def test_the_span_ends_at_T_itself():
    """3*(0.9/3) < 0.9: the last end is T, not n_t*h, so b = T is in the span and the default."""
    basis = velk.LegendreBasis(1, 3, 0.9)
    c = np.arange(1.0, 7.0)
    assert 3 * (0.9 / 3) < 0.9
    assert basis.integrate(c, 0.0, 0.9) == basis.integrate(c)
    with pytest.raises(ValueError, match=r"0\.9"):
        basis.integrate(c, 0.0, float(np.nextafter(0.9, 1.0)))


def test_negative_T_integrates_along_the_partition():
    basis = velk.LegendreBasis(1, 4, -2.0)
    c = np.r_[np.ones(4), np.zeros(4)]
    assert basis.integrate(c) == -2.0
    assert basis.integrate(c, -0.5, -1.5) == -1.0
    with pytest.raises(ValueError, match="argument 'b'"):
        basis.integrate(c, -1.5, -0.5)


@pytest.mark.parametrize(("call", "argument"), [
    (lambda b, c: b.integrate(c[:-1]), "coefficients"),
    (lambda b, c: b.interval_integrals(c[:, :, None]), "coefficients"),
    (lambda b, c: b.antiderivative(c[1:]), "coefficients"),
    (lambda b, c: b.jumps(c[:4]), "coefficients"),
    (lambda b, c: b.radau_reconstruction(np.zeros(5), 0.0), "coefficients"),
    (lambda b, c: b.error_indicators(c[:3], 0.0), "coefficients"),
    (lambda b, c: b.integrate(c, -0.1), "a"),
    (lambda b, c: b.integrate(c, float("nan")), "a"),
    (lambda b, c: b.integrate(c, 0.5, 1.5), "b"),
    (lambda b, c: b.integrate(c, 0.5, 0.25), "b"),
    (lambda b, c: b.integrate(c, b=float("nan")), "b"),
    (lambda b, c: b.antiderivative(c, np.zeros(3)), "initial"),
    (lambda b, c: b.antiderivative(c[:, 0], np.zeros(2)), "initial"),
    (lambda b, c: b.jumps(c, np.zeros((2, 1))), "initial"),
    (lambda b, c: b.radau_reconstruction(c, [1.0]), "initial"),
    (lambda b, c: b.error_indicators(c, np.zeros(4)), "initial"),
    (lambda b, c: b.error_indicators(c, 0.0, np.eye(3)), "M"),
    (lambda b, c: b.error_indicators(c, 0.0, np.ones(2)), "M"),
    (lambda b, c: b.error_indicators(c, 0.0, "M"), "M"),
])
def test_refusals_name_the_argument(call, argument):
    basis = velk.LegendreBasis(2, 3, 1.0)
    c = np.arange(18.0).reshape(9, 2)
    before = c.copy()
    with pytest.raises(ValueError, match=f"argument '{argument}'"):
        call(basis, c)
    assert np.array_equal(c, before)


def test_missing_initial_is_a_type_error():
    basis = velk.LegendreBasis(1, 2, 1.0)
    with pytest.raises(TypeError, match="initial"):
        basis.radau_reconstruction(np.zeros(4))
    with pytest.raises(TypeError, match="initial"):
        basis.error_indicators(np.zeros(4))


def test_dask_coefficients_stay_lazy():
    """tests/lazy_dask_fields.py in a pytest of its own: importing dask.array installs tblib's
    pickling of every exception type that exists at that moment (through dask.multiprocessing),
    which would change how the rest of this session pickles velk's InternalFailure."""
    if importlib.util.find_spec("dask") is None:  # looked up, not imported
        pytest.skip("dask is not installed")
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             str(pathlib.Path(__file__).with_name("lazy_dask_fields.py"))],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-2000:]


def test_fields_do_not_import_dask():
    code = ("import sys, numpy as np, velk\n"
            "b = velk.LegendreBasis(1, 2, 1.0)\n"
            "b.evaluate(((1.0,), (2.0,), (3.0,), (4.0,)), 0.5)\n"  # not a buffer: looked at
            "b.end_values(np.zeros(4))\n"
            "print('dask' in sys.modules)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            check=True)
    assert result.stdout.strip() == "False", result.stdout + result.stderr
