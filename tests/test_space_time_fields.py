"""LegendreBasis for fields: evaluate, end_values and evaluation_matrix, checked against numpy's
Legendre series, scipy's PPoly, exact rational arithmetic and, bit for bit, the evaluator's batch
methods per component."""

import subprocess
import sys
import warnings
from fractions import Fraction

import numpy as np
import pytest
import scipy.sparse
from numpy.polynomial import legendre as npleg
from scipy.interpolate import PPoly

import velk
from reference_models import locate

DEGREE, N_T, T = 3, 5, 2.5
N = N_T * (DEGREE + 1)


@pytest.fixture
def basis():
    return velk.LegendreBasis(DEGREE, N_T, T)


def random_times(count, seed=0, inside=False):
    """Times inside [0, T] or also beyond it, with its ends, a signed zero and infinities."""
    rng = np.random.default_rng(seed)
    if inside:
        return rng.uniform(0.0, T, count)
    t = rng.uniform(-0.5, T + 0.5, count)
    special = [0.0, -0.0, T, np.inf, -np.inf, T / N_T * 2]
    t[: min(count, len(special))] = special[:count]
    return t


def bits(a):
    """Bit patterns, so that -0.0 differs from 0.0 and NaNs compare equal."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


def legendre_reference(coefficients, t, derivative, degree=DEGREE, n_t=N_T, T=T):
    """numpy's Legendre series on the interval that holds each time, at its clamped xi."""
    c = np.asarray(coefficients, dtype=np.float64)
    c2 = c.reshape(c.shape[0], -1)
    out = np.empty((len(t), c2.shape[1]))
    for k, tk in enumerate(t):
        i, xi, h = locate(n_t, T, float(tk))
        rows = c2[i + n_t * np.arange(degree + 1)]
        series = npleg.legder(rows, derivative, axis=0) if derivative else rows
        out[k] = npleg.legval(xi, series) * (2.0 / h) ** derivative
    return out.reshape((len(t), *c.shape[1:]))


def ppoly_of(coefficients, degree=DEGREE, n_t=N_T, T=T):
    """scipy's PPoly of the expansion(s): each piece converted to powers of (t - t_i)."""
    c = np.asarray(coefficients, dtype=np.float64).reshape(N, -1)
    h = T / n_t
    power = np.zeros((degree + 1, n_t, c.shape[1]))
    for i in range(n_t):
        for m in range(c.shape[1]):
            series = npleg.Legendre(c[i + n_t * np.arange(degree + 1), m], domain=[i * h, i * h + h])
            poly = series.convert(kind=np.polynomial.Polynomial, window=[0.0, h], domain=[i * h, i * h + h])
            coef = np.zeros(degree + 1)
            coef[: len(poly.coef)] = poly.coef
            power[:, i, m] = coef[::-1]
    return PPoly(power, np.linspace(0.0, T, n_t + 1))


# Coefficient layouts: each gives the same (N, 3) values, or (N,) for the last ones.
LAYOUTS = {
    "c order": lambda c: np.ascontiguousarray(c),
    "fortran order": lambda c: np.asfortranarray(c),
    "strided rows and columns": lambda c: np.repeat(np.repeat(c, 2, axis=0), 3, axis=1)[::2, ::3],
    "reversed components": lambda c: c[:, ::-1].copy()[:, ::-1],
    "list": lambda c: c.tolist(),
    "float32": lambda c: c.astype(np.float32),
    "int64": lambda c: np.rint(c * 10).astype(np.int64),
    "big-endian": lambda c: c.astype(">f8"),
    "one expansion": lambda c: c[:, 1].copy(),
    "one expansion, every other": lambda c: np.repeat(c[:, 1], 2)[::2],
}


def field(seed=0, m=3):
    return np.random.default_rng(seed).standard_normal((N, m))


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("derivative", [0, 1])
def test_each_component_equals_the_evaluator_bit_for_bit(basis, layout, derivative):
    given = LAYOUTS[layout](field())
    c = np.asarray(given, dtype=np.float64)
    t = random_times(3000)
    result = basis.evaluate(given, t, derivative)
    assert result.shape == (3000, *c.shape[1:])
    assert result.dtype == np.float64 and result.flags.writeable
    ev = velk.LegendreBasisEvaluator(DEGREE, N_T, T)
    columns = c.reshape(N, -1)
    got = result.reshape(3000, -1)
    for m in range(columns.shape[1]):
        ev.set_dofs(np.ascontiguousarray(columns[:, m]))
        expected = ev.evaluate_many(t) if derivative == 0 else ev.evaluate_derivative_many(t)
        np.testing.assert_array_equal(bits(got[:, m]), bits(expected))


