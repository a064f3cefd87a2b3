"""LegendreBasis: values of an expansion whose coefficients come with every call, and the values and
derivatives of all basis functions, in the layout coefficient (interval i, degree j) -> i + n_t * j."""

import math

import numpy as np
import pytest
from numpy.polynomial import legendre

import reference_models as ref
import velk
from reference_models import assert_identical

INTERNAL_FAILURE_SHORT = "Matrix view: input data buffer too small."

# (degree, n_t, T) and times that cover interiors, interval ends, outside [0, T], infinities and NaN.
SPACES = [(1, 2, 2.0), (2, 3, 0.3), (3, 1, 1.0), (5, 7, 2.5), (6, 4, -2.0), (0, 3, 1.5), (9, 10, 1e-3)]


def times_for(n_t, T):
    h = T / n_t
    interior_ends = [float(k) * h for k in range(n_t + 1)]
    return [
        *interior_ends,
        0.37 * T, 0.999 * T, -0.25 * T, 2.0 * T, math.inf, -math.inf, math.nan, -0.0, float(np.nextafter(T, 0.0))
    ]


def test_example_basis_values_and_expansion_values():
    basis = velk.LegendreBasis(1, 2, 2.0)
    assert_identical(basis.evaluate_all_basis_functions(0.75), [1.0, 0.0, 0.5, 0.0])
    assert_identical(basis.evaluate_all_basis_functions(1.75), [0.0, 1.0, 0.0, 0.5])
    assert_identical(basis.evaluate_all_basis_functions(-3.0), [1.0, 0.0, -1.0, 0.0])
    assert_identical(basis.evaluate_all_basis_functions(5.0), [0.0, 1.0, 0.0, 1.0])
    assert basis.evaluate_at(0.75, [1.0, 2.0, 3.0, 4.0]) == 2.5
    assert basis.evaluate_at(1.75, [1.0, 2.0, 3.0, 4.0]) == 4.0
    assert_identical(basis.evaluate_all_basis_function_derivatives(0.75), [0.0, 0.0, 2.0, 0.0])
    # Slope of P_2 at xi = 0.5 is 1.5, times 2 / h with h = 1.
    assert_identical(
        velk.LegendreBasis(2, 2, 2.0).evaluate_all_basis_function_derivatives(0.75),
        [0.0, 0.0, 2.0, 0.0, 3.0, 0.0],
    )


@pytest.mark.parametrize("degree, n_t, T", SPACES)
def test_basis_values_and_derivatives_match_the_reference_bit_for_bit(degree, n_t, T):
    basis = velk.LegendreBasis(degree, n_t, T)
    for t in times_for(n_t, T):
        assert_identical(basis.evaluate_all_basis_functions(t), ref.basis_values_at(degree, n_t, T, t))
        assert_identical(
            basis.evaluate_all_basis_function_derivatives(t), ref.basis_derivatives_at(degree, n_t, T, t)
        )


@pytest.mark.parametrize("degree, n_t, T", SPACES)
def test_expansion_values_match_the_reference_and_the_basis_sum(degree, n_t, T):
    basis = velk.LegendreBasis(degree, n_t, T)
    coefficients = list(np.random.default_rng(degree * 100 + n_t).uniform(0.5, 2.0, n_t * (degree + 1)))
    for t in times_for(n_t, T):
        value = basis.evaluate_at(t, coefficients)
        assert_identical(value, ref.value_at(degree, n_t, T, coefficients, t))
        basis_sum = -0.0
        for c, b in zip(coefficients, basis.evaluate_all_basis_functions(t), strict=True):
            basis_sum += c * b
        assert_identical(value, basis_sum)


