"""Spaces on any partition (from_breakpoints): evaluation against numpy.polynomial.legendre per
interval and scipy's PPoly of the same pieces, the location rules, the agreement with the uniform
constructor, what the spaces say of themselves (degree, n_t, T, breakpoints, repr), the refusals
and pickling."""

import copy
import pickle

import numpy as np
import pytest
from numpy.polynomial import legendre
from scipy.interpolate import PPoly

import velk
from reference_models import assert_identical, value_on

RNG = np.random.default_rng(24)


def graded(n, T=2.0):
    return T * (np.arange(n + 1) / n) ** 2


PARTITIONS = {
    "graded": graded(40),
    "graded, many short intervals per cell": graded(3000, 1.0),
    "random": np.r_[0.0, np.sort(RNG.uniform(0.0, 3.0, 60)), 3.0],
    "geometric": np.r_[0.0, 0.5 ** np.arange(60, -1, -1)],
    "window": 5.0 + np.r_[0.0, np.cumsum(RNG.uniform(0.1, 1.0, 30))],
    "negative window": np.array([-7.0, -6.5, -3.0, -2.75, -1.0]),
    "one interval": np.array([0.25, 0.5]),
    "span beyond the largest float": np.array([-1.5e308, -1.0, 0.0, 2.0, 1.5e308]),
}
DEGREES = [0, 1, 3, 8, 11]


def times_for(ends, count=3000):
    """Random times over the span and a little beyond, every end, and the midpoints."""
    lo, hi = ends[0], ends[-1]
    span = hi / 2 - lo / 2  # finite for any finite ends
    pad = 0.1 * span
    inside = lo + RNG.uniform(0.0, 2.0, count) * span if span < 1e300 else RNG.uniform(-3, 3, count)
    extra = [lo - pad, hi + pad, -np.inf, np.inf, np.nextafter(hi, -np.inf)]
    return np.r_[inside, ends, ends[:-1] + np.diff(ends) / 2, extra]


def reference(ends, c, degree, t, order=0):
    """The order-th derivative at t by numpy.polynomial.legendre on the interval that holds t
    (held at the nearest end outside the span), and a bound on the rounding of t's coordinate."""
    n = len(ends) - 1
    pieces = c.reshape(degree + 1, n)
    i = np.clip(np.searchsorted(ends, t, side="right") - 1, 0, n - 1)
    a, b = ends[i], ends[i + 1]
    tc = np.clip(t, ends[0], ends[-1])
    xi = np.clip((tc - a) / (b - a) * 2.0 - 1.0, -1.0, 1.0)
    values = np.empty(len(t))
    scale = np.empty(len(t))
    for k in range(len(t)):
        piece = pieces[:, i[k]]
        factor = (2.0 / (b[k] - a[k])) ** order
        values[k] = legendre.legval(xi[k], legendre.legder(piece, order)) * factor
        # How far t's rounding moves xi (relative to the interval), times the slope.
        slope = np.abs(legendre.legval(xi[k], legendre.legder(piece, order + 1))) * factor
        size = np.sum(np.abs(piece)) * factor * (degree + 1) ** (2 * order)
        span = max(abs(a[k]), abs(b[k]), abs(tc[k])) / (b[k] - a[k])
        scale[k] = 1e-15 * ((degree + 1) ** 2 * size + 8.0 * span * slope * (degree + 1))
    return values, scale


def expansion(ends, degree):
    n = len(ends) - 1
    return RNG.uniform(-1.0, 1.0, n * (degree + 1))


def assert_close(actual, expected, scale, what):
    gap = np.abs(np.asarray(actual) - expected)
    worst = int(np.argmax(gap - 64 * scale))
    assert np.all(gap <= 64 * scale), (
        f"{what}: off by {gap[worst]:.3g} at position {worst}, allowed {64 * scale[worst]:.3g}")


