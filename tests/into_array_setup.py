"""The space, the expansion and the pairs of methods that the tests of batches into arrays share."""

import numpy as np

import velk

DEGREE, N_T, T = 3, 7, 2.0
# Each method that writes into an array, with the list method whose results it must equal.
METHODS = [
    ("evaluate_many_into", "evaluate_many"),
    ("evaluate_derivative_many_into", "evaluate_derivative_many"),
]


def random_evaluator():
    """An evaluator of the space with random coefficients, the same at every call."""
    evaluator = velk.LegendreBasisEvaluator(DEGREE, N_T, T)
    evaluator.set_dofs(list(np.random.default_rng(1).standard_normal(N_T * (DEGREE + 1))))
    return evaluator
