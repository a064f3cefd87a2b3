"""A space-time field: the heat equation u_t = u_xx on (0, 1) x (0, T], u = 0 at x = 0 and 1,
u(x, 0) = sin(pi x), solved with finite differences in space and dG(1) in time, then seen at many
times with LegendreBasis.evaluate and checked against the exact solution exp(-pi^2 t) sin(pi x).

    python examples/space_time_field.py

dG(1) in time: on interval i of width h the solution is U0_i P_0(xi) + U1_i P_1(xi), one vector of
the M spatial unknowns per Legendre degree. Testing u_t = A u with P_0 and P_1, the jump at the
interval's left end included, gives per interval the 2M x 2M system

    [ I - h A      I          ] [U0_i]   [ u_prev]
    [ -I           I - h/3 A  ] [U1_i] = [-u_prev]

with u_prev = U0_{i-1} + U1_{i-1} the value at the previous interval's right end (u(x, 0) first).
The coefficients are stored as velk lays them out: row i + n_t*j holds the spatial vector of P_j on
interval i, so the space-time solution is one (n, M) array, n = n_t*(degree + 1).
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
    eye = scipy.sparse.identity(M, format="csc")
    laplacian = scipy.sparse.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(M, M), format="csc") / dx**2
    step = scipy.sparse.linalg.splu(
        scipy.sparse.bmat([[eye - h * laplacian, eye], [-eye, eye - h / 3 * laplacian]], format="csc")
    )

    coefficients = np.empty((n_t * (degree + 1), M))  # row i + n_t*j: P_j on interval i
    u_prev = np.sin(np.pi * x)
    for i in range(n_t):
        solution = step.solve(np.concatenate([u_prev, -u_prev]))
        coefficients[i], coefficients[n_t + i] = solution[:M], solution[M:]
        u_prev = coefficients[i] + coefficients[n_t + i]

    basis = velk.LegendreBasis(degree, n_t, T)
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


if __name__ == "__main__":
    main()