@pytest.mark.parametrize("name", PARTITIONS)
@pytest.mark.parametrize("degree", DEGREES)
def test_values_and_derivatives_agree_with_numpy_legendre_per_interval(name, degree):
    ends = PARTITIONS[name]
    c = expansion(ends, degree)
    ev = velk.LegendreBasisEvaluator.from_breakpoints(degree, ends)
    ev.set_dofs(c)
    t = times_for(ends)
    for order, into in ((0, ev.evaluate_many_into), (1, ev.evaluate_derivative_many_into)):
        values = into(t, np.empty_like(t))
        expected, scale = reference(ends, c, degree, t, order)
        assert_close(values, expected, scale, f"{name}, degree {degree}, order {order}")


@pytest.mark.parametrize("name", ["graded", "random", "window", "geometric"])
def test_every_evaluation_method_gives_the_same_numbers(name):
    """evaluate_at, the lists, the batches (on the worker pool, in place, strided) and the
    basis's own methods: the same doubles for the same time."""
    ends, degree = PARTITIONS[name], 4
    c = expansion(ends, degree)
    ev = velk.LegendreBasisEvaluator.from_breakpoints(degree, ends)
    basis = velk.LegendreBasis.from_breakpoints(degree, ends)
    ev.set_dofs(c)
    t = np.r_[times_for(ends, 5000), np.nan]
    for at, many, into, order in (
        (ev.evaluate_at, ev.evaluate_many, ev.evaluate_many_into, 0),
        (ev.evaluate_derivative_at, ev.evaluate_derivative_many,
         ev.evaluate_derivative_many_into, 1),
    ):
        singles = np.array([at(x) for x in t])
        assert_identical(many(t), singles.tolist())
        assert_identical(into(t, np.empty_like(t)).tolist(), singles.tolist())
        in_place = t.copy()
        assert_identical(into(in_place, in_place).tolist(), singles.tolist())
        strided = np.repeat(t, 2)[::2]
        assert_identical(into(strided, np.empty_like(strided)).tolist(), singles.tolist())
        assert_identical(basis.evaluate(c, t, order).tolist(), singles.tolist())
        if order == 0:
            assert_identical([basis.evaluate_at(x, c) for x in t[:50]], singles[:50].tolist())
    for all_at, at in ((basis.evaluate_all_basis_functions, ev.evaluate_at),
                       (basis.evaluate_all_basis_function_derivatives, ev.evaluate_derivative_at)):
        rows = np.array([all_at(x) for x in t[:300]])
        singles = np.array([at(x) for x in t[:300]])
        np.testing.assert_allclose(rows @ c, singles, rtol=1e-12,
                                   atol=1e-12 * np.max(np.abs(singles)))


def ppoly_of(ends, c, degree):
    """scipy's PPoly of the same pieces, in powers of t - t_i on each interval."""
    n = len(ends) - 1
    pieces = c.reshape(degree + 1, n)
    power = np.zeros((degree + 1, n))  # row k: coefficient of (t - t_i)^k
    for i in range(n):
        h = ends[i + 1] - ends[i]
        # xi = (2/h) s - 1 with s = t - t_i
        in_s = legendre.Legendre(pieces[:, i], domain=[0.0, h]).convert(kind=np.polynomial.Polynomial)
        coef = in_s.coef
        power[: len(coef), i] = coef
    return PPoly(power[::-1], ends)


@pytest.mark.parametrize("name", ["graded", "random", "window"])
def test_values_agree_with_scipy_ppoly_of_the_same_pieces(name):
    ends, degree = PARTITIONS[name], 3
    c = expansion(ends, degree)
    ev = velk.LegendreBasisEvaluator.from_breakpoints(degree, ends)
    ev.set_dofs(c)
    t = np.sort(RNG.uniform(ends[0], ends[-1], 20000))
    expected = ppoly_of(ends, c, degree)(t)
    got = ev.evaluate_many_into(t, np.empty_like(t))
    assert np.max(np.abs(got - expected)) < 1e-9, np.max(np.abs(got - expected))
    derivative = ppoly_of(ends, c, degree).derivative()(t)
    got = ev.evaluate_derivative_many_into(t, np.empty_like(t))
    assert np.max(np.abs(got - derivative) / (1 + np.abs(derivative))) < 1e-7


