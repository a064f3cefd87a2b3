"""LegendreBasis.dg_solve and cg_solve against the monolithic space-time system (scipy's spsolve
of the global matrices, assembled here), exact solutions and convergence orders."""

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import velk


def laplacian(m, scale=1.0):
    h = 1.0 / (m + 1)
    return (scale / h**2) * sp.diags_array([-1.0, 2.0, -1.0], offsets=[-1, 0, 1], shape=(m, m))


def problem(m=5, seed=3):
    rng = np.random.default_rng(seed)
    A = sp.csr_array(laplacian(m, 0.01) + sp.diags_array(rng.uniform(-0.2, 0.2, m - 1), offsets=1))
    M = sp.csr_array(sp.identity(m) + sp.diags_array(rng.uniform(0.0, 0.2, m)))
    return M, A, rng.standard_normal(m), rng


def monolithic_dg(basis, M, A, u0, F):
    W, Mt = basis.upwind_matrix(), basis.mass_matrix()
    e = np.array(basis.evaluate_all_basis_functions(0.0))
    rhs = np.outer(e, M @ u0) + Mt @ F
    S = sp.kron(W, M) + sp.kron(Mt, A)
    return sla.spsolve(S.tocsc(), rhs.ravel()).reshape(rhs.shape)


def monolithic_cg(basis, q, n_t, M, A, u0, F, Mt=None):
    """Rows: the tests of degree a < q on each interval, then continuity at t_0 .. t_{n_t-1}."""
    n = n_t * (q + 1)
    m = M.shape[0]
    D = basis.derivative_matrix()
    Mt = sp.csr_array(basis.mass_matrix() if Mt is None else Mt)
    test_rows = [i + n_t * a for a in range(q) for i in range(n_t)]
    left = np.zeros((n_t, n))
    right = np.zeros((n_t, n))
    for i in range(n_t):
        for j in range(q + 1):
            left[i, i + n_t * j] = (-1.0) ** j
            right[i, i + n_t * j] = 1.0
    jumps = left.copy()
    jumps[1:] -= right[:-1]
    k = len(test_rows)
    S = sp.vstack([
        sp.kron(D[test_rows], M) + sp.kron(Mt[test_rows], A),
        sp.kron(sp.csr_array(jumps), sp.identity(m)),
    ])
    rhs = np.vstack([Mt[test_rows] @ F, np.zeros((n_t, m))])
    rhs[k] = u0
    return sla.spsolve(S.tocsc(), rhs.ravel()).reshape(n, m)


def relative(U, ref):
    return np.abs(U - ref).max() / np.abs(ref).max()


@pytest.mark.parametrize("q", range(9))
@pytest.mark.parametrize("method", ["auto", "eig", "schur", "block"])
def test_dg_equals_the_monolithic_system(q, method):
    if method == "eig" and q > 5:
        pytest.skip("the eigenvectors lose more digits beyond degree 5; 'auto' uses schur there")
    M, A, u0, rng = problem()
    basis = velk.LegendreBasis(q, 4, 1.5)
    F = rng.standard_normal((4 * (q + 1), 5))
    U = basis.dg_solve(M, A, u0, F, method=method)
    assert U.shape == F.shape and U.dtype == np.float64
    assert relative(U, monolithic_dg(basis, M, A, u0, F)) < 1e-11, (q, method)


@pytest.mark.parametrize("q", range(1, 7))
@pytest.mark.parametrize("method", ["auto", "eig", "schur", "block"])
def test_cg_equals_the_monolithic_system_and_is_continuous(q, method):
    M, A, u0, rng = problem()
    n_t = 4
    basis = velk.LegendreBasis(q, n_t, 1.5)
    F = rng.standard_normal((n_t * (q + 1), 5))
    U = basis.cg_solve(M, A, u0, F, method=method)
    assert relative(U, monolithic_cg(basis, q, n_t, M, A, u0, F)) < 1e-11, (q, method)
    left, right = basis.end_values(U)
    scale = np.abs(U).max()
    np.testing.assert_allclose(left[1:], right[:-1], rtol=0, atol=1e-13 * scale)
    np.testing.assert_allclose(left[0], u0, rtol=0, atol=1e-13 * scale)