@pytest.mark.parametrize("degree", [2, 3, 7, 9])
@pytest.mark.parametrize("derivative", [0, 1])
def test_wide_fields_equal_the_evaluator_bit_for_bit(degree, derivative):
    # 37 contiguous components: whole vectors of them and a remainder, at every compiled degree.
    b = velk.LegendreBasis(degree, N_T, T)
    c = np.random.default_rng(degree).standard_normal((N_T * (degree + 1), 37))
    c[:, 5] = -0.0  # sums of -0.0 stay -0.0
    t = random_times(500, seed=degree)
    got = b.evaluate(c, t, derivative)
    ev = velk.LegendreBasisEvaluator(degree, N_T, T)
    for m in range(37):
        ev.set_dofs(np.ascontiguousarray(c[:, m]))
        expected = ev.evaluate_many(t) if derivative == 0 else ev.evaluate_derivative_many(t)
        np.testing.assert_array_equal(bits(got[:, m]), bits(expected), err_msg=f"component {m}")


@pytest.mark.parametrize("derivative", range(DEGREE + 3))
def test_every_order_matches_numpy_legendre_and_scipy_ppoly(basis, derivative):
    c = field(seed=1, m=4)
    t = random_times(200, seed=2)
    got = basis.evaluate(c, t, derivative)
    np.testing.assert_allclose(got, legendre_reference(c, t, derivative), rtol=1e-12, atol=1e-9)
    inside = random_times(200, seed=3, inside=True)
    np.testing.assert_allclose(
        basis.evaluate(c, inside, derivative), ppoly_of(c)(inside, nu=derivative), rtol=1e-10, atol=1e-8
    )
    if derivative > DEGREE:
        assert not got.any()