def test_a_time_belongs_to_the_interval_that_starts_at_or_before_it():
    ends = np.array([0.0, 0.1, 0.5, 0.75, 2.0])
    basis = velk.LegendreBasis.from_breakpoints(0, ends)
    n = len(ends) - 1

    def interval(t):
        values = basis.evaluate_all_basis_functions(t)
        assert sorted(values) == [0.0] * (n - 1) + [1.0], values
        return values.index(1.0)

    for i, end in enumerate(ends[:-1]):
        assert interval(end) == i
        assert interval(np.nextafter(end, -np.inf)) == max(i - 1, 0)
        assert interval(np.nextafter(ends[i + 1], -np.inf)) == i
    assert interval(2.0) == n - 1
    assert interval(1e300) == interval(np.inf) == n - 1
    assert interval(-5.0) == interval(-np.inf) == interval(np.nan) == 0


def test_times_outside_the_span_are_held_at_the_nearest_end():
    ends = np.array([1.0, 1.5, 4.0])
    ev = velk.LegendreBasisEvaluator.from_breakpoints(3, ends)
    ev.set_dofs(expansion(ends, 3))
    for inside, outside in ((1.0, [0.0, -1e300, -np.inf]), (4.0, [4.5, 1e300, np.inf])):
        for t in outside:
            assert ev.evaluate_at(t) == ev.evaluate_at(inside)
            assert ev.evaluate_derivative_at(t) == ev.evaluate_derivative_at(inside)
    assert np.isnan(ev.evaluate_at(np.nan))


@pytest.mark.parametrize("degree, n_t, T", [(0, 1, 1.0), (3, 7, 1.0), (2, 100, 2.5), (5, 30, 0.3)])
def test_breakpoints_of_a_uniform_space_make_that_space_bit_for_bit(degree, n_t, T):
    uniform = velk.LegendreBasis(degree, n_t, T)
    made = velk.LegendreBasis.from_breakpoints(degree, np.linspace(0.0, T, n_t + 1))
    assert repr(made) == repr(uniform) == f"LegendreBasis(degree={degree}, n_t={n_t}, T={T!r})"
    assert made.__reduce__() == uniform.__reduce__()
    c = RNG.uniform(-1.0, 1.0, n_t * (degree + 1))
    t = times_for(uniform.breakpoints, 500)
    for order in range(degree + 2):
        assert_identical(made.evaluate(c, t, order).tolist(), uniform.evaluate(c, t, order).tolist())
    assert_identical(made.breakpoints.tolist(), uniform.breakpoints.tolist())


def every_method(basis, evaluator, c, t):
    """The results of every evaluation method of a space at times t, for coefficients c."""
    ev = evaluator
    ev.set_dofs(c)
    field = np.c_[c, -2.0 * c]
    out = {
        "evaluate_at": [basis.evaluate_at(x, c) for x in t[:40]],
        "evaluate_all_basis_functions": [basis.evaluate_all_basis_functions(x) for x in t[:40]],
        "evaluate_all_basis_function_derivatives": [
            basis.evaluate_all_basis_function_derivatives(x) for x in t[:40]],
        "Evaluator.evaluate_at": [ev.evaluate_at(x) for x in t[:40]],
        "evaluate_derivative_at": [ev.evaluate_derivative_at(x) for x in t[:40]],
        "evaluate_many": ev.evaluate_many(t),
        "evaluate_derivative_many": ev.evaluate_derivative_many(t),
        "evaluate_many_into": ev.evaluate_many_into(t, np.empty_like(t)),
        "evaluate_derivative_many_into": ev.evaluate_derivative_many_into(t, np.empty_like(t)),
        "end_values": [basis.end_values(field, k) for k in range(4)],
        "evaluation_matrix": [basis.evaluation_matrix(t, k).toarray() for k in range(3)],
    }
    for k in range(4):
        out[f"evaluate, derivative {k}"] = basis.evaluate(field, t, k)
    return out