def uneven_mass(basis_q, ends):
    """The mass matrix on breakpoints, h_i/(2a + 1) at row i + n_t*a (the upwind matrix does not
    depend on the lengths)."""
    h = np.diff(ends)
    return sp.diags_array(np.concatenate([h / (2 * a + 1) for a in range(basis_q + 1)]))


@pytest.mark.parametrize("q", [0, 1, 2, 5, 7])
@pytest.mark.parametrize("method", ["auto", "schur", "block"])
def test_dg_on_uneven_breakpoints_equals_the_monolithic_system(q, method):
    # t_i = T (i/n_t)^2: every interval of its own length.
    M, A, u0, rng = problem()
    n_t, T = 6, 1.5
    ends = T * (np.arange(n_t + 1) / n_t) ** 2
    basis = velk.LegendreBasis.from_breakpoints(q, ends)
    F = rng.standard_normal((n_t * (q + 1), 5))
    W = velk.LegendreBasis(q, n_t, T).upwind_matrix()
    Mt = uneven_mass(q, ends)
    e = np.array(velk.LegendreBasis(q, n_t, T).evaluate_all_basis_functions(0.0))
    rhs = np.outer(e, M @ u0) + Mt @ F
    ref = sla.spsolve((sp.kron(W, M) + sp.kron(Mt, A)).tocsc(), rhs.ravel()).reshape(rhs.shape)
    assert relative(basis.dg_solve(M, A, u0, F, method=method), ref) < 1e-11
    if q > 0:
        uniform = velk.LegendreBasis(q, n_t, T)
        ref = monolithic_cg(uniform, q, n_t, M, A, u0, F, Mt)
        assert relative(basis.cg_solve(M, A, u0, F, method=method), ref) < 1e-11