def legendre_exact(j, k, x):
    """The k-th derivative of P_j at the rational x, from P_j = sum_m (-1)^m (2j-2m)! x^(j-2m) /
    (2^j m! (j-m)! (j-2m)!)."""
    total = Fraction(0)
    for m in range(j // 2 + 1):
        power = j - 2 * m
        if power < k:
            continue
        coef = Fraction((-1) ** m * _fact(2 * j - 2 * m), 2**j * _fact(m) * _fact(j - m) * _fact(power))
        total += coef * _fact(power) / _fact(power - k) * x ** (power - k)
    return total


def _fact(n):
    out = 1
    for i in range(2, n + 1):
        out *= i
    return out


@pytest.mark.parametrize("degree", [0, 1, 4, 7, 10])
def test_derivatives_up_to_the_degree_are_exact_to_rounding(degree):
    # h = 1/2, so that t, xi and the factor (2/h)^k = 4^k are exact in binary.
    n_t, T = 3, 1.5
    b = velk.LegendreBasis(degree, n_t, T)
    rng = np.random.default_rng(degree)
    c = rng.integers(-9, 10, size=n_t * (degree + 1)).astype(np.float64)
    xis = [Fraction(-1), Fraction(-3, 4), Fraction(1, 8), Fraction(5, 16), Fraction(1)]
    for k in range(degree + 1):
        for i in range(n_t):
            for xi in xis:
                t = Fraction(i, 2) + (xi + 1) / 4
                if xi == 1 and i < n_t - 1:
                    continue  # that time belongs to the next interval
                terms = [Fraction(int(c[i + n_t * j])) * legendre_exact(j, k, xi) * 4**k for j in range(degree + 1)]
                exact = sum(terms)
                got = float(b.evaluate(c, float(t), k))
                scale = float(sum(abs(x) for x in terms)) or 1.0
                assert abs(Fraction(got) - exact) <= Fraction(8 * (degree + 2) * 2.0**-52) * Fraction(scale), (
                    degree, k, i, xi, got, float(exact))


@pytest.mark.parametrize(("T_end", "order"), [(1.0, 100), (-1.0, 101)])
def test_orders_whose_factor_overflows_keep_exact_zeros(T_end, order):
    """(2/h)^order is beyond float64 here (2000^100): the weights of P_j below the order are exactly
    0 and stay so, the others are infinite, and a zero coefficient adds 0 whatever its weight."""
    p, n_t = 120, 1000
    b = velk.LegendreBasis(p, n_t, T_end)
    n = n_t * (p + 1)
    constant = np.zeros(n)
    constant[:n_t] = 1.0
    t = T_end * np.array([0.0, 0.3004, 0.7702, 1.0])
    field3 = np.stack([constant, -2.0 * constant, np.zeros(n)], axis=1)
    for c in (constant, field3, np.asfortranarray(field3), field3[:, :1]):
        got = b.evaluate(c, t, order)
        assert np.array_equal(got, np.zeros_like(got)), got
        for ends in b.end_values(c, order):
            assert np.array_equal(ends, np.zeros_like(ends)), ends
    # P_order on interval 400: infinite there, and 0 on the other intervals.
    single = np.zeros(n)
    single[400 + n_t * order] = 1.0
    inside = T_end * np.array([400.25, 400.75, 10.5]) / n_t
    got = b.evaluate(single, inside, order)
    assert np.isinf(got[:2]).all() and got[2] == 0.0, got
    E = b.evaluation_matrix(t, order)
    weights = E.data.reshape(len(t), p + 1)
    assert not np.isnan(weights).any(), weights
    assert np.array_equal(weights[:, :order], np.zeros((len(t), order))), weights[:, :order]
    # The others: infinite, with the sign of the derivative of P_j times that of (2/h)^order.
    xi = np.array([locate(n_t, T_end, tk)[1] for tk in t])
    for j in range(order, p + 1):
        derivative = npleg.legval(xi, npleg.legder(np.eye(p + 1)[j], order))
        assert np.all(derivative != 0.0)
        expected = np.sign(derivative) * np.sign(2.0 / (T_end / n_t)) ** order * np.inf
        np.testing.assert_array_equal(weights[:, j], expected, err_msg=f"P_{j}")


@pytest.mark.parametrize("degree", [0, 2, 5, 10])
def test_end_values_are_exact_for_integer_coefficients(degree):
    # h = 2: the factor (2/h)^k is 1 and every weight at the ends an integer, so the sums are exact.
    n_t = 4
    b = velk.LegendreBasis(degree, n_t, 2.0 * n_t)
    rng = np.random.default_rng(degree + 1)
    c = rng.integers(-50, 51, size=(n_t * (degree + 1), 2)).astype(np.float64)
    for k in range(degree + 3):
        left, right = b.end_values(c, k)
        assert left.shape == right.shape == (n_t, 2)
        for i in range(n_t):
            for m in range(2):
                rows = [int(c[i + n_t * j, m]) for j in range(degree + 1)]
                assert left[i, m] == sum(r * legendre_exact(j, k, Fraction(-1)) for j, r in enumerate(rows))
                assert right[i, m] == sum(r * legendre_exact(j, k, Fraction(1)) for j, r in enumerate(rows))


@pytest.mark.parametrize("derivative", [0, 1, 2])
def test_end_values_are_the_one_sided_limits(basis, derivative):
    c = field(seed=4, m=2)
    left, right = basis.end_values(c, derivative=derivative)
    h = T / N_T
    for i in range(N_T):
        rows = c[i + N_T * np.arange(DEGREE + 1)]
        series = npleg.legder(rows, derivative, axis=0) if derivative else rows
        scale = (2.0 / h) ** derivative
        np.testing.assert_allclose(left[i], npleg.legval(-1.0, series) * scale, rtol=1e-13, atol=1e-12)
        np.testing.assert_allclose(right[i], npleg.legval(1.0, series) * scale, rtol=1e-13, atol=1e-12)
    # One expansion: arrays of shape (n_t,), the same numbers.
    one_left, one_right = basis.end_values(np.ascontiguousarray(c[:, 1]), derivative)
    np.testing.assert_array_equal(bits(one_left), bits(left[:, 1]))
    np.testing.assert_array_equal(bits(one_right), bits(right[:, 1]))


def test_end_values_at_the_last_end_equal_evaluate_there(basis):
    c = field(seed=5, m=3)
    for derivative in (0, 1):
        _, right = basis.end_values(c, derivative)
        np.testing.assert_array_equal(bits(right[-1]), bits(basis.evaluate(c, T, derivative)))
        left, _ = basis.end_values(c, derivative)
        np.testing.assert_array_equal(bits(left[0]), bits(basis.evaluate(c, 0.0, derivative)))


@pytest.mark.parametrize("derivative", [0, 1, 3])
def test_evaluation_matrix_rows_and_products(basis, derivative):
    t = random_times(1000, seed=6).reshape(10, 100)
    E = basis.evaluation_matrix(t, derivative)
    assert isinstance(E, scipy.sparse.csr_array)
    assert E.shape == (1000, N) and E.has_canonical_format
    assert E.indices.dtype == E.indptr.dtype == np.int32
    np.testing.assert_array_equal(E.indptr, np.arange(1001) * (DEGREE + 1))
    intervals = [locate(N_T, T, float(x))[0] for x in t.ravel()]
    expected_columns = np.array(intervals)[:, None] + N_T * np.arange(DEGREE + 1)
    np.testing.assert_array_equal(E.indices.reshape(1000, DEGREE + 1), expected_columns)
    c = field(seed=7, m=3)
    np.testing.assert_allclose(E @ c, basis.evaluate(c, t, derivative).reshape(1000, 3), rtol=1e-13, atol=1e-11)
    np.testing.assert_allclose(E @ c[:, 0], basis.evaluate(c[:, 0], t.ravel(), derivative), rtol=1e-13, atol=1e-11)


def native_storage(array):
    """The object at the end of an array's chain of bases."""
    base = array
    while isinstance(base, np.ndarray) and base.base is not None:
        base = base.base
    return base


def test_results_are_handed_over_without_a_copy(basis):
    result = basis.evaluate(field(), random_times(50).reshape(5, 10))
    storage = native_storage(result)
    assert type(storage).__name__ == "NativeStorage"
    assert np.shares_memory(result, np.frombuffer(storage, dtype=np.float64))
    result[:] = 1.0  # writable, and ours to keep
    E = basis.evaluation_matrix(random_times(50))
    for part in (E.data, E.indices, E.indptr):
        storage = native_storage(part)
        assert type(storage).__name__ == "NativeStorage"
        assert np.shares_memory(part, np.frombuffer(storage, dtype=part.dtype))
    with pytest.raises(TypeError):
        type(storage)()


def test_large_results_and_coefficients_keep_every_value_and_their_own_pages():
    # Results from 32 MiB on and stored coefficients from 8 MiB on have pages of their own,
    # mapped by the page size: sizes just past those, not whole pages, hold their last values;
    # giving one block back leaves its neighbours readable.
    n_t = 4 * 2**18 + 1  # 8 MiB + 8 bytes of coefficients at degree 0
    b = velk.LegendreBasis(0, n_t, 1.0)
    c = np.random.default_rng(18).standard_normal(n_t)
    evaluator = velk.LegendreBasisEvaluator(0, n_t, 1.0)
    evaluator.set_dofs(c)
    assert evaluator.__reduce__()[1][-1] == c.tobytes()
    t = np.random.default_rng(19).uniform(0.0, 1.0, 16 * 2**18 + 1)  # results of 32 MiB + 8 bytes
    first, second, third = (b.evaluate(c, t) for _ in range(3))
    expected = np.concatenate([b.evaluate(c, t[s : s + 2**18]) for s in range(0, t.size, 2**18)])
    del second
    for result in (first, third):
        np.testing.assert_array_equal(bits(result), bits(expected))
    np.testing.assert_array_equal(bits(evaluator.evaluate_many(t[-1000:])), bits(expected[-1000:]))


def test_indices_are_int64_where_int32_cannot_hold_the_columns():
    wide = velk.LegendreBasis(0, 2**31, 1.0)
    E = wide.evaluation_matrix(np.array([0.0, 0.5, 1.0]))
    assert E.shape == (3, 2**31) and E.indices.dtype == np.int64 and E.has_canonical_format
    np.testing.assert_array_equal(E.indices, [0, 2**30, 2**31 - 1])
    assert np.shares_memory(E.indices, np.frombuffer(native_storage(E.indices), dtype=np.int64))


@pytest.mark.parametrize(
    "times, shape",
    [(0.75, ()), (np.float64(0.75), ()), (np.array(0.75), ()), ([0.5, 1.0], (2,)), (np.zeros((2, 0, 3)), (2, 0, 3))],
)
def test_result_shapes(basis, times, shape):
    c = field(m=3)
    assert basis.evaluate(c, times).shape == (*shape, 3)
    assert basis.evaluate(c[:, 0], times).shape == shape
    assert basis.evaluate(c[:, :0], times).shape == (*shape, 0)


def test_without_components_the_times_are_not_copied(basis):
    # 2**40 times as a zero-stride view: a copy of them would be refused, an empty result is not.
    times = zero_strides(2**40)
    assert basis.evaluate(np.zeros((N, 0)), times).shape == (2**40, 0)
    out = np.empty((2**40, 0))
    assert basis.evaluate(np.zeros((N, 0)), times, out=out) is out


@pytest.mark.parametrize(
    "convert",
    [
        lambda t: t.astype(np.float32).astype(np.float64),  # the same values as float32 gives
        lambda t: t.astype(">f8"),
        lambda t: np.frombuffer(b"\0" + t.tobytes(), dtype=np.float64, offset=1),  # misaligned
        lambda t: t.tolist(),
    ],
)
def test_times_that_are_not_aligned_native_float64_are_converted(basis, convert):
    t = random_times(64, inside=True).astype(np.float32).astype(np.float64)
    c = field()
    np.testing.assert_array_equal(bits(basis.evaluate(c, convert(t))), bits(basis.evaluate(c, t)))


def test_out_gets_the_result_and_may_overlap_the_inputs(basis):
    c = field(seed=8, m=2)
    t = random_times(40, seed=9)
    expected = basis.evaluate(c, t, 1)
    out = np.empty((40, 2))
    assert basis.evaluate(c, t, 1, out) is out
    np.testing.assert_array_equal(bits(out), bits(expected))
    # In place over the times (one component: as many results as times).
    times_in_place = t.copy()
    basis.evaluate(c[:, 1], times_in_place, 1, out=times_in_place)
    np.testing.assert_array_equal(bits(times_in_place), bits(expected[:, 1]))
    # Over the coefficients themselves: a reversed view of the first 80 of them.
    block = np.concatenate([c.ravel(), np.zeros(80)])
    coefficients = block[: 2 * N].reshape(N, 2)
    basis.evaluate(coefficients, t, 1, out=block[79::-1].reshape(40, 2))
    np.testing.assert_array_equal(bits(block[79::-1]), bits(expected.ravel()))


def test_large_work_on_the_pool_equals_small_pieces(basis):
    c = np.random.default_rng(10).standard_normal((N, 40_000))
    t = np.array([0.9, 0.1, 0.5, 0.1]) * T  # out of interval order: a wide field takes them in it
    whole = basis.evaluate(c, t, 2)
    pieces = np.concatenate([basis.evaluate(c[:, s : s + 100], t, 2) for s in range(0, 40_000, 100)], axis=1)
    np.testing.assert_array_equal(bits(whole), bits(pieces))
    many = random_times(50_000, seed=12)
    small = c[:, :4]
    np.testing.assert_array_equal(
        bits(basis.evaluate(small, many, 2)),
        bits(np.concatenate([basis.evaluate(small, many[s : s + 500], 2) for s in range(0, 50_000, 500)])),
    )


@pytest.mark.parametrize(("count", "m"), [(1, 40_000), (3, 12_000), (7, 8_192)])
def test_few_times_over_many_components_equal_small_pieces(basis, count, m):
    # So few times over so many components that the work is cut into pieces of components.
    c = np.random.default_rng(m).standard_normal((N, m))
    t = random_times(count, seed=count, inside=True)
    pieces = np.concatenate([basis.evaluate(c[:, s : s + 100], t, 1) for s in range(0, m, 100)], axis=1)
    np.testing.assert_array_equal(bits(basis.evaluate(c, t, 1)), bits(pieces))


@pytest.mark.parametrize("zero", [0.0, -0.0])
@pytest.mark.parametrize("degree", [0, 3])
@pytest.mark.parametrize("derivative", [0, 1])
def test_end_values_of_a_zero_expansion_keep_the_sign_of_zero(zero, degree, derivative):
    # Sums run from -0.0, so that sums of -0.0 stay -0.0 as evaluate's do: the value at the right
    # end of a -0.0 expansion is -0.0 (every P_j(1) = 1), where a sum from +0.0 gives +0.0.
    n_t, T = 4, 2.0
    b = velk.LegendreBasis(degree, n_t, T)
    c = np.full(n_t * (degree + 1), zero)
    left, right = b.end_values(c, derivative)
    np.testing.assert_array_equal(bits(left), bits(b.evaluate(c, np.arange(n_t) * (T / n_t), derivative)))
    np.testing.assert_array_equal(bits(right[-1:]), bits(b.evaluate(c, [T], derivative)))
    # The inner right ends as the path of several components gives them.
    wide_left, wide_right = b.end_values(np.stack([c, c], axis=1), derivative)
    np.testing.assert_array_equal(bits(right), bits(wide_right[:, 0]))
    np.testing.assert_array_equal(bits(left), bits(wide_left[:, 0]))


@pytest.mark.parametrize("degree", [2, 4, 9])
def test_evaluation_matrix_derivative_rows_are_the_basis_derivatives_bit_for_bit(degree):
    # h = 0.42: (2w)/h and w(2/h) round differently for about half the weights.
    n_t, T = 5, 2.1
    b = velk.LegendreBasis(degree, n_t, T)
    t = np.random.default_rng(degree).uniform(0.0, T, 300)
    E = b.evaluation_matrix(t, 1).toarray()
    expected = np.array([b.evaluate_all_basis_function_derivatives(x) for x in t])
    np.testing.assert_array_equal(bits(E), bits(expected + 0.0))  # + 0.0: zeros off the interval


def test_evaluation_matrix_of_strided_times_beyond_one_piece(basis):
    # More strided times than one piece of 32768: each piece reads its own.
    t = random_times(2 * 70_000, seed=13)[::2]
    strided, contiguous = basis.evaluation_matrix(t, 1), basis.evaluation_matrix(t.copy(), 1)
    for part in ("data", "indices", "indptr"):
        np.testing.assert_array_equal(getattr(strided, part), getattr(contiguous, part), err_msg=part)
    np.testing.assert_array_equal(bits(strided.data), bits(contiguous.data))


def packed(values):
    """The values as float64 elements 12 bytes apart (a field of packed records): strides that
    are no multiple of 8 are copied, not read in place."""
    values = np.asarray(values, dtype=np.float64)
    records = np.zeros(values.shape, dtype=np.dtype([("x", "f8"), ("pad", "u4")], align=False))
    records["x"] = values
    assert records["x"].strides[-1] == 12
    return records["x"]


@pytest.mark.parametrize(
    "call",
    [
        lambda b, c, t, wrap: b.evaluate(wrap(c), t, 1),
        lambda b, c, t, wrap: b.evaluate(c[:, 0], wrap(t)),
        lambda b, c, t, wrap: b.evaluate(wrap(c[:, 1]), t),
        lambda b, c, t, wrap: b.end_values(wrap(c), 1),
        lambda b, c, t, wrap: b.evaluation_matrix(wrap(t), 1).toarray(),
        lambda b, c, t, wrap: b.project(wrap(np.resize(t, (N_T * (DEGREE + 1), 2)))),
    ],
    ids=["coefficients", "times", "one expansion", "end_values", "evaluation_matrix", "project"],
)
def test_float64_elements_twelve_bytes_apart_are_read_as_they_are(basis, call):
    c, t = field(seed=14), random_times(100, seed=15)
    got, expected = call(basis, c, t, packed), call(basis, c, t, lambda a: a)
    for g, e in zip(*(x if isinstance(x, tuple) else (x,) for x in (got, expected)), strict=True):
        np.testing.assert_array_equal(bits(g), bits(e))


@pytest.mark.parametrize("m", [1, 2])
def test_a_contiguous_out_over_the_coefficients_gets_the_result_of_a_copy(basis, m):
    # out is one contiguous block inside the coefficients: they must all be read before any
    # result is written there.
    t = random_times(40, seed=16)
    block = np.random.default_rng(17).standard_normal(N * m + 40 * m)
    coefficients = block[: N * m].reshape((N, m) if m > 1 else (N,))
    expected = basis.evaluate(coefficients.copy(), t, 1)
    out = block[N * m - 20 * m : N * m + 20 * m].reshape(expected.shape)
    assert basis.evaluate(coefficients, t, 1, out=out) is out
    np.testing.assert_array_equal(bits(out), bits(expected))


def zero_strides(*shape):
    """An array of that shape over a single zero, however many elements it has."""
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape, (0,) * len(shape))