@pytest.mark.parametrize("degree", [0, 2, 5])
def test_a_nearly_uniform_partition_agrees_with_the_uniform_space_to_rounding(degree):
    """One interior end a few ulps off: an uneven space, which must agree with the uniform one in
    every evaluation method."""
    n_t, T = 12, 3.0
    ends = np.linspace(0.0, T, n_t + 1)
    ends[5] = np.nextafter(np.nextafter(ends[5], np.inf), np.inf)
    uneven = velk.LegendreBasis.from_breakpoints(degree, ends)
    assert "breakpoints=" in repr(uneven)
    c = RNG.uniform(-1.0, 1.0, n_t * (degree + 1))
    t = np.r_[RNG.uniform(-0.2, T + 0.2, 300), ends]
    near = every_method(uneven, velk.LegendreBasisEvaluator.from_breakpoints(degree, ends), c, t)
    exact = every_method(velk.LegendreBasis(degree, n_t, T),
                         velk.LegendreBasisEvaluator(degree, n_t, T), c, t)
    for name, value in exact.items():
        np.testing.assert_allclose(np.asarray(near[name], dtype=float),
                                   np.asarray(value, dtype=float), rtol=1e-12, atol=1e-11,
                                   err_msg=name)


@pytest.mark.parametrize("name", ["graded", "window", "geometric"])
@pytest.mark.parametrize("order", [0, 1, 2, 3])
def test_end_values_and_the_evaluation_matrix_on_uneven_intervals(name, order):
    ends, degree = PARTITIONS[name], 3
    n = len(ends) - 1
    c = expansion(ends, degree)
    basis = velk.LegendreBasis.from_breakpoints(degree, ends)
    left, right = basis.end_values(c, order)
    pieces = c.reshape(degree + 1, n)
    h = np.diff(ends)
    for i in range(n):
        d = legendre.legder(pieces[:, i], order) * (2.0 / h[i]) ** order
        size = np.sum(np.abs(d)) * 1e-13 * (degree + 1) ** (2 * order)
        assert abs(left[i] - legendre.legval(-1.0, d)) <= size + 1e-300
        assert abs(right[i] - legendre.legval(1.0, d)) <= size + 1e-300
    t = times_for(ends, 200)[:-4]
    matrix = basis.evaluation_matrix(t, order)
    np.testing.assert_allclose(matrix @ c, basis.evaluate(c, t, order), rtol=1e-12,
                               atol=1e-12 * np.max(np.abs(basis.evaluate(c, t, order))))


def test_uniform_spaces_say_what_they_are():
    basis, ev = velk.LegendreBasis(3, 100, 1.0), velk.LegendreBasisEvaluator(2, 3, 0.3)
    assert repr(basis) == "LegendreBasis(degree=3, n_t=100, T=1.0)"
    assert repr(ev) == "LegendreBasisEvaluator(degree=2, n_t=3, T=0.3)"
    assert (basis.degree, basis.n_t, basis.T) == (3, 100, 1.0)
    assert type(basis.degree) is int and type(basis.n_t) is int and type(basis.T) is float
    h = 0.3 / 3
    assert_identical(ev.breakpoints.tolist(), [0.0, h, 2 * h, 0.3])
    assert ev.breakpoints.dtype == np.float64


def test_uneven_spaces_say_what_they_are():
    ends = [2.0, 2.5, 4.0]
    ev = velk.LegendreBasisEvaluator.from_breakpoints(1, ends)
    assert repr(ev) == "LegendreBasisEvaluator(degree=1, n_t=2, T=4.0, breakpoints=[2.0, 2.5, 4.0])"
    assert (ev.degree, ev.n_t, ev.T) == (1, 2, 4.0)
    assert ev.breakpoints.tolist() == ends
    eight = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0]
    assert repr(velk.LegendreBasis.from_breakpoints(0, eight)).endswith(f"breakpoints={eight})")
    assert repr(velk.LegendreBasis.from_breakpoints(0, [*eight, 9.0])).endswith(
        "breakpoints=[0.0, 1.0, 2.0, ..., 6.0, 8.0, 9.0])")
    ends = graded(1000, 1.0)
    long = velk.LegendreBasis.from_breakpoints(0, ends)
    assert repr(long) == (
        "LegendreBasis(degree=0, n_t=1000, T=1.0, breakpoints=[0.0, 1e-06, 4e-06, ..., "
        f"{float(ends[-3])!r}, {float(ends[-2])!r}, 1.0])")


