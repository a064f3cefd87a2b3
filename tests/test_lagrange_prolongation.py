"""lagrange_prolongation_matrix: the sparse matrix that carries nodal coefficients of a piecewise Lagrange
function from a coarse partition of [0, 1] to a fine one, continuous or periodic, nested or not."""

import math
import operator

import numpy as np
import pytest
import scipy.sparse
from numpy.polynomial import legendre
from scipy.interpolate import BarycentricInterpolator

import velk
from reference_models import reference_prolongation
from sparse_triplets import (
    as_csr,
    assert_refused,
    assert_same_triplets,
    prolongation_shape,
)

prolongation = velk.lagrange_prolongation_matrix


@pytest.mark.parametrize(
    "args, expected",
    [
        ((1, 2, 1), ([0, 1, 1, 2], [0, 0, 1, 1], [1.0, 0.5, 0.5, 1.0])),
        ((1, 2, 1, True), ([0, 1], [0, 0], [1.0, 1.0])),
        ((1, 1, 3), ([0, 1, 2, 3], [0, 1, 2, 3], [1.0, 1.0, 1.0, 1.0])),
        ((3, 3, 2, True), ([0, 1, 2, 3, 4, 5], [0, 1, 2, 3, 4, 5], [1.0] * 6)),
        (
            (1, 2, 2),
            (
                [0, 1, 1, 1, 2, 3, 3, 3, 4],
                [0, 0, 1, 2, 1, 0, 1, 2, 2],
                [1.0, 0.375, 0.75, -0.125, 1.0, -0.12499999999999999, 0.7499999999999999,
                 0.37499999999999994, 1.0],
            ),
        ),
        ((2, 1, 1), ([0, 1], [0, 2], [1.0, 1.0])),
    ],
)
def test_stated_matrices(args, expected):
    assert_same_triplets(prolongation(*args), expected)


CASES = [
    (1, 2, 1, False),
    (2, 6, 2, False),
    (3, 7, 3, False),
    (5, 2, 4, False),
    (7, 3, 5, False),
    (4, 9, 6, False),
    (3, 10, 8, False),
    (6, 4, 7, False),
    (10, 33, 3, False),
    (1, 5, 3, True),
    (1, 1, 2, True),
    (2, 6, 2, True),
    (3, 7, 4, True),
    (5, 2, 3, True),
    (4, 4, 3, True),
    (6, 11, 6, True),
]


@pytest.mark.parametrize("nt_coarse, nt_fine, degree, periodic", CASES)
def test_matrix_is_bit_identical_to_the_barycentric_rows(nt_coarse, nt_fine, degree, periodic):
    got = prolongation(nt_coarse, nt_fine, degree, periodic)
    as_csr(got, prolongation_shape(nt_coarse, nt_fine, degree, periodic))
    assert_same_triplets(got, reference_prolongation(nt_coarse, nt_fine, degree, periodic))


@pytest.mark.parametrize("nt_coarse, nt_fine, degree, periodic", CASES)
def test_structure_of_the_result(nt_coarse, nt_fine, degree, periodic):
    shape = prolongation_shape(nt_coarse, nt_fine, degree, periodic)
    rows, cols, values = prolongation(nt_coarse, nt_fine, degree, periodic)
    # Every fine node has a row, no exact zero is stored, and every row sums to one.
    assert sorted(set(rows)) == list(range(shape[0]))
    assert all(v != 0.0 for v in values)
    matrix = as_csr((rows, cols, values), shape)
    np.testing.assert_allclose(np.asarray(matrix.sum(axis=1)).ravel(), 1.0, rtol=0, atol=1e-13)
    if not periodic:
        assert (rows[-1], cols[-1], values[-1]) == (shape[0] - 1, shape[1] - 1, 1.0)
        assert rows[-2] < rows[-1]


