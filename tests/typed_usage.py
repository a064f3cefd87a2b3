"""Typed use of velk, checked with mypy --strict by test_typing.py (and never run): every function
and method as a typed caller writes it, with the result types the stubs promise, and the misuses
that the stubs must refuse. Under --strict an ignore that is not needed is an error, so each
`type: ignore` below asserts that mypy rejects its line."""

from array import array
from typing import assert_type

import numpy as np

import velk

Triplets = tuple[list[int], list[int], list[float]]

assert_type(velk.sum_as_string(2**64 - 1, True), str)
assert_type(velk.sum_as_string(np.uint64(7), b=np.int8(1)), str)

assert_type(velk.get_lagrange_points(2, 3, 1.0), list[float])
assert_type(velk.get_lagrange_points(np.uint8(2), n_t=3, T=np.float32(2), periodic=True), list[float])
assert_type(velk.lagrange_to_legendre_basis_transformation(3, 4), Triplets)
assert_type(velk.lagrange_prolongation_matrix(2, 5, 3, periodic=np.True_.item()), Triplets)
rows, cols, values = velk.lagrange_to_legendre_basis_transformation(2, 3, periodic=True)
assert_type(rows, list[int])
assert_type(values, list[float])

basis = velk.LegendreBasis(1, 2, 2)
assert_type(basis, velk.LegendreBasis)
assert_type(basis.evaluate_at(0.75, [1, 2.0, np.float32(3), np.float64(4)]), float)
assert_type(basis.evaluate_at(t=np.float64(0.75), legendre_vals=(1.0, 2.0, 3.0, 4.0)), float)
assert_type(basis.evaluate_all_basis_functions(1), list[float])
assert_type(basis.evaluate_all_basis_function_derivatives(0.75), list[float])

evaluator = velk.LegendreBasisEvaluator(degree=1, n_t=2, T=2.0)
assert_type(evaluator.set_dofs(range(4)), None)
evaluator.set_dofs(np.linspace(0.0, 1.0, 4))
assert_type(evaluator.evaluate_at(0.75), float)
assert_type(evaluator.evaluate_derivative_at(0.75), float)
assert_type(evaluator.evaluate_many(np.linspace(0.0, 2.0, 5)), list[float])
assert_type(evaluator.evaluate_derivative_many(np.zeros((2, 3))), list[float])
evaluator.evaluate_many(array("d", [0.5, 1.5]))
evaluator.evaluate_many(memoryview(bytes(16)).cast("d"))

# Refused by the module at run time, and by the stubs.
velk.get_lagrange_points(1.5, 2, 1.0)  # type: ignore[arg-type]
velk.get_lagrange_points(1, 2, "1.0")  # type: ignore[arg-type]
velk.get_lagrange_points(1, 2, 1.0, periodic=1)  # type: ignore[arg-type]
velk.get_lagrange_points(1, 2)  # type: ignore[call-arg]
velk.lagrange_prolongation_matrix(1, 2, 3, False, 4)  # type: ignore[call-arg]
basis.evaluate_at(0.5, "1234")  # type: ignore[arg-type]
basis.evaluate_at(0.5, {0: 1.0})  # type: ignore[arg-type]
evaluator.set_dofs(None)  # type: ignore[arg-type]
evaluator.evaluate_many([0.5, 1.5])  # type: ignore[arg-type]
evaluator.evaluate_at(t=None)  # type: ignore[arg-type]
_ = evaluator.dofs  # type: ignore[attr-defined]


class Derived(velk.LegendreBasisEvaluator):  # type: ignore[misc]
    pass