@pytest.mark.parametrize("degree, n_t, T", [(4, 5, 3.0), (7, 3, 0.3), (2, 1, 1.0), (10, 8, 100.0)])
def test_values_agree_with_numpy_legval(degree, n_t, T):
    basis = velk.LegendreBasis(degree, n_t, T)
    coefficients = np.random.default_rng(degree).standard_normal(n_t * (degree + 1))
    h = T / n_t
    for t in np.random.default_rng(n_t).uniform(0.0, T, 50):
        i = min(int(t // h), n_t - 1)
        xi = 2.0 * (t - (i + 0.5) * h) / h
        expected = legendre.legval(xi, coefficients[i::n_t])
        assert basis.evaluate_at(t, coefficients) == pytest.approx(expected, rel=1e-12, abs=1e-12)
        values = np.array(basis.evaluate_all_basis_functions(t)).reshape(degree + 1, n_t)
        assert values[:, i] == pytest.approx(legendre.legvander([xi], degree)[0], rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("degree", [2, 3, 4, 5, 6])
@pytest.mark.parametrize("n_t, T", [(1, 1.0), (3, 1.0), (3, 0.3), (4, 2.5)])
def test_basis_derivatives_at_interval_ends_are_the_true_slopes(degree, n_t, T):
    basis = velk.LegendreBasis(degree, n_t, T)
    h = T / n_t
    for t in [float(k) * h for k in range(n_t + 1)] + [T]:
        i, xi, _ = ref.locate(n_t, T, t)
        derivatives = np.array(basis.evaluate_all_basis_function_derivatives(t)).reshape(degree + 1, n_t)
        slopes = [legendre.legval(xi, legendre.legder(np.eye(degree + 1)[j])) * 2.0 / h for j in range(degree + 1)]
        assert derivatives[:, i] == pytest.approx(slopes, rel=1e-12, abs=1e-12)
        assert np.count_nonzero(np.delete(derivatives, i, axis=1)) == 0


def test_nan_time_gives_interval_zero_with_nan_local_coordinate():
    values = velk.LegendreBasis(2, 3, 1.0).evaluate_all_basis_functions(math.nan)
    assert values[0] == 1.0
    assert math.isnan(values[3]) and math.isnan(values[6])
    assert [v for k, v in enumerate(values) if k not in (0, 3, 6)] == [0.0] * 6


def test_degree_zero_gives_the_coefficient_of_the_interval_and_zero_slopes():
    basis = velk.LegendreBasis(0, 3, 3.0)
    for t, expected in [(0.5, 10.0), (1.5, 20.0), (2.5, 30.0), (-1.0, 10.0), (7.0, 30.0)]:
        assert basis.evaluate_at(t, [10.0, 20.0, 30.0]) == expected
        assert_identical(basis.evaluate_all_basis_function_derivatives(t), [0.0, 0.0, 0.0])


def test_surplus_coefficients_are_ignored():
    basis = velk.LegendreBasis(2, 3, 1.0)
    coefficients = [float(k + 1) for k in range(9)]
    for t in (0.1, 0.5, 0.9):
        assert basis.evaluate_at(t, [*coefficients, 1e300, math.nan]) == basis.evaluate_at(t, coefficients)


@pytest.mark.parametrize("length", [0, 1, 8])
def test_too_few_coefficients_fail_with_internal_failure(length):
    basis = velk.LegendreBasis(2, 3, 1.0)
    with pytest.raises(BaseException) as info:
        basis.evaluate_at(0.5, [1.0] * length)
    assert type(info.value).__name__ == "InternalFailure"
    assert info.value.args == (INTERNAL_FAILURE_SHORT,)
    assert basis.evaluate_at(0.5, [1.0] * 9) == ref.value_at(2, 3, 1.0, [1.0] * 9, 0.5)


@pytest.mark.parametrize(
    "call",
    [
        lambda basis: basis.evaluate_at(0.5, []),
        lambda basis: basis.evaluate_all_basis_functions(0.5),
        lambda basis: basis.evaluate_all_basis_function_derivatives(0.5),
    ],
)
def test_space_without_intervals_constructs_but_refuses_evaluation(call):
    basis = velk.LegendreBasis(2, 0, 1.0)
    with pytest.raises(ValueError) as info:
        call(basis)
    assert str(info.value)
