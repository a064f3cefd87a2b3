"""An adaptive dG solve: the heat equation u_t = u_xx on (0, 1) x (0, T], u = 0 at x = 0 and 1,
u(x, 0) = sin(pi x) + sin(8 pi x), with finite differences in space and dG(q) in time, refined until
the error estimate sqrt(sum eta_i^2) from LegendreBasis.error_indicators meets a tolerance.

    python examples/adaptive_dg.py [TOLERANCE]

After each solve, error_indicators(U, u0, M) gives eta_i = |[U]_i|_M ||theta_i||, the norm of the
Radau reconstruction minus U on interval i (jumps in the norm of the spatial mass matrix M), and
sqrt(sum eta_i^2) estimates the L2(0, T; M) error of U. The example prints the estimate beside the
true error of U (the semi-discrete solution is known: each sine is an eigenvector of the finite
difference Laplacian) and their ratio, the effectivity, which approaches 1 as the steps shrink.

The fast sine mode decays within the first steps, so the indicators are largest there: each round
marks the intervals with the largest eta_i that together hold half of sum eta_i^2 (Doerfler
marking) and cuts them in two with LegendreBasis.refine(marked), so the steps grade themselves
towards t = 0. Each solve is LegendreBasis.dg_solve(M, A, u0), which steps through the intervals
and factors one shifted matrix per distinct step length.
"""

import sys

import numpy as np
import numpy.typing as npt
import scipy.sparse

import velk

N_X, T, DEGREE = 63, 0.1, 2  # interior points, end time, degree in time
FloatArray = npt.NDArray[np.float64]


def true_error(basis: velk.LegendreBasis, coefficients: FloatArray, x: FloatArray, dx: float) -> float:
    """The L2(0, T; M) error of U against the semi-discrete solution, by Gauss quadrature."""
    nodes, weights = basis.quadrature(DEGREE + 4)
    rates = [4.0 / dx**2 * np.sin(k * np.pi * dx / 2) ** 2 for k in (1, 8)]
    exact = (np.exp(-rates[0] * nodes)[:, None] * np.sin(np.pi * x)
             + np.exp(-rates[1] * nodes)[:, None] * np.sin(8 * np.pi * x))
    difference = basis.evaluate(coefficients, nodes) - exact
    return float(np.sqrt(np.sum(weights[:, None] * difference**2) * dx))


def main() -> None:
    tolerance = float(sys.argv[1]) if len(sys.argv) > 1 else 1e-5
    x = np.linspace(0.0, 1.0, N_X + 2)[1:-1]
    dx = float(x[1] - x[0])
    mass = scipy.sparse.csr_array(scipy.sparse.eye_array(N_X) * dx)
    stiffness = scipy.sparse.csr_array(
        scipy.sparse.diags_array([-1.0, 2.0, -1.0], offsets=[-1, 0, 1], shape=(N_X, N_X)) / dx)
    u0 = np.sin(np.pi * x) + np.sin(8 * np.pi * x)

    basis = velk.LegendreBasis(DEGREE, 4, T)
    print(f"dG({DEGREE}), tolerance {tolerance:.1e}")
    print("   n_t   estimate   true error  effectivity  marked  shortest step  longest step")
    for _ in range(60):
        coefficients = basis.dg_solve(mass, stiffness, u0)  # M U' + A U = 0, interval by interval
        eta = basis.error_indicators(coefficients, u0, mass)
        estimate = float(np.sqrt(np.sum(eta**2)))
        error = true_error(basis, coefficients, x, dx)
        # Doerfler marking: the largest indicators that hold half of the estimate's square.
        order = np.argsort(eta**2)[::-1]
        count = int(np.searchsorted(np.cumsum(eta[order] ** 2), 0.5 * estimate**2)) + 1
        marked = order[:count]
        steps = np.diff(basis.breakpoints)
        print(f"{basis.n_t:6d}  {estimate:9.3e}  {error:11.3e}  {estimate / error:11.4f}  {count:6d}"
              f"  {steps.min():13.2e}  {steps.max():12.2e}")
        if estimate <= tolerance:
            break
        basis = basis.refine(np.sort(marked))
    assert estimate <= tolerance, "the tolerance was not met"
    assert abs(estimate / error - 1.0) < 0.1, "the estimate is far from the true error"
    print(f"met: estimate {estimate:.3e} <= {tolerance:.1e} with n_t = {basis.n_t}")


if __name__ == "__main__":
    main()