BAD_CALLS = [
    # (arguments, exception, words the message must hold)
    (lambda b: b.evaluate(np.zeros(N - 1), 0.5), ValueError, ["coefficients", f"{N} rows", "(19,)"]),
    (lambda b: b.evaluate(np.zeros((N, 2, 2)), 0.5), ValueError, ["coefficients", "1 or 2 dimensions", "(20, 2, 2)"]),
    (lambda b: b.evaluate(np.float64(1.0), 0.5), ValueError, ["coefficients", "1 or 2 dimensions", "()"]),
    (lambda b: b.evaluate([[1.0], [2.0, 3.0]], 0.5), ValueError, ["coefficients", "float64"]),
    (lambda b: b.evaluate(np.zeros(N), 0.5, -1), ValueError, ["derivative", "int >= 0", "-1"]),
    (lambda b: b.evaluate(np.zeros(N), 0.5, 1.0), TypeError, ["derivative", "int >= 0", "float"]),
    (lambda b: b.evaluate(np.zeros(N), 0.5, "1"), TypeError, ["derivative", "str"]),
    (lambda b: b.evaluate(np.zeros(N), "later"), ValueError, ["t_values", "float64", "later"]),
    (lambda b: b.evaluate(np.zeros(N), [object()]), TypeError, ["t_values", "float64"]),
    (lambda b: b.end_values(np.zeros((N + 1, 3))), ValueError, ["coefficients", "(21, 3)"]),
    (lambda b: b.end_values(np.zeros(N), derivative=-2), ValueError, ["derivative", "-2"]),
    (lambda b: b.evaluation_matrix({"t": 1}), TypeError, ["t_values", "float64"]),
    (lambda b: b.evaluation_matrix([0.5], 2**70 * -1), ValueError, ["derivative"]),
    # Zero-stride views: 2**24 times of 2**40 components are 2**64 results, with `out` or without.
    (lambda b: b.evaluate(zero_strides(N, 2**40), zero_strides(2**24), out=np.empty(0)), OverflowError,
     ["number of elements of the result", "64 bits"]),
    (lambda b: b.evaluate(zero_strides(N, 2**40), zero_strides(2**24)), OverflowError, ["64 bits"]),
    # A zero-stride out of 2**40 elements would take a block of that many to stage the results.
    (lambda b: b.evaluate(zero_strides(N, 2**40), 0.5, out=zero_strides(2**40)), MemoryError,
     ["staging", "'out'", "physical memory"]),
    (lambda b: b.evaluation_matrix(zero_strides(2**40)), MemoryError, ["evaluation matrix", "physical memory"]),
    # Coefficients of a degree beyond memory: the weights of one time or interval end are refused.
    (lambda b: velk.LegendreBasis(2**58, 1, T).end_values(zero_strides(2**58 + 1)), MemoryError,
     ["weights", "physical memory"]),
    (lambda b: velk.LegendreBasis(2**58, 1, T).evaluate(zero_strides(2**58 + 1, 2), 0.5), MemoryError,
     ["weights", "physical memory"]),
    # Refused before numpy takes memory for the values (numpy's own MemoryError names no argument).
    (lambda b: b.evaluate(np.zeros(N), range(2**51)), MemoryError, ["t_values", "physical memory"]),
    (lambda b: b.evaluation_matrix(range(2**51)), MemoryError, ["t_values", "physical memory"]),
]