@pytest.mark.parametrize("nt_coarse, factor, degree", [(2, 3, 2), (1, 4, 3), (3, 2, 1), (2, 2, 5)])
@pytest.mark.parametrize("periodic", [False, True])
def test_fine_nodes_on_coarse_nodes_hold_a_single_one(nt_coarse, factor, degree, periodic):
    nt_fine = nt_coarse * factor
    rows, cols, values = prolongation(nt_coarse, nt_fine, degree, periodic)
    nrows, ncols = prolongation_shape(nt_coarse, nt_fine, degree, periodic)
    for v in range(0, nrows, factor):
        row = [(c, x) for r, c, x in zip(rows, cols, values, strict=True) if r == v]
        assert row == [((v // factor) % ncols, 1.0)]


def coinciding_rows(nt_coarse, nt_fine, nrows):
    """The fine nodes v < nrows on coarse nodes: the multiples of nt_fine / gcd(nt_coarse, nt_fine)."""
    step = nt_fine // math.gcd(nt_coarse, nt_fine)
    return range(0, nrows, step)


# Counts at which the rounded local coordinate misses coarse nodes by more than 1e-14: equal
# partitions, nested refinements and non-nested ones with common nodes.
LARGE_COUNTS = [
    (34, 34, 7, False),
    (34, 34, 7, True),
    (1000, 1000, 7, False),
    (1000, 1000, 3, True),
    (10**4, 2 * 10**4, 3, False),
    (3000, 6000, 2, True),
    (600, 1500, 4, False),
    (999, 3 * 999, 5, True),
]


@pytest.mark.parametrize("nt_coarse, nt_fine, degree, periodic", LARGE_COUNTS)
def test_fine_nodes_on_coarse_nodes_at_large_counts(nt_coarse, nt_fine, degree, periodic):
    shape = prolongation_shape(nt_coarse, nt_fine, degree, periodic)
    got = prolongation(nt_coarse, nt_fine, degree, periodic)
    matrix = as_csr(got, shape)
    on_nodes = coinciding_rows(nt_coarse, nt_fine, shape[0])
    # Exactly one entry, 1.0, in the row of a fine node on a coarse node; p + 1 in every other row.
    assert len(got[0]) == len(on_nodes) + (shape[0] - len(on_nodes)) * (degree + 1)
    fine_on_coarse = np.array(on_nodes)
    coarse = (fine_on_coarse * nt_coarse // nt_fine) % shape[1]
    picked = matrix[fine_on_coarse]
    assert picked.nnz == len(on_nodes)
    assert (picked != scipy.sparse.csr_matrix((np.ones(len(on_nodes)), (np.arange(len(on_nodes)), coarse)),
                                              shape=picked.shape)).nnz == 0
    if nt_coarse == nt_fine:
        assert (matrix != scipy.sparse.identity(shape[0], format="csr")).nnz == 0
    # Coarse nodal values come back exactly at the fine nodes on them.
    nodal = np.random.default_rng(nt_coarse).uniform(-1.0, 1.0, shape[1])
    np.testing.assert_array_equal((matrix @ nodal)[fine_on_coarse], nodal[coarse])


def test_row_of_a_nested_refinement_on_a_coarse_node_copies_it():
    rows, cols, values = prolongation(10**4, 2 * 10**4, 3)
    first = rows.index(30030)
    assert (rows[first:first + 2], cols[first], values[first]) == ([30030, 30031], 15015, 1.0)


@pytest.mark.parametrize("nt_coarse, nt_fine, degree, periodic",
                         [(34, 34, 7, True), (100, 300, 4, False), (35, 91, 3, True), (1000, 2000, 3, False)])
def test_other_rows_keep_the_barycentric_values_at_large_counts(nt_coarse, nt_fine, degree, periodic):
    assert_same_triplets(prolongation(nt_coarse, nt_fine, degree, periodic),
                         reference_prolongation(nt_coarse, nt_fine, degree, periodic))


PARTITIONS = [(2, 6), (3, 7), (5, 2)]  # nested, non-nested, coarser


@pytest.mark.parametrize("nt_coarse, nt_fine", PARTITIONS)
@pytest.mark.parametrize("degree", [1, 2, 3, 4])
def test_polynomials_up_to_the_degree_are_reproduced(nt_coarse, nt_fine, degree):
    shape = prolongation_shape(nt_coarse, nt_fine, degree)
    matrix = as_csr(prolongation(nt_coarse, nt_fine, degree), shape)
    coarse_x = np.arange(shape[1]) / (nt_coarse * degree)
    fine_x = np.arange(shape[0]) / (nt_fine * degree)
    # Columns: P_0 ... P_p of 2x - 1, a basis of all polynomials of degree <= p.
    coarse_values = legendre.legvander(2.0 * coarse_x - 1.0, degree)
    fine_values = legendre.legvander(2.0 * fine_x - 1.0, degree)
    np.testing.assert_allclose(matrix @ coarse_values, fine_values, rtol=0, atol=1e-12)


def coarse_interpolant_at(x, nt_coarse, degree, nodal, periodic):
    """The coarse piecewise interpolant of the nodal values at the points x, interval by interval."""
    ncols = len(nodal)
    result = np.empty_like(x)
    for n, point in enumerate(x):
        u = min(math.floor(point * nt_coarse), nt_coarse - 1)
        globals_ = np.arange(u * degree, u * degree + degree + 1)
        nodes = globals_ / (nt_coarse * degree)
        local = nodal[globals_ % ncols] if periodic else nodal[globals_]
        result[n] = BarycentricInterpolator(nodes, local)(point)
    return result


@pytest.mark.parametrize("nt_coarse, nt_fine", [*PARTITIONS, (1, 3), (4, 4)])
@pytest.mark.parametrize("degree", [1, 2, 3, 4])
@pytest.mark.parametrize("periodic", [False, True])
def test_piecewise_interpolants_are_reproduced(nt_coarse, nt_fine, degree, periodic):
    shape = prolongation_shape(nt_coarse, nt_fine, degree, periodic)
    matrix = as_csr(prolongation(nt_coarse, nt_fine, degree, periodic), shape)
    coarse_x = np.arange(shape[1]) / (nt_coarse * degree)
    fine_x = np.arange(shape[0]) / (nt_fine * degree)

    def f(x):  # a periodic function on [0, 1]
        return np.sin(2 * np.pi * x) + 0.5 * np.cos(6 * np.pi * x) + 0.25

    nodal = f(coarse_x)
    expected = coarse_interpolant_at(fine_x, nt_coarse, degree, nodal, periodic)
    np.testing.assert_allclose(matrix @ nodal, expected, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "args, kind, message",
    [
        ((0, 0, 0, True), ValueError, "Periodic Lagrange bases require polynomial degree at least 1"),
        ((1, 1, 0, True), ValueError, "Periodic Lagrange bases require polynomial degree at least 1"),
        ((0, 2, 1, True), ValueError, "Periodic Lagrange prolongation requires positive interval counts"),
        ((2, 0, 3, True), ValueError, "Periodic Lagrange prolongation requires positive interval counts"),
        ((0, 0, 2, True), ValueError, "Periodic Lagrange prolongation requires positive interval counts"),
        ((0, 0, 0, False), "InternalFailure", "Lagrange prolongation requires polynomial degree at least 1"),
        ((3, 4, 0, False), "InternalFailure", "Lagrange prolongation requires polynomial degree at least 1"),
        ((0, 0, 1, False), "InternalFailure", "Lagrange prolongation requires at least one coarse interval"),
        ((0, 3, 2, False), "InternalFailure", "Lagrange prolongation requires at least one coarse interval"),
        ((1, 0, 1, False), "InternalFailure", "Lagrange prolongation requires at least one fine interval"),
    ],
)
def test_refusals_in_their_precedence(args, kind, message):
    assert_refused(lambda: prolongation(*args), kind, message)


def test_keywords_bind_like_positions_and_periodic_defaults_to_false():
    assert prolongation(periodic=True, degree=2, nt_fine=5, nt_coarse=3) == prolongation(3, 5, 2, True)
    assert prolongation(3, 5, 2) == prolongation(3, 5, 2, periodic=False)
    with pytest.raises(TypeError) as interpreter:
        operator.index(2.0)
    with pytest.raises(TypeError) as info:
        prolongation(1, 2.0, 1)
    assert str(info.value) == f"argument 'nt_fine': {interpreter.value}"