@pytest.mark.parametrize("cls", [velk.LegendreBasis, velk.LegendreBasisEvaluator])
def test_the_properties_are_read_only(cls):
    space = cls.from_breakpoints(2, [0.0, 1.0, 3.0])
    for name in ("degree", "n_t", "T", "breakpoints"):
        with pytest.raises(AttributeError):
            setattr(space, name, 1)
    ends = space.breakpoints
    with pytest.raises(ValueError, match="read-only"):
        ends[0] = 5.0
    assert space.breakpoints[0] == 0.0


@pytest.mark.parametrize(
    "breakpoints, text",
    [
        ([], "at least 2 ends"),
        ([1.0], "at least 2 ends"),
        ([0.0, 0.5, 0.5, 1.0], "breakpoints[2] = 0.5 repeats breakpoints[1] = 0.5"),
        ([0.0, 2.0, 1.0], "breakpoints[2] = 1 is below breakpoints[1] = 2"),
        ([0.0, np.nan, 1.0], "breakpoints[1] = nan is not finite"),
        ([0.0, np.inf], "breakpoints[1] = inf is not finite"),
        ([-np.inf, 0.0], "breakpoints[0] = -inf is not finite"),
        (np.zeros((2, 3)), "breakpoints must be one-dimensional"),
        (1.0, "breakpoints must be one-dimensional"),
        (["0", "1"], "breakpoints must be numbers"),
        ([None, 1.0], "breakpoints must be numbers"),
        ([0.0, 1j], "breakpoints must be numbers"),
        (np.array([False, True]), "breakpoints must be numbers"),
        ([[0.0, 1.0], [2.0]], "breakpoints must be a 1-d array-like of numbers"),
        (object(), "breakpoints must be"),
    ],
)
@pytest.mark.parametrize("cls", [velk.LegendreBasis, velk.LegendreBasisEvaluator])
def test_breakpoints_that_are_no_partition_are_refused(cls, breakpoints, text):
    with pytest.raises(ValueError) as raised:
        cls.from_breakpoints(2, breakpoints)
    assert text in str(raised.value)


def test_breakpoints_of_ints_fractions_and_lists_are_read_as_floats():
    from fractions import Fraction

    for given in ([0, 1, 3], (0.0, 1.0, 3.0), [Fraction(0), Fraction(1), 3], range(0, 4, 2)):
        space = velk.LegendreBasis.from_breakpoints(1, given)
        assert space.breakpoints.tolist() == [float(x) for x in given]
    with pytest.raises(OverflowError):
        velk.LegendreBasis.from_breakpoints(-1, [0.0, 1.0])
    with pytest.raises(TypeError, match="degree"):
        velk.LegendreBasis.from_breakpoints("1", [0.0, 1.0])