def test_one_set_of_factorisations_per_distinct_length():
    M, A, u0, _ = problem()
    ends = [0.0, 0.25, 0.75, 1.0, 1.5, 1.75]  # lengths 0.25, 0.5, 0.25, 0.5, 0.25, exactly
    for scheme, r in (("dg_solve", 3), ("cg_solve", 2)):
        factory = CountingFactory()
        getattr(velk.LegendreBasis.from_breakpoints(2, ends), scheme)(M, A, u0, solve=factory)
        assert len(factory.matrices) == 2 * ((r + 1) // 2), scheme
    # A callable source on breakpoints is projected as project does there.
    graded = velk.LegendreBasis.from_breakpoints(2, ends)
    def f(t):
        return np.outer(np.sin(t), np.arange(1.0, 6.0))
    np.testing.assert_array_equal(graded.dg_solve(M, A, u0, f),
                                  graded.dg_solve(M, A, u0, graded.project(f)))


def heat_1d(m):
    """u_t = u_xx on (0, 1), u = sin(pi x): exact u = exp(-pi^2 t) sin(pi x) up to the
    discretisation in space, whose exact semi-discrete solution is exp(-lam t) u0."""
    A = sp.csc_array(laplacian(m))
    x = np.arange(1, m + 1) / (m + 1)
    u0 = np.sin(np.pi * x)
    lam = 4.0 * (m + 1) ** 2 * np.sin(np.pi / (2 * (m + 1))) ** 2
    return sp.identity(m, format="csr"), A, u0, lam


@pytest.mark.parametrize("q", [0, 1, 2, 3])
def test_dg_orders_at_the_ends_and_in_l2(q):
    M, A, u0, lam = heat_1d(15)
    T = 0.2
    end_errors, l2_errors = [], []
    for n_t in (4, 8):
        basis = velk.LegendreBasis(q, n_t, T)
        U = basis.dg_solve(M, A, u0)
        _, right = basis.end_values(U)
        t_end = T * np.arange(1, n_t + 1) / n_t
        end_errors.append(np.abs(right - np.outer(np.exp(-lam * t_end), u0)).max())
        nodes, weights = basis.quadrature(q + 3)
        values = basis.evaluate(U, nodes)
        exact = np.outer(np.exp(-lam * nodes), u0)
        l2_errors.append(np.sqrt(weights @ ((values - exact) ** 2).sum(axis=1)))
    end_order = np.log2(end_errors[0] / end_errors[1])
    l2_order = np.log2(l2_errors[0] / l2_errors[1])
    assert end_order > 2 * q + 1 - 0.3, (q, end_errors)
    assert l2_order > q + 1 - 0.3, (q, l2_errors)


@pytest.mark.parametrize("q", [1, 2, 3])
def test_cg_order_at_the_nodes(q):
    M, A, u0, lam = heat_1d(15)
    T = 0.2
    errors = []
    for n_t in (4, 8):
        U = velk.LegendreBasis(q, n_t, T).cg_solve(M, A, u0)
        _, right = velk.LegendreBasis(q, n_t, T).end_values(U)
        t_end = T * np.arange(1, n_t + 1) / n_t
        errors.append(np.abs(right - np.outer(np.exp(-lam * t_end), u0)).max())
    assert np.log2(errors[0] / errors[1]) > 2 * q - 0.3, (q, errors)


def test_sources_as_coefficients_and_as_a_callable():
    # u' + u = f with f(t) = cos t: exact u = (cos t + sin t)/2 + (u0 - 1/2) e^{-t}.
    basis = velk.LegendreBasis(3, 6, 2.0)
    M = np.eye(1)
    A = np.eye(1)
    def f(t):
        return np.cos(t)[:, None]
    U_callable = basis.dg_solve(M, A, [1.0], f)
    U_array = basis.dg_solve(M, A, [1.0], basis.project(f))
    np.testing.assert_array_equal(U_callable, U_array)
    t = np.linspace(0, 2, 9)
    exact = (np.cos(t) + np.sin(t)) / 2 + 0.5 * np.exp(-t)
    assert np.abs(basis.evaluate(U_callable, t)[:, 0] - exact).max() < 5e-5
    assert np.abs(basis.evaluate(basis.cg_solve(M, A, [1.0], f), t)[:, 0] - exact).max() < 5e-5
    assert np.array_equal(basis.dg_solve(M, A, [1.0], None), basis.dg_solve(M, A, [1.0]))


def test_a_callable_source_is_projected_a_chunk_of_intervals_at_a_time():
    # 3000 components: a few intervals per call of f, bit for bit the result with project(f).
    m, n_t = 3000, 40
    basis = velk.LegendreBasis(2, n_t, 1.0)
    M = sp.identity(m, format="csr")
    A = sp.csr_array(laplacian(m, 1e-6))
    calls = []
    def f(t):
        calls.append(len(t))
        return np.outer(np.cos(t), np.linspace(0.0, 1.0, m))
    u0 = np.ones(m)
    U = basis.dg_solve(M, A, u0, f)
    assert len(calls) > 1 and sum(calls) == 3 * n_t and max(calls) < 3 * n_t, calls
    calls.clear()
    np.testing.assert_array_equal(U, basis.dg_solve(M, A, u0, basis.project(f)))
    calls.clear()
    np.testing.assert_array_equal(basis.cg_solve(M, A, u0, f, solve=lambda S: sla.splu(S).solve),
                                  basis.cg_solve(M, A, u0, basis.project(f),
                                                 solve=lambda S: sla.splu(S).solve))
    with pytest.raises(ZeroDivisionError):
        basis.dg_solve(M, A, u0, lambda t: 1 / 0)


@pytest.mark.parametrize("form", ["dense", "csr_array", "csc_array", "coo_array", "csr_matrix",
                                  "csc_matrix", "coo_matrix", "lil_matrix", "dense_int"])
def test_every_matrix_form_gives_the_same_result(form):
    M, A, u0, _ = problem()
    basis = velk.LegendreBasis(2, 3, 1.0)
    reference = basis.dg_solve(M, A, u0)
    def convert(X):
        if form == "dense":
            return X.toarray()
        if form == "dense_int":
            return X.toarray()
        return getattr(sp, form)(X)
    if form == "dense_int":
        M_int = sp.csr_array(np.diag(np.arange(1, 6)))
        A_int = sp.csr_array(np.eye(5, dtype=np.int64) * 2)
        assert np.array_equal(basis.dg_solve(M_int.toarray(), A_int.toarray(), u0),
                              basis.dg_solve(M_int.astype(float), A_int.astype(float), u0))
        return
    np.testing.assert_allclose(basis.dg_solve(convert(M), convert(A), u0), reference,
                               rtol=0, atol=1e-14 * np.abs(reference).max())


def test_duplicate_entries_are_summed():
    M, A, u0, _ = problem()
    coo = sp.coo_array(A)
    doubled = sp.coo_array((np.concatenate([coo.data / 2, coo.data / 2]),
                            (np.concatenate([coo.row, coo.row]), np.concatenate([coo.col, coo.col]))),
                           shape=coo.shape)
    basis = velk.LegendreBasis(1, 3, 1.0)
    np.testing.assert_allclose(basis.dg_solve(M, doubled, u0), basis.dg_solve(M, A, u0),
                               rtol=1e-14, atol=1e-14)


def test_one_component():
    # u' = -2 u, u(0) = 3: dG(q) at the interval ends is the (q, q+1) Pade approximant.
    basis = velk.LegendreBasis(1, 10, 1.0)
    U = basis.dg_solve([[1.0]], [[2.0]], [3.0])
    assert U.shape == (20, 1)
    _, right = basis.end_values(U)
    z = -2.0 * 0.1
    pade = (1 + z / 3) / (1 - 2 * z / 3 + z * z / 6)
    np.testing.assert_allclose(right[:, 0], 3.0 * pade ** np.arange(1, 11), rtol=1e-13)


class CountingFactory:
    def __init__(self):
        self.matrices = []
        self.solves = 0

    def __call__(self, S):
        assert sp.issparse(S) and S.shape[0] == S.shape[1]
        self.matrices.append(S)
        lu = sla.splu(sp.csc_matrix(S))

        def solve(b):
            assert b.dtype == S.dtype and b.shape == (S.shape[0],)
            self.solves += 1
            return lu.solve(b)
        return solve


@pytest.mark.parametrize("scheme", ["dg_solve", "cg_solve"])
@pytest.mark.parametrize("q", [1, 2, 3, 4])
@pytest.mark.parametrize("method", ["eig", "schur", "block"])
def test_a_solve_factory_is_called_once_per_distinct_matrix(scheme, q, method):
    M, A, u0, rng = problem()
    r = q + 1 if scheme == "dg_solve" else q
    for n_t in (1, 7):
        basis = velk.LegendreBasis(q, n_t, 1.0)
        F = rng.standard_normal((n_t * (q + 1), 5))
        factory = CountingFactory()
        U = getattr(basis, scheme)(M, A, u0, F, solve=factory, method=method)
        expected = 1 if method == "block" else (r + 1) // 2
        assert len(factory.matrices) == expected, (n_t, [S.shape for S in factory.matrices])
        # eig: one solve per shift and step (a real one too); schur: r, or two for a real shift
        # where its right-hand side is complex; block: one.
        low, high = {"block": (1, 1), "eig": (expected, expected), "schur": (r, r + r % 2)}[method]
        assert n_t * low <= factory.solves <= n_t * high, (n_t, factory.solves)
        size = r * 5 if method == "block" else 5
        assert all(S.shape == (size, size) for S in factory.matrices)
        own = getattr(basis, scheme)(M, A, u0, F, method=method)
        np.testing.assert_allclose(U, own, rtol=0, atol=1e-12 * np.abs(own).max())


def test_a_shifted_matrix_is_sigma_m_plus_a():
    M, A, u0, _ = problem()
    factory = CountingFactory()
    velk.LegendreBasis(0, 4, 2.0).dg_solve(M, A, u0, solve=factory)
    # dG(0) is backward Euler: sigma = 1/h.
    (S,) = factory.matrices
    np.testing.assert_allclose(S.toarray(), (M / 0.5 + A).toarray(), rtol=1e-15)


def test_an_iterative_solver_through_the_factory():
    M, A, u0, _ = problem(40)
    basis = velk.LegendreBasis(2, 5, 1.0)
    def factory(S):
        ilu = sla.spilu(sp.csc_matrix(S))
        P = sla.LinearOperator(S.shape, ilu.solve, dtype=S.dtype)
        return lambda b: sla.gmres(S, b, M=P, rtol=1e-13, atol=0.0)[0]
    U = basis.dg_solve(M, A, u0, solve=factory)
    assert relative(U, basis.dg_solve(M, A, u0)) < 1e-10


def test_out_is_filled_and_returned(tmp_path):
    M, A, u0, rng = problem()
    basis = velk.LegendreBasis(2, 3, 1.0)
    F = rng.standard_normal((9, 5))
    expected = basis.dg_solve(M, A, u0, F)
    out = np.full((9, 5), np.nan)
    assert basis.dg_solve(M, A, u0, F, out=out) is out
    np.testing.assert_array_equal(out, expected)
    mapped = np.memmap(tmp_path / "u.dat", dtype=np.float64, mode="w+", shape=(9, 5))
    assert basis.cg_solve(M, A, u0, F, out=mapped) is mapped
    np.testing.assert_array_equal(mapped, basis.cg_solve(M, A, u0, F))
    # The source itself may be out: each interval's rows are read before they are written.
    in_place = F.copy()
    basis.dg_solve(M, A, u0, in_place, out=in_place)
    np.testing.assert_array_equal(in_place, expected)


def test_the_solution_feeds_evaluate_and_end_values():
    M, A, u0, lam = heat_1d(10)
    basis = velk.LegendreBasis(2, 8, 0.1)
    U = basis.dg_solve(M, A, u0)
    left, right = basis.end_values(U)
    np.testing.assert_allclose(basis.evaluate(U, 0.1), right[-1], rtol=1e-14)
    jumps = left[1:] - right[:-1]
    assert np.abs(jumps).max() < 1e-4 and np.abs(jumps).max() > 0
    np.testing.assert_allclose(basis.evaluate(U, 0.1), np.exp(-lam * 0.1) * u0, rtol=1e-6)


def refusal_cases():
    M, A, u0, _ = problem()
    F = np.zeros((6, 5))
    return [
        ("M", ValueError, (np.ones((5, 4)), A, u0)),
        ("M", ValueError, (np.ones(5), A, u0)),
        ("A", ValueError, (M, np.eye(4), u0)),
        ("u0", ValueError, (M, A, np.zeros(4))),
        ("u0", ValueError, (M, A, np.zeros((5, 1)))),
        ("source", ValueError, (M, A, u0, np.zeros((6, 4)))),
        ("source", ValueError, (M, A, u0, lambda t: np.zeros((len(t), 4)))),
        ("M", ValueError, (M * 1j, A, u0)),
        ("A", ValueError, (M, A.toarray() + 0j, u0)),
        ("u0", ValueError, (M, A, u0 + 1j)),
        ("source", ValueError, (M, A, u0, F + 1j)),
        ("M", ValueError, (sp.csr_array(M * np.nan), A, u0)),
        ("A", ValueError, (M, np.full((5, 5), np.inf), u0)),
        ("u0", ValueError, (M, A, np.full(5, np.nan))),
        ("source", ValueError, (M, A, u0, np.full((6, 5), np.nan))),
        ("M", TypeError, ("matrix", A, u0)),
        ("M", TypeError, (object(), A, u0)),
        # A class: its dtype attribute is a descriptor without a kind.
        ("u0", TypeError, (M, A, np.ndarray)),
    ]


@pytest.mark.parametrize("name, error, arguments", refusal_cases())
@pytest.mark.parametrize("scheme", ["dg_solve", "cg_solve"])
def test_refusals_name_the_argument(name, error, arguments, scheme):
    basis = velk.LegendreBasis(1, 3, 1.0)
    with pytest.raises(error, match=f"'{name}'"):
        getattr(basis, scheme)(*arguments)


def test_refusals_of_method_solve_out_and_degree():
    M, A, u0, _ = problem()
    basis = velk.LegendreBasis(1, 3, 1.0)
    with pytest.raises(ValueError, match="'method'"):
        basis.dg_solve(M, A, u0, method="lu")
    with pytest.raises(ValueError, match="'method'"):  # a str without a UTF-8 form
        basis.cg_solve(M, A, u0, method="\udc80")
    with pytest.raises(TypeError, match="'method'"):
        basis.dg_solve(M, A, u0, method=1)
    with pytest.raises(TypeError, match="'solve'"):
        basis.dg_solve(M, A, u0, solve=3)
    with pytest.raises(TypeError, match="'solve'"):
        basis.dg_solve(M, A, u0, solve=lambda S: None)
    with pytest.raises(ValueError, match="'solve'"):
        basis.dg_solve(M, A, u0, solve=lambda S: (lambda b: b[:-1]))
    with pytest.raises(ValueError, match="'out'"):
        basis.dg_solve(M, A, u0, out=np.zeros((6, 4)))
    with pytest.raises(ValueError, match="'out'"):
        basis.dg_solve(M, A, u0, out=np.zeros((5, 6)).T)
    with pytest.raises(BufferError, match="'out'"):
        basis.dg_solve(M, A, u0, out=np.zeros((6, 5), dtype=np.float32))
    with pytest.raises(TypeError, match="keyword-only"):
        basis.dg_solve(M, A, u0, None, None)
    with pytest.raises(ValueError, match="degree"):
        velk.LegendreBasis(0, 3, 1.0).cg_solve(M, A, u0)
    with pytest.raises(ZeroDivisionError):
        basis.dg_solve(M, A, u0, solve=lambda S: 1 / 0)


def test_eig_is_refused_where_its_eigenvectors_would_lose_too_many_digits():
    basis = velk.LegendreBasis(20, 2, 1.0)
    with pytest.raises(ValueError, match=r"'method'.*'eig' at degree 20.*'schur'"):
        basis.dg_solve(np.eye(1), np.eye(1), [1.0], method="eig")
    # schur and auto are stable there: u' = -u, u(0) = 1.
    for method in ("schur", "auto"):
        U = basis.dg_solve(np.eye(1), np.eye(1), [1.0], method=method)
        assert abs(basis.evaluate(U, 1.0)[0] - np.exp(-1.0)) < 1e-13


@pytest.mark.parametrize("method", ["eig", "schur", "block"])
@pytest.mark.parametrize("own", [True, False])
def test_a_singular_shifted_matrix_raises(method, own):
    # dG(0) has sigma = 1/h: A = -M/h makes sigma M + A zero, and the block matrix too.
    M = sp.identity(4, format="csr")
    A = -4.0 * M
    basis = velk.LegendreBasis(0, 4, 1.0)
    solve = None if own else (lambda S: sla.splu(sp.csc_matrix(S)).solve)
    with pytest.raises((ValueError, RuntimeError), match="singular"):
        basis.dg_solve(M, A, np.ones(4), method=method, solve=solve)


def test_a_solver_that_returns_nan_is_refused():
    M, A, u0, _ = problem()
    with pytest.raises(ValueError, match="non-finite"):
        velk.LegendreBasis(1, 3, 1.0).dg_solve(M, A, u0, solve=lambda S: (lambda b: b * np.nan))


def test_empty_space_and_empty_field():
    M, A, u0, _ = problem()
    assert velk.LegendreBasis(2, 0, 1.0).dg_solve(M, A, u0).shape == (0, 5)
    assert velk.LegendreBasis(2, 3, 1.0).dg_solve(np.zeros((0, 0)), np.zeros((0, 0)),
                                                   np.zeros(0)).shape == (9, 0)