@pytest.mark.parametrize("call, error, words", BAD_CALLS)
def test_refusals_name_the_argument(basis, call, error, words):
    with pytest.raises(error) as caught:
        call(basis)
    for word in words:
        assert word in str(caught.value), str(caught.value)


def bad_outs(count):
    return [
        np.zeros(count + 1),
        np.zeros(count, dtype=np.float32),
        np.zeros(count)[::-1].copy().__array__().view(np.int64),
        np.frombuffer(np.zeros(count).tobytes(), dtype=np.float64),  # read-only
        [0.0] * count,
    ]


@pytest.mark.parametrize("which", range(5))
def test_out_refusals_are_those_of_evaluate_many_into_and_write_nothing(basis, which):
    c = np.arange(N, dtype=np.float64)
    t = random_times(6)
    ev = velk.LegendreBasisEvaluator(DEGREE, N_T, T)
    ev.set_dofs(c)
    out = bad_outs(6)[which]
    before = np.array(out, copy=True)
    with pytest.raises(Exception) as ours:
        basis.evaluate(c, t, out=out)
    with pytest.raises(Exception) as theirs:
        ev.evaluate_many_into(t, bad_outs(6)[which])
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value) == str(theirs.value)
    np.testing.assert_array_equal(np.asarray(out), before)


