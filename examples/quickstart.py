"""The main job in a few lines: nodes on [0, T], and a piecewise Legendre expansion evaluated at a
batch of times, values and derivatives, without the interpreter lock and in parallel."""

import numpy as np

import velk

T, n_t, degree = 2.0, 4, 3

# Equispaced Lagrange nodes of degree 3 on [0, 2] cut into 4 intervals (shared interval ends).
nodes = velk.get_lagrange_points(degree, n_t, T)
print(f"{len(nodes)} Lagrange nodes on [0, {T}]:", np.round(nodes, 3).tolist())

# A piecewise Legendre expansion: coefficient of P_j on interval i at index i + n_t*j.
# Here every interval carries P_1 only, so the function is a sawtooth rising from -1 to 1.
coefficients = np.zeros(n_t * (degree + 1))
coefficients[n_t * 1 : n_t * 2] = 1.0

evaluator = velk.LegendreBasisEvaluator(degree, n_t, T)
evaluator.set_dofs(coefficients)

times = np.linspace(0.0, T, 100_001)
values = evaluator.evaluate_many(times)
slopes = evaluator.evaluate_derivative_many(times)
print(f"evaluated {len(values)} times: value at t=0.25 is {evaluator.evaluate_at(0.25)}, "
      f"slope everywhere {slopes[12345]} (2/h with h = {T / n_t})")
print("min/max over the batch:", min(values), max(values))
