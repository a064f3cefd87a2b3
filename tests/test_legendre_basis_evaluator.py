"""LegendreBasisEvaluator: stored coefficients, values and derivatives at single times, and batches of
times read from buffers of 8-byte floats."""

import array
import ctypes
import math

import numpy as np
import pytest
from numpy.polynomial import legendre

import reference_models as ref
import velk
from reference_models import assert_identical

WRONG_LENGTH = (
    "assertion `left == right` failed: LegendreBasisEvaluator: set_dofs: input vector has wrong length\n"
    "  left: {}\n right: {}"
)
NOT_F64 = "buffer contents are not compatible with f64"
MISALIGNED = "buffer contents are insufficiently aligned for f64"


def example_evaluator():
    evaluator = velk.LegendreBasisEvaluator(1, 2, 2.0)
    evaluator.set_dofs([1.0, 2.0, 3.0, 4.0])
    return evaluator


def random_evaluator(degree, n_t, T, seed=0):
    coefficients = list(np.random.default_rng(seed).standard_normal(n_t * (degree + 1)))
    evaluator = velk.LegendreBasisEvaluator(degree, n_t, T)
    evaluator.set_dofs(coefficients)
    return evaluator, coefficients


def test_fresh_object_evaluates_to_zero():
    evaluator = velk.LegendreBasisEvaluator(3, 4, 2.0)
    times = np.array([-1.0, 0.0, 0.75, 2.0, 5.0, math.inf])
    for t in times:
        assert_identical(evaluator.evaluate_at(t), 0.0)
        assert_identical(evaluator.evaluate_derivative_at(t), 0.0)
    assert_identical(evaluator.evaluate_many(times), [0.0] * 6)
    assert_identical(evaluator.evaluate_derivative_many(times), [0.0] * 6)
    assert math.isnan(evaluator.evaluate_at(math.nan))


def test_a_fresh_object_is_zero_where_a_freed_one_held_values():
    # 200 000 coefficients (1.6 MB) come from the heap, which hands back the block a freed
    # object used: the fresh one must zero it. The pickled state holds the stored coefficients.
    degree, n_t = 3, 50_000
    for _ in range(3):
        used = velk.LegendreBasisEvaluator(degree, n_t, 1.0)
        used.set_dofs(np.full(n_t * (degree + 1), 7.0))
        del used
        stored = velk.LegendreBasisEvaluator(degree, n_t, 1.0).__reduce__()[1][-1]
        assert stored == bytes(len(stored)), "a fresh evaluator holds values it was never given"


def test_example_values_after_set_dofs():
    evaluator = velk.LegendreBasisEvaluator(1, 2, 2.0)
    assert evaluator.evaluate_at(0.75) == 0.0
    assert evaluator.set_dofs([1.0, 2.0, 3.0, 4.0]) is None
    assert evaluator.evaluate_at(0.75) == 2.5
    assert evaluator.evaluate_at(1.75) == 4.0
    assert evaluator.evaluate_derivative_at(0.75) == 6.0
    assert evaluator.evaluate_many(np.array([0.75, 1.75])) == [2.5, 4.0]
    assert evaluator.evaluate_derivative_many(np.array([0.75, 1.75])) == [6.0, 8.0]


@pytest.mark.parametrize(
    "degree, n_t, T, values",
    [
        (1, 2, 2.0, [1.0, 2.0, 3.0]),
        (1, 2, 2.0, [1.0, 2.0, 3.0, 4.0, 5.0]),
        (1, 2, 2.0, []),
        (3, 5, 1.0, [0.5] * 21),
        (0, 0, 1.0, [1.0]),
    ],
)
def test_set_dofs_of_wrong_length_fails_and_keeps_the_coefficients(degree, n_t, T, values):
    evaluator = velk.LegendreBasisEvaluator(degree, n_t, T)
    before = list(np.linspace(1.0, 2.0, n_t * (degree + 1)))
    evaluator.set_dofs(before)
    with pytest.raises(BaseException) as info:
        evaluator.set_dofs(values)
    assert type(info.value).__name__ == "InternalFailure"
    assert info.value.args == (WRONG_LENGTH.format(len(values), n_t * (degree + 1)),)
    if n_t:
        assert evaluator.evaluate_at(0.3 * T) == ref.value_at(degree, n_t, T, before, 0.3 * T)


