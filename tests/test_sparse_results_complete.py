"""Every sparse result is a complete set of compressed-row arrays: its row pointers run from 0 to
the entry count without decreasing, one per row and one more, and the matrix equals its dense
expectation. Above all where nothing is computed (spaces without intervals on either side, no
times), since a pointer left unwritten there holds whatever the heap held before: scipy then
refuses the arrays, or a later product reads far outside them."""

import numpy as np
import pytest

import velk

scipy_sparse = pytest.importorskip("scipy.sparse")


def dense_evaluation(basis, p, n_t, t, derivative):
    """Row k: the basis functions (derivatives) at t[k], from the per-time lists."""
    rows = [basis.evaluate_all_basis_functions(tk) if derivative == 0
            else basis.evaluate_all_basis_function_derivatives(tk) for tk in t]
    return np.array(rows, dtype=np.float64).reshape(len(t), n_t * (p + 1))


SPACES = [(0, 0), (1, 0), (3, 0), (2, 3)]  # (degree, n_t)
TRANSFERS = [((1, 0), (1, 3)), ((2, 3), (1, 0)), ((0, 0), (0, 0)), ((3, 0), (0, 2)), ((1, 2), (2, 4))]
TIMES = [0.0, 0.4, 1.0]


def case_table():
    """(label, space, method, arguments, dense expectation) for every sparse method at its empty
    cases. The expectation is "zero" for the zero matrix of the stated shape, "basis functions" for
    the rows of evaluate_all_basis_functions, or None where only the structure is checked here
    (test_time_operators.py and test_space_time_fields.py check those entries)."""
    cases = []
    for p, n_t in SPACES:
        n = n_t * (p + 1)
        zero = ("zero", (n, n)) if n == 0 else None
        for name in ("mass_matrix", "derivative_matrix", "stiffness_matrix"):
            cases.append((f"{name} p={p} n_t={n_t}", (p, n_t), name, (), zero))
        for periodic in (False, True):
            cases.append((f"upwind_matrix({periodic}) p={p} n_t={n_t}", (p, n_t), "upwind_matrix", (periodic,),
                          zero))
        if p >= 1:
            # No intervals: no rows, and the one node of the continuous space.
            cases.append((f"lagrange_matrix p={p} n_t={n_t}", (p, n_t), "lagrange_matrix", (),
                          ("zero", (0, 1)) if n_t == 0 else None))
        for derivative in (0, 1):
            cases.append((f"evaluation_matrix of no times p={p} n_t={n_t} d={derivative}", (p, n_t),
                          "evaluation_matrix", (np.zeros(0), derivative), ("zero", (0, n))))
        if n_t > 0:
            cases.append((f"evaluation_matrix p={p} n_t={n_t}", (p, n_t), "evaluation_matrix", (TIMES,),
                          ("basis functions", (len(TIMES), n))))
    for source, (pt, nt) in TRANSFERS:
        rows, cols = nt * (pt + 1), source[1] * (source[0] + 1)
        # Without intervals on either side there is nothing to project: the zero matrix.
        cases.append((f"transfer_matrix {source} -> {(pt, nt)}", source, "transfer_matrix",
                      (velk.LegendreBasis(pt, nt, 1.0),), ("zero", (rows, cols)) if rows * cols == 0 else None))
    return cases


CASES = case_table()


@pytest.mark.parametrize(("label", "space", "method", "arguments", "expected"), CASES,
                         ids=[case[0] for case in CASES])
def test_sparse_results_have_complete_row_pointers(label, space, method, arguments, expected):
    basis = velk.LegendreBasis(*space, 1.0)
    # Freed blocks of nonzero bytes, which an unwritten pointer would show.
    for _ in range(4):
        velk.LegendreBasis(2, 5, 1.0).transfer_matrix(velk.LegendreBasis(3, 7, 1.0))
    matrix = getattr(basis, method)(*arguments)
    assert type(matrix) is scipy_sparse.csr_array, label
    indptr, nnz = np.asarray(matrix.indptr), matrix.data.size
    rows, cols = matrix.shape
    assert indptr.size == rows + 1, f"{label}: {indptr.size} row pointers for {rows} rows"
    assert indptr[0] == 0 and indptr[-1] == nnz, f"{label}: row pointers {indptr[:8]}... for {nnz} entries"
    assert np.all(np.diff(indptr) >= 0), f"{label}: row pointers decrease: {indptr[:8]}..."
    assert matrix.indices.size == nnz, label
    matrix.check_format(full_check=True)
    product = matrix @ np.ones(cols)  # reads every entry the pointers name
    if expected is None:
        return
    kind, shape = expected
    assert matrix.shape == shape, label
    dense = (np.zeros(shape) if kind == "zero"
             else np.array([basis.evaluate_all_basis_functions(t) for t in TIMES]))
    np.testing.assert_array_equal(matrix.toarray(), dense, err_msg=label)
    np.testing.assert_array_equal(product, dense @ np.ones(cols), err_msg=label)
