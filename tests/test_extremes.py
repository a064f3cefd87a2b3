"""Extreme inputs that give results: sums near 2**64, T of 0, negative, infinite and NaN, and a batch
of 10**7 times (oversized ones, refused, are in test_oversized_inputs.py)."""

import math

import numpy as np
import pytest

import velk


def test_sum_as_string_is_exact_near_two_to_the_64():
    assert velk.sum_as_string(2**64 - 1, 2**64 - 1) == str(2**65 - 2)
    assert velk.sum_as_string(2**64 - 1, 0) == str(2**64 - 1)
    with pytest.raises(OverflowError):
        velk.sum_as_string(2**64, 0)


SPECIAL_T = [0.0, -0.0, -2.0, math.inf, -math.inf, math.nan]
SPECIAL_TIMES = [0.0, -0.0, 0.5, -1.0, 3.0, math.inf, -math.inf, math.nan, 5e-324, 1.7976931348623157e308]


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


@pytest.mark.parametrize("T", SPECIAL_T, ids=repr)
def test_special_end_times_give_results_not_failures(T):
    points = velk.get_lagrange_points(2, 3, T)
    assert len(points) == 7 and same(points[-1], T)
    assert len(velk.get_lagrange_points(2, 3, T, True)) == 6
    basis = velk.LegendreBasis(2, 3, T)
    evaluator = velk.LegendreBasisEvaluator(2, 3, T)
    coefficients = [float(k) for k in range(9)]
    evaluator.set_dofs(coefficients)
    times = np.array(SPECIAL_TIMES * 300)  # 3000 times: the parallel path too
    values = evaluator.evaluate_many(times)
    derivatives = evaluator.evaluate_derivative_many(times)
    for k, t in enumerate(SPECIAL_TIMES):
        value = evaluator.evaluate_at(t)
        assert same(values[k], value) and same(values[k + len(SPECIAL_TIMES)], value)
        assert same(derivatives[k], evaluator.evaluate_derivative_at(t))
        assert same(basis.evaluate_at(t, coefficients), value)
        assert len(basis.evaluate_all_basis_functions(t)) == 9
        assert len(basis.evaluate_all_basis_function_derivatives(t)) == 9


def test_batch_of_ten_million_times_matches_single_times():
    evaluator = velk.LegendreBasisEvaluator(3, 1000, 1.0)
    evaluator.set_dofs(list(np.random.default_rng(5).standard_normal(4000)))
    times = np.linspace(-0.25, 1.25, 10**7)
    values = evaluator.evaluate_many(times)
    assert len(values) == 10**7
    for k in range(0, 10**7, 99991):
        assert values[k] == evaluator.evaluate_at(float(times[k]))
