"""Another library's solver in velk's time stepping: dG(2) for the 2-D heat equation with
scipy.sparse.linalg's GMRES, preconditioned by an incomplete LU factorisation (spilu), plugged in
through the `solve` factory of LegendreBasis.dg_solve; checked against velk's own sparse LU.

    python examples/iterative_time_stepping.py

dg_solve decouples each time interval into shifted spatial systems S = sigma M + A and calls
solve(S) once per distinct S (complex where sigma is: dG(2) has one real and one complex shift,
for every interval). The factory returns s with x = s(b). This is the route for spatial problems
that outgrow a direct factorisation: an algebraic multigrid solver (pyamg), PETSc's KSP through
petsc4py, or a matrix-free operator plug in the same way.
"""

from collections.abc import Callable

import numpy as np
import numpy.typing as npt
import scipy.sparse
import scipy.sparse.linalg

import velk

n_x, n_t, T, q = 60, 20, 0.05, 2
Solve = Callable[[npt.NDArray[np.complex128]], npt.NDArray[np.complex128]]


def gmres_with_ilu(S: scipy.sparse.csc_array) -> Solve:
    """The factory: prepares once per shifted matrix, then solves each right-hand side."""
    ilu = scipy.sparse.linalg.spilu(S, drop_tol=1e-4, fill_factor=5)
    preconditioner = scipy.sparse.linalg.LinearOperator(S.shape, ilu.solve, dtype=S.dtype)
    iterations: list[int] = []

    def solve(b: npt.NDArray[np.complex128]) -> npt.NDArray[np.complex128]:
        count = [0]

        def step(_: object) -> None:
            count[0] += 1

        x, info = scipy.sparse.linalg.gmres(S, b, M=preconditioner, rtol=1e-12, atol=0.0,
                                            callback=step, callback_type="pr_norm")
        if info != 0:
            raise RuntimeError(f"GMRES did not converge (info {info})")
        iterations.append(count[0])
        return np.asarray(x)

    factories.append((S.dtype.name, iterations))
    return solve


factories: list[tuple[str, list[int]]] = []


def main() -> None:
    dx = 1.0 / (n_x + 1)
    second = scipy.sparse.diags_array([-1.0, 2.0, -1.0], offsets=[-1, 0, 1], shape=(n_x, n_x)) / dx**2
    eye = scipy.sparse.identity(n_x, format="csr")
    A = scipy.sparse.csr_array(scipy.sparse.kron(eye, second) + scipy.sparse.kron(second, eye))
    M = scipy.sparse.identity(n_x * n_x, format="csr")
    x = np.arange(1, n_x + 1) * dx
    u0 = np.outer(np.sin(np.pi * x), np.sin(np.pi * x)).ravel()

    space = velk.LegendreBasis(q, n_t, T)
    U = space.dg_solve(M, A, u0, solve=gmres_with_ilu)
    direct = space.dg_solve(M, A, u0)
    difference = float(np.abs(U - direct).max() / np.abs(direct).max())
    print(f"dG({q}), {n_t} intervals, {n_x}^2 unknowns: the factory was called {len(factories)} "
          "times, once per shift")
    for dtype, iterations in factories:
        print(f"  {dtype:10} matrix: {len(iterations)} solves, GMRES iterations "
              f"{min(iterations)}..{max(iterations)}")
    print(f"largest difference from velk's sparse LU: {difference:.1e} (relative)")
    assert len(factories) == 2 and difference < 1e-9
    lam = 2 * 4.0 / dx**2 * np.sin(np.pi * dx / 2) ** 2
    u_T = space.evaluate(U, T)
    assert np.abs(u_T - np.exp(-lam * T) * u0).max() < 1e-5


if __name__ == "__main__":
    main()