def test_set_dofs_counts_the_items_the_iteration_yields():
    class LyingLength(list):
        def __len__(self):
            return 4

    evaluator = example_evaluator()
    with pytest.raises(BaseException) as info:
        evaluator.set_dofs(LyingLength([9.0] * 5))
    assert info.value.args == (WRONG_LENGTH.format(5, 4),)
    assert evaluator.evaluate_at(0.75) == 2.5


def test_set_dofs_with_an_unconvertible_item_keeps_the_coefficients():
    evaluator = example_evaluator()
    with pytest.raises(TypeError):
        evaluator.set_dofs([9.0, 9.0, "x", 9.0])
    assert evaluator.evaluate_at(0.75) == 2.5


def test_set_dofs_replaces_the_coefficients():
    evaluator = example_evaluator()
    evaluator.set_dofs((4.0, 3.0, 2.0, 1.0))
    assert evaluator.evaluate_at(0.75) == 4.0 + 0.5 * 2.0
    assert evaluator.evaluate_derivative_at(1.75) == 2.0 * 1.0 / 1.0


SPACES = [(1, 2, 2.0), (2, 3, 0.3), (4, 1, 1.0), (6, 7, 2.5), (0, 3, 1.5), (12, 50, 10.0), (3, 4, -2.0)]


def times_for(n_t, T, count=40, seed=1):
    h = T / n_t
    edge_times = [float(k) * h for k in range(n_t + 1)]
    edge_times += [-0.5 * T, 3.0 * T, math.inf, -math.inf, math.nan, -0.0, float(np.nextafter(T, 0.0))]
    low, high = sorted((-0.1 * T, 1.1 * T))
    return edge_times + list(np.random.default_rng(seed).uniform(low, high, count))


@pytest.mark.parametrize("degree, n_t, T", SPACES)
def test_single_times_match_the_reference_bit_for_bit(degree, n_t, T):
    evaluator, coefficients = random_evaluator(degree, n_t, T)
    for t in times_for(n_t, T):
        assert_identical(evaluator.evaluate_at(t), ref.value_at(degree, n_t, T, coefficients, t))
        assert_identical(evaluator.evaluate_derivative_at(t), ref.derivative_at(degree, n_t, T, coefficients, t))


