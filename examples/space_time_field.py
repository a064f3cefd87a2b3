"""A space-time field: the heat equation u_t = u_xx on (0, 1) x (0, T], u = 0 at x = 0 and 1,
u(x, 0) = sin(pi x), solved with finite differences in space and dG(1) in time, then seen at many
times with LegendreBasis.evaluate and checked against the exact solution exp(-pi^2 t) sin(pi x).

    python examples/space_time_field.py

dG(p) in time: on interval i the solution is sum_j U_(i + n_t j) P_j(xi), one vector of the M
spatial unknowns per time basis function. Testing u_t = L u with every time basis function, the
jump at the interval's left end included, gives the one space-time system

    (A kron I - M_t kron L) U = phi(0) kron u(x, 0)

with A = LegendreBasis.upwind_matrix() (the dG time operator), M_t = mass_matrix(), L the finite
difference Laplacian (whose mass matrix is I) and phi(0) = evaluate_all_basis_functions(0.0), the
weights (-1)^j with which the initial value enters interval 0. With the time index outside and the
space index inside, the solution is one (n, M) array in velk's layout, n = n_t*(degree + 1): row
i + n_t*j holds the spatial vector of P_j on interval i. For dG(1) the rows of interval i are the
2M x 2M system of one time step,

    [ I - h L      I          ] [U_i      ]   [ u(t_i-)]
    [ -I           I - h/3 L  ] [U_(i+n_t)] = [-u(t_i-)]

which is what a hand-written time stepper solves interval by interval.
"""

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

import velk

M, n_t, T = 99, 40, 0.2  # interior points, time intervals, end time
degree = 1


def main() -> None:
    x = np.linspace(0.0, 1.0, M + 2)[1:-1]
    dx = x[1] - x[0]
    h = T / n_t
    laplacian = scipy.sparse.diags_array([1.0, -2.0, 1.0], offsets=[-1, 0, 1], shape=(M, M)) / dx**2
    basis = velk.LegendreBasis(degree, n_t, T)
    system = scipy.sparse.kron(basis.upwind_matrix(), scipy.sparse.eye_array(M)) - scipy.sparse.kron(
        basis.mass_matrix(), laplacian
    )
    u_0 = np.sin(np.pi * x)
    rhs = np.kron(np.array(basis.evaluate_all_basis_functions(0.0)), u_0)
    coefficients = scipy.sparse.linalg.spsolve(system.tocsc(), rhs).reshape(n_t * (degree + 1), M)

    # The same as one time step after the other: the 2M x 2M system of an interval.
    h = T / n_t
    eye = scipy.sparse.identity(M, format="csc")
    step = scipy.sparse.linalg.splu(
        scipy.sparse.bmat([[eye - h * laplacian, eye], [-eye, eye - h / 3 * laplacian]], format="csc")
    )
    u_prev = u_0
    for i in range(n_t):
        solution = step.solve(np.concatenate([u_prev, -u_prev]))
        assert np.allclose(solution, np.concatenate([coefficients[i], coefficients[n_t + i]]), atol=1e-12)
        u_prev = solution[:M] + solution[M:]

    t = np.linspace(0.0, T, 2001)
    u = basis.evaluate(coefficients, t)  # shape (2001, M): the field at every time
    exact = np.exp(-np.pi**2 * t)[:, None] * np.sin(np.pi * x)
    error = np.max(np.abs(u - exact))
    print(f"max |u - exact| over {len(t)} times and {M} points: {error:.2e}")
    assert u.shape == (len(t), M) and error < 2e-3, error

    u_t = basis.evaluate(coefficients, t, derivative=1)  # the time derivative, piece by piece
    rate = np.max(np.abs(u_t + np.pi**2 * exact)) / np.pi**2  # first order in h, relative to max |u_t|
    print(f"max |u_t - exact u_t| / max |exact u_t|: {rate:.2e}")
    assert rate < 0.05, rate

    # dG jumps at the interior interval ends, which error estimators use: small for a smooth u.
    left, right = basis.end_values(coefficients)
    jumps = np.max(np.abs(left[1:] - right[:-1]))
    print(f"largest jump between intervals: {jumps:.2e}")
    assert jumps < 5e-3, jumps

    # The same values through the sparse evaluation matrix, as an assembly would use it.
    E = basis.evaluation_matrix(t)
    assert np.allclose(E @ coefficients, u, rtol=0.0, atol=1e-13)

    # The L2 projection of the exact solution onto the same space, one column per point (the
    # function is called once with all the Gauss nodes): the best fit in time on average, yet at
    # the interval ends dG, superconvergent there (order 2p + 1 in time), comes closer.
    best = basis.project(lambda nodes: np.exp(-np.pi**2 * nodes)[:, None] * np.sin(np.pi * x))
    right_exact = np.exp(-np.pi**2 * h * np.arange(1, n_t + 1))[:, None] * np.sin(np.pi * x)
    print(f"dG at the interval ends: {np.max(np.abs(right - right_exact)):.2e}; "
          f"the L2 projection there: {np.max(np.abs(basis.end_values(best)[1] - right_exact)):.2e}")


if __name__ == "__main__":
    main()
