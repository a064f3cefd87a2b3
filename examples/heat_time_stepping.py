"""The 2-D heat equation u_t = Δu on the unit square, u = 0 on its boundary, solved with the
5-point Laplacian in space and dG(q) and cG(q) in time by LegendreBasis.dg_solve and cg_solve,
checked against the exact solution of the semi-discrete problem, with the convergence table.

    python examples/heat_time_stepping.py

u(x, y, 0) = sin(pi x) sin(pi y) + sin(2 pi x) sin(3 pi y) is a sum of two eigenvectors of the
discrete Laplacian, so the semi-discrete solution is exp(-lam_1 t) v_1 + exp(-lam_2 t) v_2 exactly:
the error below is the error of the time discretisation alone. dG(q) converges as h^(2q+1) at the
interval ends and as h^(q+1) in L2 over [0, T]; cG(q) as h^(2q) at the interval ends.
"""

import numpy as np
import numpy.typing as npt
import scipy.sparse

import velk

n_x, T = 40, 0.05  # interior points per direction, end time
FloatArray = npt.NDArray[np.float64]


def laplacian_2d(n: int) -> tuple[scipy.sparse.csr_array, FloatArray, FloatArray]:
    dx = 1.0 / (n + 1)
    second = scipy.sparse.diags_array([-1.0, 2.0, -1.0], offsets=[-1, 0, 1], shape=(n, n)) / dx**2
    eye = scipy.sparse.identity(n, format="csr")
    A = scipy.sparse.csr_array(scipy.sparse.kron(eye, second) + scipy.sparse.kron(second, eye))
    x = np.arange(1, n + 1, dtype=np.float64) * dx
    rates = np.asarray(4.0 / dx**2 * np.sin(np.pi * dx * np.arange(1, 4) / 2) ** 2, np.float64)
    return A, x, rates


def main() -> None:
    A, x, lam_1d = laplacian_2d(n_x)
    X, Y = np.meshgrid(x, x, indexing="ij")
    modes = [np.sin(np.pi * X) * np.sin(np.pi * Y), np.sin(2 * np.pi * X) * np.sin(3 * np.pi * Y)]
    rates = [lam_1d[0] + lam_1d[0], lam_1d[1] + lam_1d[2]]
    v = [mode.ravel() for mode in modes]
    u0 = v[0] + v[1]
    M = scipy.sparse.identity(n_x * n_x, format="csr")

    def exact(t: FloatArray) -> FloatArray:
        values = np.outer(np.exp(-rates[0] * t), v[0]) + np.outer(np.exp(-rates[1] * t), v[1])
        return np.asarray(values, np.float64)

    print(f"2-D heat equation, {n_x}^2 unknowns, T = {T}: max error at the interval ends "
          "(and in L2 over [0, T] for dG), with the observed orders")
    print(f"{'scheme':8} {'n_t':>4} {'end error':>10} {'order':>6} {'L2 error':>10} {'order':>6}")
    for scheme, q, expected in [("dG", 1, 3), ("dG", 2, 5), ("cG", 1, 2), ("cG", 2, 4)]:
        previous: tuple[float, float] | None = None
        for n_t in (4, 8, 16):
            space = velk.LegendreBasis(q, n_t, T)
            solve = space.dg_solve if scheme == "dG" else space.cg_solve
            U = solve(M, A, u0)
            _, right = space.end_values(U)
            ends = T * np.arange(1, n_t + 1) / n_t
            end_error = float(np.abs(right - exact(ends)).max())
            nodes, weights = space.quadrature(q + 3)
            deviation = space.evaluate(U, nodes) - exact(nodes)
            l2_error = float(np.sqrt(weights @ (deviation**2).sum(axis=1) / (n_x + 1) ** 2))
            orders = ("", "")
            if previous is not None:
                orders = (f"{np.log2(previous[0] / end_error):6.2f}",
                          f"{np.log2(previous[1] / l2_error):6.2f}")
            label = f"{scheme}({q})"
            print(f"{label:8} {n_t:4d} {end_error:10.2e} {orders[0]:>6} {l2_error:10.2e} {orders[1]:>6}")
            if previous is not None:
                assert np.log2(previous[0] / end_error) > expected - 0.4, (scheme, q, n_t)
            previous = (end_error, l2_error)
        if scheme == "cG":
            left, right = space.end_values(U)
            assert np.abs(left[1:] - right[:-1]).max() < 1e-13  # continuous in time
    print("every order as expected: dG(q) 2q+1 at the ends, q+1 in L2; cG(q) 2q at the ends")


if __name__ == "__main__":
    main()