@pytest.mark.parametrize(
    ("coefficients", "times", "shape"),
    [
        ((N, 3), (5,), (3, 5)),  # transposed: as many elements, in another order
        ((N, 3), (5,), (15,)),
        ((N,), (2, 3), (3, 2)),
        ((N,), (6,), (6, 1)),
        ((N,), (), (1,)),  # one time of one expansion: a 0-d result
        ((N, 1), (4,), (4,)),
    ],
)
def test_out_needs_exactly_the_shape_of_the_result(basis, coefficients, times, shape):
    c = field(seed=13, m=coefficients[1]) if len(coefficients) == 2 else field(seed=13)[:, 0]
    t = random_times(int(np.prod(times)), seed=14).reshape(times)
    expected = basis.evaluate(c, t)
    out = np.zeros(shape)
    assert out.size == expected.size
    with pytest.raises(ValueError) as caught:
        basis.evaluate(c, t, out=out)
    text = str(caught.value)
    assert f"out has shape {out.shape} but the result has shape {expected.shape}" in text, text
    assert "exactly the result's shape" in text, text
    assert not out.any(), "a refused out is not written"
    right = np.zeros(expected.shape)
    assert basis.evaluate(c, t, out=right) is right
    np.testing.assert_array_equal(bits(right), bits(expected))


