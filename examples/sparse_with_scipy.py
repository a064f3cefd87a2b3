"""The sparse results as scipy.sparse.csr_matrix of the right shape, continuous and periodic.

velk hands a sparse matrix over as (rows, cols, values) without its shape (trailing empty rows or
columns could not be told apart); the shape follows from the arguments. Each conversion is one line.

Run: python3 examples/sparse_with_scipy.py
"""

import numpy as np
import scipy.sparse

import velk


def node_count(degree: int, n_t: int, periodic: bool) -> int:
    """Length of get_lagrange_points(degree, n_t, T, periodic)."""
    return n_t * degree + (0 if periodic else 1)


def change_of_basis(degree: int, n_t: int, periodic: bool = False) -> scipy.sparse.csr_matrix:
    """Nodal values (one per Lagrange point) -> Legendre coefficients (n_t*(degree + 1))."""
    rows, cols, values = velk.lagrange_to_legendre_basis_transformation(degree, n_t, periodic)
    return scipy.sparse.csr_matrix(
        (values, (rows, cols)), shape=(n_t * (degree + 1), node_count(degree, n_t, periodic))
    )


def prolongation(
    nt_coarse: int, nt_fine: int, degree: int, periodic: bool = False
) -> scipy.sparse.csr_matrix:
    """Nodal values on nt_coarse intervals -> nodal values on nt_fine intervals."""
    rows, cols, values = velk.lagrange_prolongation_matrix(nt_coarse, nt_fine, degree, periodic)
    return scipy.sparse.csr_matrix(
        (values, (rows, cols)),
        shape=(node_count(degree, nt_fine, periodic), node_count(degree, nt_coarse, periodic)),
    )


def main() -> None:
    T, degree, nt_coarse, nt_fine = 1.0, 3, 4, 12
    times = np.linspace(0.0, T, 10_001)

    def f(t: np.ndarray) -> np.ndarray:
        return np.cos(2.0 * np.pi * t / T) + 0.5 * np.sin(4.0 * np.pi * t / T)  # T-periodic

    for periodic in (False, True):
        kind = "periodic" if periodic else "continuous"
        M = change_of_basis(degree, nt_coarse, periodic)
        P = prolongation(nt_coarse, nt_fine, degree, periodic)
        M_fine = change_of_basis(degree, nt_fine, periodic)
        print(f"{kind}: change of basis {M.shape}, prolongation {P.shape}, "
              f"fine change of basis {M_fine.shape}")

        nodal = f(np.array(velk.get_lagrange_points(degree, nt_coarse, T, periodic)))
        coarse = velk.LegendreBasisEvaluator(degree, nt_coarse, T)
        coarse.set_dofs(M @ nodal)
        fine = velk.LegendreBasisEvaluator(degree, nt_fine, T)
        fine.set_dofs(M_fine @ (P @ nodal))
        u_coarse = np.array(coarse.evaluate_many(times))
        u_fine = np.array(fine.evaluate_many(times))
        print(f"{kind}: interpolation error max |u - f| = "
              f"{np.max(np.abs(u_coarse - f(times))):.1e}; prolongated to "
              f"{nt_fine} intervals, max |u_fine - u| = {np.max(np.abs(u_fine - u_coarse)):.1e}")


if __name__ == "__main__":
    main()
