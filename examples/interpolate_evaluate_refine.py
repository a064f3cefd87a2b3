"""The main job, step by step:

1. interpolate a function at the Lagrange points of [0, T] cut into n_t intervals,
2. change the nodal values into Legendre coefficients,
3. evaluate the expansion and its derivative at 10^5 times with LegendreBasisEvaluator,
4. prolongate the nodal values to a finer partition, where they describe the same function.

The sparse matrices are applied with numpy alone; examples/sparse_with_scipy.py does the same with
scipy.sparse.

Run: python3 examples/interpolate_evaluate_refine.py
"""

import time

import numpy as np
import numpy.typing as npt

import velk

Array = npt.NDArray[np.float64]
Triplets = tuple[list[int], list[int], list[float]]

T = 2.0  # the time span [0, T]
DEGREE = 3  # polynomial degree on every interval
NT_COARSE = 4  # intervals of the coarse partition
NT_FINE = 12  # intervals of the fine partition (a refinement of the coarse one: 3 per interval)
N_TIMES = 100_000


def f(t: Array) -> Array:
    return np.sin(np.pi * t) * np.exp(-t / 2.0)


def df(t: Array) -> Array:
    return (np.pi * np.cos(np.pi * t) - 0.5 * np.sin(np.pi * t)) * np.exp(-t / 2.0)


def apply(matrix: Triplets, x: Array, n_rows: int) -> Array:
    """A @ x for a sparse matrix A given as (rows, cols, values)."""
    rows, cols, values = matrix
    y = np.zeros(n_rows)
    np.add.at(y, rows, np.asarray(values) * x[cols])
    return y


def legendre_coefficients(nodal: Array, n_t: int) -> Array:
    """The Legendre coefficients of the piecewise interpolant with these nodal values: the
    coefficient of P_j on interval i at index i + n_t*j. The change of basis works on reference
    coordinates, so it takes no T."""
    change = velk.lagrange_to_legendre_basis_transformation(DEGREE, n_t)
    return apply(change, nodal, n_t * (DEGREE + 1))


def evaluator_for(nodal: Array, n_t: int) -> velk.LegendreBasisEvaluator:
    evaluator = velk.LegendreBasisEvaluator(DEGREE, n_t, T)
    evaluator.set_dofs(legendre_coefficients(nodal, n_t))
    return evaluator


def main() -> None:
    # 1. Interpolate f at the n_t*p + 1 Lagrange points.
    nodes = np.array(velk.get_lagrange_points(DEGREE, NT_COARSE, T))
    nodal = f(nodes)
    print(f"{len(nodes)} Lagrange points of degree {DEGREE} on [0, {T}] cut into {NT_COARSE} "
          "intervals")

    # 2. + 3. Change to Legendre coefficients and evaluate at a batch of times.
    evaluator = evaluator_for(nodal, NT_COARSE)
    at_nodes = np.array(evaluator.evaluate_many(nodes))
    print(f"the expansion passes through the nodal values: max |u - f| at the nodes = "
          f"{np.max(np.abs(at_nodes - nodal)):.1e}")

    times = np.linspace(0.0, T, N_TIMES)
    start = time.perf_counter()
    values = np.array(evaluator.evaluate_many(times))
    slopes = np.array(evaluator.evaluate_derivative_many(times))
    elapsed = time.perf_counter() - start
    print(f"values and derivatives at {N_TIMES} times in {elapsed * 1e3:.1f} ms: "
          f"max |u - f| = {np.max(np.abs(values - f(times))):.1e}, "
          f"max |u' - f'| = {np.max(np.abs(slopes - df(times))):.1e}")

    # 4. Prolongate the nodal values to the fine partition (the matrix works on [0, 1]: it only
    # depends on the interval counts and the degree).
    prolongation = velk.lagrange_prolongation_matrix(NT_COARSE, NT_FINE, DEGREE)
    fine_nodal = apply(prolongation, nodal, NT_FINE * DEGREE + 1)
    fine = evaluator_for(fine_nodal, NT_FINE)
    fine_values = np.array(fine.evaluate_many(times))
    print(f"prolongated to {NT_FINE} intervals ({len(fine_nodal)} nodal values), the function is "
          f"unchanged: max |u_fine - u| = {np.max(np.abs(fine_values - values)):.1e}")

    # Interpolating f on the fine partition directly is more accurate, by about 3^(p+1).
    fine_nodes = np.array(velk.get_lagrange_points(DEGREE, NT_FINE, T))
    direct = np.array(evaluator_for(f(fine_nodes), NT_FINE).evaluate_many(times))
    print(f"interpolating f on {NT_FINE} intervals instead: "
          f"max |u - f| = {np.max(np.abs(direct - f(times))):.1e}")


if __name__ == "__main__":
    main()