COMPLEX_CALLS = [
    # (call, the argument named)
    (lambda b, c, t: b.evaluate(c * 1j, t), "coefficients"),
    (lambda b, c, t: b.evaluate(c.astype(np.complex64), t), "coefficients"),
    (lambda b, c, t: b.evaluate(list(c[:, 0] + 0j), t), "coefficients"),
    (lambda b, c, t: b.evaluate(c, t + 0j), "t_values"),
    (lambda b, c, t: b.evaluate(c, 0.5 + 0j), "t_values"),
    (lambda b, c, t: b.evaluate(c, [np.complex128(0.5)]), "t_values"),
    (lambda b, c, t: b.end_values(c * 1j), "coefficients"),
    (lambda b, c, t: b.evaluation_matrix(t * 1j), "t_values"),
    (lambda b, c, t: b.project(np.zeros((N, 2), dtype=complex)), "values"),
    (lambda b, c, t: b.project(lambda nodes: np.exp(1j * nodes)), "values (the result of values(nodes))"),
]


@pytest.mark.parametrize("which", range(len(COMPLEX_CALLS)))
def test_complex_input_is_refused_not_cut_to_its_real_part(basis, which):
    call, argument = COMPLEX_CALLS[which]
    c, t = field(seed=15, m=2), random_times(5, seed=16, inside=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no ComplexWarning on the way
        with pytest.raises(TypeError) as caught:
            call(basis, c, t)
    text = str(caught.value)
    assert text.startswith(f"argument '{argument}': complex values"), text
    assert "evaluate the real and imaginary parts apart" in text, text


def test_out_of_many_components_names_the_result_size(basis):
    out = np.zeros(7)
    with pytest.raises(ValueError, match=r"out has 7 elements but the result has 12 \(6 times of 2 components\)"):
        basis.evaluate(np.zeros((N, 2)), random_times(6), out=out)
    assert not out.any()


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)