ROUND_TRIPS = {
    "pickle": lambda o: pickle.loads(pickle.dumps(o)),
    "pickle protocol 0": lambda o: pickle.loads(pickle.dumps(o, protocol=0)),
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_pickle_and_copy_carry_the_breakpoints(round_trip):
    ends = PARTITIONS["window"]
    c = expansion(ends, 3)
    ev = velk.LegendreBasisEvaluator.from_breakpoints(3, ends)
    ev.set_dofs(c)
    basis = velk.LegendreBasis.from_breakpoints(3, ends)
    t = times_for(ends, 100)
    for original in (ev, basis):
        restored = round_trip(original)
        assert type(restored) is type(original) and restored is not original
        assert repr(restored) == repr(original)
        assert_identical(restored.breakpoints.tolist(), ends.tolist())
    assert_identical(round_trip(ev).evaluate_many(t), ev.evaluate_many(t))
    assert_identical(round_trip(basis).evaluate(c, t).tolist(), basis.evaluate(c, t).tolist())


@pytest.mark.parametrize(
    "ends, text",
    [
        (b"\x00" * 23, "breakpoints must hold n_t + 1 = 3 8-byte floats, not 23 bytes"),
        (np.array([0.0, 1.0, 2.0, 3.0]).tobytes(), "not 32 bytes"),
        (np.array([0.0, 2.0, 1.0]).tobytes(), "is below"),
        (np.array([0.0, np.nan, 1.0]).tobytes(), "is not finite"),
    ],
)
def test_the_reconstructor_refuses_altered_breakpoints(ends, text):
    with pytest.raises(ValueError) as raised:
        velk._reconstruct("LegendreBasis", 1, 2, ends)
    assert str(raised.value).startswith("_reconstruct: ") and text in str(raised.value)
    with pytest.raises(TypeError, match="T must be a float"):
        velk._reconstruct("LegendreBasis", 1, 2, bytearray(24))


# From a generator of their own, so that the other tests' inputs stay as they are.
LONG_PARTITIONS = {
    "graded": graded(6000, 1.0),
    "random": np.r_[0.0, np.sort(np.random.default_rng(6000).uniform(0.0, 1.0, 5999)), 1.0],
    "geometric": np.r_[0.0, 0.5 ** (np.arange(5999, -1, -1) / 150.0)],
    "crowded at one end": np.r_[np.linspace(0.0, 1e-6, 5990, endpoint=False),
                                np.linspace(1e-6, 1.0, 11)],
}


@pytest.mark.parametrize("name", LONG_PARTITIONS)
@pytest.mark.parametrize("degree", [0, 1, 3, 4, 6])
def test_long_partitions_evaluate_as_the_model_in_every_batch(name, degree):
    """Thousands of intervals, where batches guess each time's interval and confirm it: every
    batch and every time gives the model's doubles (the ends, midpoints, times beyond the span,
    NaN), after set_dofs and after it again, and the coefficients come back as they were set."""
    ends = LONG_PARTITIONS[name]
    listed = ends.tolist()
    ev = velk.LegendreBasisEvaluator.from_breakpoints(degree, ends)
    basis = velk.LegendreBasis.from_breakpoints(degree, ends)
    t = np.r_[times_for(ends, 3000), np.sort(RNG.uniform(0.0, 1.0, 2000)), np.nan]
    zeros = [value_on(degree, listed, [0.0] * len(ends) * (degree + 1), x, 1) for x in t[:500]]
    assert_identical(ev.evaluate_derivative_many_into(t[:500], np.empty(500)).tolist(), zeros)
    for c in (expansion(ends, degree), expansion(ends, degree)):
        ev.set_dofs(c)
        coefficients = c.tolist()
        for order, into in ((0, ev.evaluate_many_into), (1, ev.evaluate_derivative_many_into)):
            expected = [value_on(degree, listed, coefficients, x, order) for x in t]
            assert_identical(into(t, np.empty_like(t)).tolist(), expected)
            in_place = t.copy()
            assert_identical(into(in_place, in_place).tolist(), expected)
            assert_identical(basis.evaluate(c, t, order).tolist(), expected)
        assert_identical(ev.evaluate_many(t), [value_on(degree, listed, coefficients, x) for x in t])
        assert ev.__reduce__()[1][4] == c.tobytes()
        assert_identical(pickle.loads(pickle.dumps(ev)).evaluate_many(t[:500]),
                         ev.evaluate_many(t[:500]))


# Long enough for the batch loop to guess from each segment's cubic, where the index is smooth.
CURVED_PARTITIONS = {
    "graded": graded(40000, 1.0),
    "geometric": np.r_[0.0, 0.5 ** (np.arange(39999, -1, -1) / 1000.0)],
}


@pytest.mark.parametrize("name", CURVED_PARTITIONS)
@pytest.mark.parametrize("degree", [1, 3, 5])
def test_batches_guessed_from_curves_agree_with_single_times(name, degree):
    """Batches on long smooth partitions give the doubles of evaluate_at at every end, just
    below and above it, at the midpoints, at random times and beyond the span, for values and
    derivatives."""
    ends = CURVED_PARTITIONS[name]
    ev = velk.LegendreBasisEvaluator.from_breakpoints(degree, ends)
    draws = np.random.default_rng(40000 + degree)
    ev.set_dofs(draws.uniform(-1.0, 1.0, (len(ends) - 1) * (degree + 1)))
    t = np.r_[times_for(ends, 3000), np.nextafter(ends, -np.inf), np.nextafter(ends, np.inf),
              np.nan]
    for at, into in ((ev.evaluate_at, ev.evaluate_many_into),
                     (ev.evaluate_derivative_at, ev.evaluate_derivative_many_into)):
        assert_identical(into(t, np.empty_like(t)).tolist(), [at(x) for x in t])
