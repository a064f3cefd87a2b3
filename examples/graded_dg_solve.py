"""dG(2) in time on a mesh graded towards t = 0, for a solution that is rough there:
u' = lam u + f on (0, 1], u(0) = 1, with f chosen so that u(t) = 1 + sqrt(t), whose derivative is
infinite at t = 0. Equal steps lose the order of the method to the first interval; steps graded as
t_i = T (i/n_t)^q with q = 6 keep it (the L2 order degree + 1). Then a refinement of the first
intervals, the transfer of the solution onto it, and a window of the last intervals.

    python examples/graded_dg_solve.py

On any partition, velk's time matrices take each interval's own length h_i: the mass matrix holds
h_i/(2j + 1); upwind_matrix() is the same on every partition. The system of dG(p) is
(A - lam M) c = b + u0 phi(0), with b_a = int f phi_a dt = (M @ project(f))_a (the Gauss rule of
p + 1 points on each interval, which never samples t = 0) and phi(0) the basis at t = 0.
"""

import numpy as np
import numpy.typing as npt
import scipy.sparse.linalg

import velk

degree, T, lam, u0 = 2, 1.0, -2.0, 1.0


def exact(t: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    return 1.0 + np.sqrt(t)


def f(t: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """u' - lam u for the exact solution."""
    return 0.5 / np.sqrt(t) - lam * exact(t)


def solve(basis: velk.LegendreBasis) -> npt.NDArray[np.float64]:
    """The dG coefficients of u on the basis's partition."""
    mass = basis.mass_matrix()
    system = (basis.upwind_matrix() - lam * mass).tocsc()
    rhs = mass @ basis.project(f) + u0 * np.array(basis.evaluate_all_basis_functions(0.0))
    coefficients: npt.NDArray[np.float64] = scipy.sparse.linalg.spsolve(system, rhs)
    return coefficients


def l2_error(basis: velk.LegendreBasis, coefficients: npt.NDArray[np.float64]) -> float:
    """The L2 norm of u_h - u over (0, T], with a 12-point Gauss rule on every interval."""
    nodes, weights = basis.quadrature(12)
    difference = basis.evaluate(coefficients, nodes) - exact(nodes)
    return float(np.sqrt(weights @ difference**2))


def main() -> None:
    print("   n_t   equal steps   graded (q = 6)")
    errors: dict[str, list[float]] = {"equal": [], "graded": []}
    sizes = [8, 16, 32, 64]
    for n_t in sizes:
        spaces = {
            "equal": velk.LegendreBasis(degree, n_t, T),
            "graded": velk.LegendreBasis.from_breakpoints(
                degree, T * (np.arange(n_t + 1) / n_t) ** 6
            ),
        }
        for name, space in spaces.items():
            errors[name].append(l2_error(space, solve(space)))
        print(f"{n_t:6d}   {errors['equal'][-1]:.3e}     {errors['graded'][-1]:.3e}")
    orders = {
        name: float(np.log2(values[-2] / values[-1])) for name, values in errors.items()
    }
    print(f"L2 order on equal steps = {orders['equal']:.2f}")
    print(f"L2 order on graded steps = {orders['graded']:.2f}")
    # The first interval of sqrt(t) holds equal steps to about order 1/2 here (its load vector
    # included); the graded mesh recovers degree + 1.
    assert orders["equal"] < 1.0 and orders["graded"] > degree + 1 - 0.3, orders
    assert errors["graded"][-1] < errors["equal"][-1] / 100

    # Refine the first intervals further and move the solution there: the function is kept.
    graded = velk.LegendreBasis.from_breakpoints(degree, T * (np.arange(33) / 32) ** 6)
    coefficients = solve(graded)
    finer = graded.refine(np.arange(4))
    moved = graded.transfer_matrix(finer) @ coefficients
    t = np.linspace(0.0, T, 1001)
    kept = float(np.abs(finer.evaluate(moved, t) - graded.evaluate(coefficients, t)).max())
    print(f"refined from {graded.n_t} to {finer.n_t} intervals, largest change = {kept:.1e}")
    assert kept < 1e-12

    # The last 8 intervals alone, with the rows of their coefficients.
    window, rows = graded.window(24, 32)
    inside = np.linspace(window.breakpoints[0], T, 200)
    assert np.array_equal(window.evaluate(coefficients[rows], inside),
                          graded.evaluate(coefficients, inside))
    left, right = window.end_values(coefficients[rows])
    jumps = float(np.abs(left[1:] - right[:-1]).max())
    print(f"window {window!r}: largest jump = {jumps:.1e}")


if __name__ == "__main__":
    main()