@pytest.mark.parametrize("degree, n_t, T", [(4, 5, 3.0), (7, 3, 0.3), (2, 1, 1.0), (10, 8, 100.0)])
def test_values_and_derivatives_agree_with_numpy(degree, n_t, T):
    evaluator, coefficients = random_evaluator(degree, n_t, T, seed=degree)
    c = np.array(coefficients)
    h = T / n_t
    times = np.random.default_rng(n_t).uniform(0.0, T, 200)
    values = evaluator.evaluate_many(times)
    derivatives = evaluator.evaluate_derivative_many(times)
    for t, value, derivative in zip(times, values, derivatives, strict=True):
        i = min(int(t // h), n_t - 1)
        xi = 2.0 * (t - (i + 0.5) * h) / h
        assert value == pytest.approx(legendre.legval(xi, c[i::n_t]), rel=1e-11, abs=1e-11)
        slope = legendre.legval(xi, legendre.legder(c[i::n_t])) * 2.0 / h
        assert derivative == pytest.approx(slope, rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("degree", [2, 3, 4, 5, 6])
@pytest.mark.parametrize("n_t, T", [(1, 1.0), (3, 1.0), (3, 0.3), (5, 2.5)])
def test_derivatives_at_interval_ends_are_the_true_slopes(degree, n_t, T):
    evaluator, coefficients = random_evaluator(degree, n_t, T, seed=degree + n_t)
    c = np.array(coefficients)
    h = T / n_t
    ends = [float(k) * h for k in range(n_t + 1)] + [T]
    batch = evaluator.evaluate_derivative_many(np.array(ends))
    for t, from_batch in zip(ends, batch, strict=True):
        i, xi, _ = ref.locate(n_t, T, t)
        slope = legendre.legval(xi, legendre.legder(c[i::n_t])) * 2.0 / h
        assert evaluator.evaluate_derivative_at(t) == pytest.approx(slope, rel=1e-12, abs=1e-12)
        assert from_batch == evaluator.evaluate_derivative_at(t)
    # Outside [0, T] the derivative is the one at the nearest end.
    first = legendre.legval(-1.0, legendre.legder(c[0::n_t])) * 2.0 / h
    last = legendre.legval(1.0, legendre.legder(c[n_t - 1 :: n_t])) * 2.0 / h
    assert evaluator.evaluate_derivative_at(-1.0) == pytest.approx(first, rel=1e-12, abs=1e-12)
    assert evaluator.evaluate_derivative_at(2.0 * T) == pytest.approx(last, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("count", [1, 2047, 2048, 2049, 20000])
@pytest.mark.parametrize(
    "batch, single", [("evaluate_many", "evaluate_at"), ("evaluate_derivative_many", "evaluate_derivative_at")]
)
def test_batches_equal_single_times_bit_for_bit(count, batch, single):
    evaluator, _ = random_evaluator(5, 17, 3.0, seed=count)
    rng = np.random.default_rng(count)
    times = rng.uniform(-0.5, 3.5, count)
    edge_times = [0.0, 3.0, 3.0 * 4 / 17, -1.0, 9.0, math.nan, math.inf, -math.inf]
    picks = min(count, 50)
    times[rng.integers(0, count, picks)] = rng.choice(edge_times, picks)
    got = getattr(evaluator, batch)(times)
    assert_identical(got, [getattr(evaluator, single)(t) for t in times.tolist()])


def accepted_buffers():
    base = np.linspace(-0.5, 2.5, 12)
    read_only = base.copy()
    read_only.setflags(write=False)
    return {
        "1-d": base,
        "2-d": base.reshape(3, 4),
        "3-d": base.reshape(2, 3, 2),
        "fortran-order": np.asfortranarray(base.reshape(3, 4)),
        "transposed": base.reshape(3, 4).T,
        "strided": base[::3],
        "reversed": base[::-1],
        "2-d-column-slice": base.reshape(3, 4)[:, ::2],
        "0-d-array": np.array(0.75),
        "0-d-memoryview": memoryview(np.array([1.25]).tobytes()).cast("d", shape=[]),
        "empty": np.array([], dtype=np.float64),
        "empty-2-d": np.empty((0, 3)),
        "read-only-array": read_only,
        "read-only-memoryview": memoryview(base.tobytes()).cast("d", shape=[3, 4]),
        "array-module": array.array("d", [0.25, 1.0, 2.0]),
        # ctypes exports a shape but no strides, even when strides are asked for.
        "ctypes-array": (ctypes.c_double * 3)(0.25, 1.0, 2.0),
    }


@pytest.mark.parametrize("kind", list(accepted_buffers()))
@pytest.mark.parametrize(
    "batch, single", [("evaluate_many", "evaluate_at"), ("evaluate_derivative_many", "evaluate_derivative_at")]
)
def test_accepted_buffers_are_read_in_row_major_order(kind, batch, single):
    buffer = accepted_buffers()[kind]
    evaluator = example_evaluator()
    row_major = np.asarray(buffer, dtype=np.float64).ravel(order="C").tolist()
    assert_identical(getattr(evaluator, batch)(buffer), [getattr(evaluator, single)(t) for t in row_major])


def misaligned(dtype, count=4):
    return np.ndarray((count,), dtype=dtype, buffer=bytearray(8 * count + 1), offset=1)


REFUSED_BUFFERS = {
    "float32": (np.zeros(3, np.float32), NOT_F64),
    "int64": (np.zeros(3, np.int64), NOT_F64),
    "uint64-2-d": (np.zeros((2, 2), np.uint64), NOT_F64),
    "complex128": (np.zeros(3, np.complex128), NOT_F64),
    "non-native-byte-order": (np.zeros(3, np.dtype(np.float64).newbyteorder()), NOT_F64),
    "bytes": (bytes(16), NOT_F64),
    "bytearray": (bytearray(16), NOT_F64),
    "misaligned-array": (misaligned(np.float64), MISALIGNED),
    "misaligned-memoryview": (memoryview(bytearray(33))[1:].cast("d"), MISALIGNED),
    "misaligned-int64": (misaligned(np.int64), NOT_F64),
}


@pytest.mark.parametrize("kind", list(REFUSED_BUFFERS))
@pytest.mark.parametrize("batch", ["evaluate_many", "evaluate_derivative_many"])
def test_refused_buffers_raise_buffer_error_without_argument_name(kind, batch):
    buffer, message = REFUSED_BUFFERS[kind]
    with pytest.raises(BufferError) as info:
        getattr(example_evaluator(), batch)(buffer)
    assert type(info.value) is BufferError
    assert str(info.value) == message


def test_buffers_are_released_after_success_and_after_refusal():
    evaluator = example_evaluator()
    view = memoryview(bytearray(np.array([0.75, 1.75]).tobytes())).cast("d")
    assert evaluator.evaluate_many(view) == [2.5, 4.0]
    view.release()  # raises BufferError while an export of the view is still held
    refused = memoryview(bytearray(17))[1:].cast("d")
    with pytest.raises(BufferError):
        evaluator.evaluate_derivative_many(refused)
    refused.release()


@pytest.mark.parametrize(
    "call",
    [
        lambda evaluator: evaluator.evaluate_at(0.5),
        lambda evaluator: evaluator.evaluate_derivative_at(0.5),
        lambda evaluator: evaluator.evaluate_many(np.array([0.5])),
        lambda evaluator: evaluator.evaluate_derivative_many(np.array(0.5)),
    ],
)
def test_space_without_intervals_takes_no_dofs_and_refuses_evaluation(call):
    evaluator = velk.LegendreBasisEvaluator(2, 0, 1.0)
    assert evaluator.set_dofs([]) is None
    assert evaluator.evaluate_many(np.array([])) == []
    assert evaluator.evaluate_derivative_many(np.empty((0, 2))) == []
    with pytest.raises(ValueError) as info:
        call(evaluator)
    assert str(info.value)


@pytest.mark.parametrize(
    "degree, n_t",
    [
        (0, 1000),
        (1, 600_000),  # 9.6 MB of coefficients: storage mapped on its own
        # Every width of stored row (4 doubles for degrees 2-3, 8 for 4-7), which batches read
        # whole and transpose where that is the faster way.
        (2, 1000),
        (3, 1000),
        (4, 1000),
        (5, 1000),
        (6, 1000),
        (7, 5000),
        (8, 3000),  # the last degree compiled in, and the first that is not
        (9, 3000),
    ],
)
def test_every_interval_reads_its_own_coefficients(degree, n_t):
    # Coefficients that differ per interval and per degree, so that a mixed-up row or column of
    # the evaluator's own storage shows; LegendreBasis reads the caller's vector as given.
    T = 3.0
    coefficients = np.random.default_rng(degree).standard_normal(n_t * (degree + 1))
    evaluator = velk.LegendreBasisEvaluator(degree, n_t, T)
    evaluator.set_dofs(coefficients)
    assert evaluator.__reduce__()[1][4] == coefficients.tobytes()
    basis = velk.LegendreBasis(degree, n_t, T)
    rng = np.random.default_rng(1)
    # The first, last and random intervals, at their ends and inside.
    intervals = np.concatenate([[0, 1, n_t - 1], rng.integers(0, n_t, 60)])
    t = ((intervals[:, None] + np.array([0.0, 0.3, 0.999])) * (T / n_t)).ravel()
    single = [evaluator.evaluate_at(x) for x in t]
    assert_identical(single, [basis.evaluate_at(x, coefficients) for x in t])
    assert_identical(evaluator.evaluate_many(t), single)
    out = np.empty_like(t)
    evaluator.evaluate_derivative_many_into(t, out)
    assert_identical(out.tolist(), [evaluator.evaluate_derivative_at(x) for x in t])
    for x in t[:: len(t) // 7]:
        assert_identical(evaluator.evaluate_at(x), ref.value_at(degree, n_t, T, coefficients.tolist(), x))
