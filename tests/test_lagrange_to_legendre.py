"""lagrange_to_legendre_basis_transformation: the sparse matrix that turns the nodal values of a piecewise
Lagrange function (continuous or periodic) into its piecewise Legendre coefficients, in the coefficient
layout that LegendreBasis evaluates."""

import operator

import numpy as np
import pytest
from numpy.polynomial import legendre, polynomial
from scipy.interpolate import BarycentricInterpolator

import velk
from reference_models import reference_nodes
from sparse_triplets import (
    as_csr,
    assert_refused,
    assert_same_triplets,
    change_of_basis_shape,
    triplets_from,
)

transformation = velk.lagrange_to_legendre_basis_transformation

# Coefficient of P_a (column) in the Lagrange polynomial of local node k (row).
FIXED_TABLES = {
    1: [[0.5, -0.5], [0.5, 0.5]],
    2: [[1 / 6, -0.5, 1 / 3], [2 / 3, 0.0, -2 / 3], [1 / 6, 0.5, 1 / 3]],
}


def stacked(table, n_t, periodic=False):
    """Row a * n_t + u holds table[k][a] at the column of local node k of interval u; periodic
    columns wrap, and values that meet at one position are summed (zeros kept)."""
    p = len(table) - 1
    ncols = change_of_basis_shape(p, n_t, periodic)[1]
    entries = {}
    for a in range(p + 1):
        for u in range(n_t):
            for k in range(p + 1):
                key = (a * n_t + u, (u * p + k) % ncols)
                entries[key] = entries[key] + table[k][a] if key in entries else table[k][a]
    return triplets_from(entries)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((1, 1), ([0, 0, 1, 1], [0, 1, 0, 1], [0.5, 0.5, -0.5, 0.5])),
        ((1, 2), ([0, 0, 1, 1, 2, 2, 3, 3], [0, 1, 1, 2, 0, 1, 1, 2], [0.5, 0.5, 0.5, 0.5, -0.5, 0.5, -0.5, 0.5])),
        ((1, 2, True),
         ([0, 0, 1, 1, 2, 2, 3, 3], [0, 1, 0, 1, 0, 1, 0, 1], [0.5, 0.5, 0.5, 0.5, -0.5, 0.5, 0.5, -0.5])),
        ((1, 1, True), ([0, 1], [0, 0], [1.0, 0.0])),
        (
            (2, 1),
            (
                [0, 0, 0, 1, 1, 1, 2, 2, 2],
                [0, 1, 2, 0, 1, 2, 0, 1, 2],
                [0.16666666666666666, 0.6666666666666666, 0.16666666666666666, -0.5, 0.0, 0.5,
                 0.3333333333333333, -0.6666666666666666, 0.3333333333333333],
            ),
        ),
        ((2, 0), ([], [], [])),
        ((1, 0), ([], [], [])),
    ],
)
def test_stated_matrices(args, expected):
    assert_same_triplets(transformation(*args), expected)


@pytest.mark.parametrize("degree", [1, 2])
@pytest.mark.parametrize("n_t", [1, 2, 3, 7])
@pytest.mark.parametrize("periodic", [False, True])
def test_fixed_tables_stacked_per_degree_and_interval(degree, n_t, periodic):
    got = transformation(degree, n_t, periodic)
    as_csr(got, change_of_basis_shape(degree, n_t, periodic))
    assert_same_triplets(got, stacked(FIXED_TABLES[degree], n_t, periodic))


def test_degree_three_first_row():
    rows, cols, values = transformation(3, 1)
    assert rows[:5] == [0, 0, 0, 0, 1] and cols[:4] == [0, 1, 2, 3]
    np.testing.assert_allclose(values[:4], [0.125, 0.375, 0.375, 0.125], rtol=0, atol=1e-15)


@pytest.mark.parametrize("degree", range(3, 9))
def test_inverse_of_the_legendre_vandermonde_matrix(degree):
    """For p >= 3 the local table comes from n_t = 1; it holds the Legendre coefficients of the
    reference Lagrange polynomials, and every other n_t (periodic or not) stacks that same table."""
    single = transformation(degree, 1)
    local = as_csr(single, change_of_basis_shape(degree, 1)).toarray()
    assert len(single[0]) == (degree + 1) ** 2  # every entry stored, zeros included
    nodes = np.array(reference_nodes(degree))
    for k in range(degree + 1):
        unit = np.zeros(degree + 1)
        unit[k] = 1.0
        # The Lagrange polynomial of node k in powers of x (scipy's `lagrange` is deprecated).
        power = polynomial.polyfit(nodes, unit, degree)
        expected = legendre.poly2leg(power)
        np.testing.assert_allclose(local[:, k], np.pad(expected, (0, degree + 1 - len(expected))),
                                   rtol=0, atol=1e-10)
    np.testing.assert_allclose(local @ legendre.legvander(nodes, degree), np.eye(degree + 1), rtol=0,
                               atol=1e-12)
    table = [[0.0] * (degree + 1) for _ in range(degree + 1)]  # table[k][a], signed zeros kept
    for a, k, value in zip(*single, strict=True):
        table[k][a] = value
    for n_t, periodic in [(1, True), (2, False), (3, True), (5, False)]:
        assert_same_triplets(transformation(degree, n_t, periodic), stacked(table, n_t, periodic))