def test_numpy_and_scipy_are_imported_on_first_use_and_named_when_missing():
    blocked_numpy = run_python(
        "import sys; sys.modules['numpy'] = None\n"
        "import velk\n"
        "b = velk.LegendreBasis(1, 2, 2.0)\n"
        "assert b.evaluate_at(0.75, [1.0, 2.0, 3.0, 4.0]) == 2.5\n"
        "try:\n"
        "    b.evaluate([1.0, 2.0, 3.0, 4.0], 0.75)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    assert blocked_numpy.stdout.strip() == "LegendreBasis.evaluate needs numpy: pip install numpy", blocked_numpy
    blocked_scipy = run_python(
        "import sys; sys.modules['scipy'] = None\n"
        "import velk\n"
        "b = velk.LegendreBasis(1, 2, 2.0)\n"
        "print(float(b.evaluate([1.0, 2.0, 3.0, 4.0], 0.75)))\n"
        "try:\n"
        "    b.evaluation_matrix([0.75])\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "print('numpy' in sys.modules, 'scipy.sparse' in sys.modules)\n"
    )
    assert blocked_scipy.stdout.split("\n")[:3] == [
        "2.5",
        "LegendreBasis.evaluation_matrix needs scipy: pip install 'velk[sparse]'",
        "True False",
    ], blocked_scipy
    untouched = run_python("import sys, velk; velk.LegendreBasis(1, 2, 2.0); print('numpy' in sys.modules)")
    assert untouched.stdout.strip() == "False", untouched


@pytest.mark.parametrize("call", ["b.evaluate([1.0, 2.0, 3.0, 4.0], 0.75)", "b.evaluation_matrix([0.75])"])
def test_a_first_use_during_shutdown_says_that_numpy_is_being_torn_down(call):
    """From a __del__ that runs while the interpreter takes its modules down, the import fails for
    that reason: "pip install numpy" would send the user the wrong way."""
    run = run_python(
        "import velk\n"
        "b = velk.LegendreBasis(1, 2, 2.0)\n"
        "class Late:\n"
        "    def __del__(self):\n"
        "        try:\n"
        f"            {call}\n"
        "        except ImportError as e:\n"
        "            print(e, flush=True)\n"
        "late = Late()\n"
    )
    text = run.stdout.strip()
    assert "interpreter is shutting down" in text and "being torn down" in text, run
    assert "pip install" not in text, run

