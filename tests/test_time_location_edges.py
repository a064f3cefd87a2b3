"""The edges of locating a time, in every evaluation path: single times (LegendreBasis and
LegendreBasisEvaluator), batches on the calling thread and on the worker pool, and within a batch
each of the four lanes of a vector step and the scalar tail after the last full step.

- Saturation of the interval index: t/h from 2**63 on (where a signed conversion would overflow),
  at and beyond 2**64 (where any conversion would), up to the largest double and infinity, must all
  land in the last interval at its right end; -0.0, negative times and NaN in the first.
- The sign of a zero sum: every sum starts from -0.0, so that coefficients of -0.0 give -0.0 where
  every term is -0.0, and +0.0 otherwise.

Expected values come from tests/reference_models.py and, where the sums are exact (small integer
coefficients at the interval ends), from numpy's Legendre series too.
"""

import math

import numpy as np
import pytest
from numpy.polynomial import legendre

import reference_models as ref
import velk
from reference_models import assert_identical

DEGREE, N_T, T = 3, 5, 1.25
H = T / N_T
# t/h just below 2**63, in [2**63, 2**64), exactly 2**64, above, the largest double, infinity.
FAR_TIMES = [H * 2.0**62, H * 1.5 * 2.0**63, H * 2.0**64, H * 1e30, 1.7976931348623157e308, math.inf]
NEAR_TIMES = [-0.0, 0.0, -1e-300, -5.0, -math.inf, math.nan]
EDGE_TIMES = FAR_TIMES + NEAR_TIMES
# Small integers, so that the sums at the interval ends are exact.
INTEGER_COEFFICIENTS = [float((7 * k) % 9 - 4) for k in range(N_T * (DEGREE + 1))]
NEGATIVE_ZEROS = [-0.0] * (N_T * (DEGREE + 1))
# Batch sizes: on the calling thread (two vector steps and a tail of three), on the pool in one
# piece, and split into pieces on the pool (whose last piece again ends in a tail of three).
BATCH_SIZES = [11, 4099, 65539]


def evaluator_with(coefficients):
    evaluator = velk.LegendreBasisEvaluator(DEGREE, N_T, T)
    evaluator.set_dofs(coefficients)
    return evaluator


@pytest.mark.parametrize("coefficients", [INTEGER_COEFFICIENTS, NEGATIVE_ZEROS], ids=["integers", "-0.0"])
def test_single_times_at_the_edges(coefficients):
    evaluator = evaluator_with(coefficients)
    basis = velk.LegendreBasis(DEGREE, N_T, T)
    for t in EDGE_TIMES:
        value = ref.value_at(DEGREE, N_T, T, coefficients, t)
        derivative = ref.derivative_at(DEGREE, N_T, T, coefficients, t)
        assert_identical(evaluator.evaluate_at(t), value)
        assert_identical(basis.evaluate_at(t, coefficients), value)
        assert_identical(evaluator.evaluate_derivative_at(t), derivative)
        assert_identical(basis.evaluate_all_basis_functions(t), ref.basis_values_at(DEGREE, N_T, T, t))
        assert_identical(basis.evaluate_all_basis_function_derivatives(t),
                         ref.basis_derivatives_at(DEGREE, N_T, T, t))


def test_far_times_evaluate_at_the_right_end_of_the_last_interval():
    evaluator = evaluator_with(INTEGER_COEFFICIENTS)
    last = np.array(INTEGER_COEFFICIENTS[N_T - 1 :: N_T])
    first = np.array(INTEGER_COEFFICIENTS[0::N_T])
    at_end = float(legendre.legval(1.0, last))
    slope_at_end = float(legendre.legval(1.0, legendre.legder(last))) * 2.0 / H
    for t in FAR_TIMES:
        assert evaluator.evaluate_at(t) == at_end
        assert evaluator.evaluate_derivative_at(t) == slope_at_end
    for t in NEAR_TIMES[:-1]:
        assert evaluator.evaluate_at(t) == float(legendre.legval(-1.0, first))


def test_zero_coefficients_keep_the_sign_of_their_sums():
    negative, positive = evaluator_with(NEGATIVE_ZEROS), evaluator_with([0.0] * len(NEGATIVE_ZEROS))
    # At the right end every P_j is 1 and every P'_j positive: all terms are -0.0.
    assert_identical(negative.evaluate_at(T), -0.0)
    assert_identical(negative.evaluate_derivative_at(T), -0.0)
    assert_identical(negative.evaluate_many(np.full(9, T)), [-0.0] * 9)
    assert_identical(positive.evaluate_at(T), 0.0)
    # At the left end P_1 = -1 turns its term into +0.0.
    assert_identical(negative.evaluate_at(0.0), 0.0)


@pytest.mark.parametrize("count", BATCH_SIZES)
@pytest.mark.parametrize("coefficients", [INTEGER_COEFFICIENTS, NEGATIVE_ZEROS], ids=["integers", "-0.0"])
@pytest.mark.parametrize("method, reference", [("evaluate_many", ref.value_at),
                                               ("evaluate_derivative_many", ref.derivative_at)])
def test_edge_times_in_every_lane_and_in_the_tail(count, coefficients, method, reference):
    evaluator = evaluator_with(coefficients)
    times = np.full(count, 0.3 * T)
    # Each edge time in lanes 0 to 3 of the first vector step, in the last full step and in each
    # position of the tail (the last three times); on the pool also at the start of its second piece.
    positions = [0, 1, 2, 3, count - 7, count - 6, count - 5, count - 4, count - 3, count - 2, count - 1]
    if count > 32768:
        positions += [32768, 32769, 32770, 32771]
    expected_ordinary = reference(DEGREE, N_T, T, coefficients, 0.3 * T)
    for t in EDGE_TIMES:
        times[:] = 0.3 * T
        times[positions] = t
        got = getattr(evaluator, method)(times)
        expected = reference(DEGREE, N_T, T, coefficients, t)
        assert_identical([got[k] for k in positions], [expected] * len(positions))
        others = np.delete(np.array(got), positions)
        assert (others.view(np.int64) == np.float64(expected_ordinary).view(np.int64)).all()