CONVERSIONS = [(p, 4, periodic) for p in range(1, 9) for periodic in (False, True)] + [
    (1, 1, True),
    (3, 1, True),
    (5, 1, False),
    (2, 9, True),
]


@pytest.mark.parametrize("degree, n_t, periodic", CONVERSIONS)
def test_nodal_values_become_legendre_coefficients(degree, n_t, periodic):
    rng = np.random.default_rng(1000 * degree + 10 * n_t + periodic)
    shape = change_of_basis_shape(degree, n_t, periodic)
    matrix = as_csr(transformation(degree, n_t, periodic), shape)
    nodal = rng.uniform(-1.0, 1.0, shape[1])  # a random continuous (or periodic) piecewise polynomial
    coefficients = matrix @ nodal
    local_nodes = np.linspace(-1.0, 1.0, degree + 1)
    local_values = [nodal[np.arange(u * degree, u * degree + degree + 1) % shape[1]] for u in range(n_t)]

    for u, values in enumerate(local_values):
        expected = legendre.legfit(local_nodes, values, degree)
        np.testing.assert_allclose(coefficients[u::n_t], expected, rtol=0, atol=1e-11)

    T = 2.5
    h = T / n_t
    basis = velk.LegendreBasis(degree, n_t, T)
    c = coefficients.tolist()
    for t in rng.uniform(0.0, T, 20):
        u = min(int(t / h), n_t - 1)
        expected = BarycentricInterpolator(u * h + (local_nodes + 1.0) * (h / 2), local_values[u])(t)
        assert basis.evaluate_at(t, c) == pytest.approx(expected, abs=1e-11)
    for g in range(shape[1]):  # back to the nodal values at the node times
        assert basis.evaluate_at(g * T / (n_t * degree), c) == pytest.approx(nodal[g], abs=1e-11)


def test_coefficients_of_a_polynomial_on_every_interval():
    """Nodal values of one cubic on [0, 1] give, on each interval, the Legendre coefficients of the
    cubic restricted to the interval and written in its local coordinate."""
    degree, n_t = 3, 5
    cubic = polynomial.Polynomial([0.3, -1.0, 2.0, 1.5])
    shape = change_of_basis_shape(degree, n_t)
    nodal = cubic(np.arange(shape[1]) / (n_t * degree))
    coefficients = as_csr(transformation(degree, n_t), shape) @ nodal
    for u in range(n_t):
        local = cubic(polynomial.Polynomial([(2 * u + 1) / (2 * n_t), 1 / (2 * n_t)]))  # x(xi)
        np.testing.assert_allclose(coefficients[u::n_t], legendre.poly2leg(local.coef), rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "args, kind, message",
    [
        ((0, 0, True), ValueError, "Periodic Lagrange bases require polynomial degree at least 1"),
        ((0, 3, True), ValueError, "Periodic Lagrange bases require polynomial degree at least 1"),
        ((2, 0, True), ValueError, "Periodic Lagrange bases require at least one interval"),
        ((0, 0, False), "InternalFailure", "Lagrange to Legendre conversion not meaningful for degree 0"),
        ((0, 4, False), "InternalFailure", "Lagrange to Legendre conversion not meaningful for degree 0"),
    ],
)
def test_refusals_in_their_precedence(args, kind, message):
    assert_refused(lambda: transformation(*args), kind, message)


def test_keywords_bind_like_positions_and_periodic_defaults_to_false():
    assert transformation(periodic=True, n_t=3, degree=2) == transformation(2, 3, True)
    assert transformation(2, 3) == transformation(2, 3, periodic=False)
    with pytest.raises(TypeError) as interpreter:
        operator.index(2.5)
    with pytest.raises(TypeError) as info:
        transformation(2.5, 3)
    assert str(info.value) == f"argument 'degree': {interpreter.value}"
