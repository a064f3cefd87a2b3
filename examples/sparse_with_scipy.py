"""The sparse results as scipy.sparse.csr_matrix of the right shape, continuous and periodic.

velk hands a sparse matrix over as (rows, cols, values) without its shape (trailing empty rows or
columns could not be told apart); the shape follows from the arguments. to_csr turns a result into a
matrix by the fastest route.

Run: python3 examples/sparse_with_scipy.py
"""

import numpy as np
import numpy.typing as npt
import scipy.sparse

import velk


def node_count(degree: int, n_t: int, periodic: bool) -> int:
    """Length of get_lagrange_points(degree, n_t, T, periodic)."""
    return n_t * degree + (0 if periodic else 1)


def to_csr(triplets: tuple[list[int], list[int], list[float]], shape: tuple[int, int]) -> scipy.sparse.csr_matrix:
    """A sparse result as a matrix: each list to an array with numpy.fromiter first, which is
    faster than handing scipy the lists."""
    rows, cols, values = triplets
    count = len(values)
    return scipy.sparse.csr_matrix(
        (
            np.fromiter(values, np.float64, count),
            (np.fromiter(rows, np.int64, count), np.fromiter(cols, np.int64, count)),
        ),
        shape=shape,
    )


def change_of_basis(degree: int, n_t: int, periodic: bool = False) -> scipy.sparse.csr_matrix:
    """Nodal values (one per Lagrange point) -> Legendre coefficients (n_t*(degree + 1))."""
    return to_csr(
        velk.lagrange_to_legendre_basis_transformation(degree, n_t, periodic),
        (n_t * (degree + 1), node_count(degree, n_t, periodic)),
    )


def prolongation(
    nt_coarse: int, nt_fine: int, degree: int, periodic: bool = False
) -> scipy.sparse.csr_matrix:
    """Nodal values on nt_coarse intervals -> nodal values on nt_fine intervals."""
    return to_csr(
        velk.lagrange_prolongation_matrix(nt_coarse, nt_fine, degree, periodic),
        (node_count(degree, nt_fine, periodic), node_count(degree, nt_coarse, periodic)),
    )


def main() -> None:
    T, degree, nt_coarse, nt_fine = 1.0, 3, 4, 12
    times = np.linspace(0.0, T, 10_001)

    def f(t: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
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
