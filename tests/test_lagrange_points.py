"""get_lagrange_points: the node coordinates of continuous and periodic piecewise Lagrange bases."""

import math

import pytest

import velk
from reference_models import assert_identical, reference_points


@pytest.mark.parametrize(
    "args, points",
    [
        ((1, 2, 1.0), [0.0, 0.5, 1.0]),
        ((2, 2, 1.0), [0.0, 0.25, 0.5, 0.75, 1.0]),
        ((2, 2, 1.0, True), [0.0, 0.25, 0.5, 0.75]),
        ((3, 1, 1.0), [0.0, 0.3333333333333333, 0.6666666666666666, 1.0]),
        ((0, 3, 2.0), [2.0]),
        ((2, 0, 5.0), [5.0]),
    ],
)
def test_example_node_sets(args, points):
    assert_identical(velk.get_lagrange_points(*args), points)


def test_nodes_follow_the_operation_order_not_a_closed_formula():
    points = velk.get_lagrange_points(4, 10, 1.0)
    assert len(points) == 41
    assert points[3] == 0.07500000000000001
    assert points[6] == 0.15000000000000002
    assert points[-1] == 1.0


@pytest.mark.parametrize(
    "degree, n_t, T, periodic",
    [
        (4, 10, 1.0, False),
        (3, 7, 0.1 + 0.2, False),
        (3, 7, 0.1 + 0.2, True),
        (5, 13, 2.7, True),
        (7, 1000, 123.456, False),
        (1, 1, 1e-300, False),
        (2, 3, -1.5, False),
        (3, 4, 0.0, False),
        (2, 3, math.nan, False),
        (2, 3, math.inf, False),
        (2, 3, -math.inf, True),
        (0, 5, 3.0, False),
    ],
)
def test_nodes_match_the_reference_bit_for_bit(degree, n_t, T, periodic):
    points = velk.get_lagrange_points(degree, n_t, T, periodic)
    expected = reference_points(degree, n_t, T, periodic)
    assert len(points) == (n_t * degree if periodic else n_t * degree + 1)
    assert_identical(points, expected)


@pytest.mark.parametrize(
    "degree, n_t, message",
    [
        (0, 3, "Periodic Lagrange bases require polynomial degree at least 1"),
        (0, 0, "Periodic Lagrange bases require polynomial degree at least 1"),
        (2, 0, "Periodic Lagrange bases require at least one interval"),
    ],
)
def test_periodic_basis_refuses_degree_zero_before_no_intervals(degree, n_t, message):
    with pytest.raises(ValueError) as info:
        velk.get_lagrange_points(degree, n_t, 1.0, periodic=True)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)
    assert info.value.__cause__ is None


def test_non_periodic_degree_zero_or_no_intervals_give_only_the_end():
    assert velk.get_lagrange_points(0, 0, 4.0) == [4.0]
    assert velk.get_lagrange_points(0, 10**6, 4.0, False) == [4.0]
