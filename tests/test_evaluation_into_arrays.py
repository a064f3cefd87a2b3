"""Evaluation into a caller's array (evaluate_many_into, evaluate_derivative_many_into) and
coefficients read from float64 buffers: bit for bit what the list methods and sequences give."""

import array
import threading

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import velk
from into_array_setup import DEGREE, METHODS, N_T, T, random_evaluator
from reference_models import assert_identical


@pytest.fixture(scope="module")
def evaluator():
    return random_evaluator()


def times(count, seed=0):
    """Times inside, at the ends of and outside [0, T], with a signed zero and a NaN."""
    t = np.random.default_rng(seed).uniform(-0.5, T + 0.5, count)
    special = [0.0, -0.0, T, T / N_T, np.nan, np.inf, -np.inf]
    t[: min(count, len(special))] = special[:count]
    return t


@pytest.mark.parametrize("into, listed", METHODS)
@pytest.mark.parametrize("count", [0, 1, 2047, 2048, 100_000])
def test_into_equals_the_list_method_bit_for_bit(evaluator, into, listed, count):
    t = times(count)
    out = np.full_like(t, 7.0)
    assert getattr(evaluator, into)(t, out) is out
    assert_identical(out.tolist(), getattr(evaluator, listed)(t))


# Views of a 4096-element array (t) and of another (out) with the same element count.
LAYOUTS = {
    "c-order 2-d": lambda a: a.reshape(64, 64),
    "fortran 2-d": lambda a: np.asfortranarray(a.reshape(64, 64)),
    "reversed": lambda a: a[::-1],
    "every other of a larger array": lambda a: np.repeat(a, 2)[::2],
    "transposed 3-d": lambda a: a.reshape(16, 16, 16).transpose(2, 0, 1),
    "column of a 2-d array": lambda a: np.stack([a, a, a], axis=1)[:, 1],
}


@pytest.mark.parametrize("t_layout", LAYOUTS)
@pytest.mark.parametrize("out_layout", ["c-order 2-d", "reversed", "transposed 3-d"])
def test_any_shapes_and_strides_pair_elements_in_row_major_order(evaluator, t_layout, out_layout):
    t = LAYOUTS[t_layout](times(4096, seed=2))
    out = LAYOUTS[out_layout](np.zeros(4096))
    evaluator.evaluate_many_into(t, out)
    expected = evaluator.evaluate_many(np.ascontiguousarray(t))
    assert_identical(np.ravel(out).tolist(), expected)


@pytest.mark.parametrize("into, listed", METHODS)
@pytest.mark.parametrize(
    "make_views",
    [
        pytest.param(lambda a: (a, a), id="in place"),
        pytest.param(lambda a: (a[:-1], a[1:]), id="results one ahead"),
        pytest.param(lambda a: (a[1:], a[:-1]), id="results one behind"),
        pytest.param(lambda a: (a[::-1], a), id="reversed onto itself"),
        pytest.param(lambda a: (a[:3000], a[1000:4000].reshape(30, 100)), id="partial 2-d"),
        pytest.param(lambda a: (as_strided(a[10:], (3000,), (0,), writeable=True),) * 2,
                     id="in place, every element at one place"),
    ],
)
def test_overlapping_results_are_as_if_the_times_were_copied_first(into, listed, make_views,
                                                                   evaluator):
    storage = times(40_000, seed=3)
    original = storage.copy()
    t_view, out_view = make_views(storage)
    expected = getattr(evaluator, listed)(make_views(original)[0].copy())
    getattr(evaluator, into)(t_view, out_view)
    assert_identical(np.ravel(out_view).tolist(), expected)


def test_any_writable_float64_buffer_is_an_output(evaluator):
    t = array.array("d", times(100))
    out = array.array("d", bytes(800))
    assert evaluator.evaluate_many_into(memoryview(t), out) is out
    assert_identical(out.tolist(), evaluator.evaluate_many(t))
    zero_d = np.zeros(())
    evaluator.evaluate_many_into(np.array(0.5), zero_d)
    assert_identical(float(zero_d), evaluator.evaluate_at(0.5))


def refusal_cases():
    t = times(10)
    read_only = np.zeros(10)
    read_only.flags.writeable = False
    misaligned = np.zeros(81, dtype=np.uint8)[1:].view(np.float64)
    return [
        ("out", [0.0] * 10, TypeError, "argument 'out': a bytes-like object is required, not 'list'"),
        ("out", read_only, TypeError, "argument 'out': the buffer is read-only"),
        ("out", b"\0" * 80, TypeError, "argument 'out': the buffer is read-only"),
        ("out", np.zeros(10, np.float32), BufferError,
         "argument 'out': buffer contents are not compatible with f64"),
        ("out", np.zeros(10, ">f8"), BufferError,
         "argument 'out': buffer contents are not compatible with f64"),
        ("out", misaligned, BufferError,
         "argument 'out': buffer contents are insufficiently aligned for f64"),
        ("out", np.zeros(11), ValueError, "out has 11 elements but t_values has 10"),
        ("out", np.zeros((3, 3)), ValueError, "out has 9 elements but t_values has 10"),
        ("t_values", t.astype(np.float32), BufferError, "buffer contents are not compatible with f64"),
        ("t_values", list(t), TypeError, "argument 't_values': a bytes-like object is required"),
    ]


@pytest.mark.parametrize("into", [into for into, _ in METHODS])
@pytest.mark.parametrize("which, bad, error, text", refusal_cases())
def test_refusals_name_the_argument_and_write_nothing(into, which, bad, error, text):
    evaluator = velk.LegendreBasisEvaluator(DEGREE, N_T, T)
    args = {"t_values": times(10), "out": np.full(10, 7.0)}
    args[which] = bad
    before = {name: bytes(memoryview(value).cast("B")) if isinstance(value, np.ndarray) else value
              for name, value in args.items()}
    with pytest.raises(error) as raised:
        getattr(evaluator, into)(**args)
    assert str(raised.value).startswith(text)
    for name, value in args.items():
        if isinstance(value, np.ndarray):
            assert bytes(memoryview(value).cast("B")) == before[name]
    # The read access was given back: set_dofs takes write access.
    evaluator.set_dofs(np.zeros(N_T * (DEGREE + 1)))


def test_into_holds_read_access_while_it_runs():
    ev = velk.LegendreBasisEvaluator(7, 1000, 1.0)
    t = np.random.default_rng(0).random(4_000_000)
    out = np.empty_like(t)
    errors = []
    started = threading.Event()

    def evaluate():
        started.set()
        ev.evaluate_many_into(t, out)

    worker = threading.Thread(target=evaluate)
    worker.start()
    started.wait()
    while worker.is_alive():
        try:
            ev.set_dofs(np.zeros(8000))
        except RuntimeError as error:
            errors.append(str(error))
    worker.join()
    assert errors and set(errors) == {"Already borrowed"}


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda c: np.array(c), id="contiguous"),
        pytest.param(lambda c: np.repeat(np.array(c), 3)[::3], id="strided"),
        pytest.param(lambda c: np.array(c)[::-1][::-1], id="reversed twice"),
        pytest.param(lambda c: array.array("d", c), id="array.array"),
        pytest.param(lambda c: memoryview(array.array("d", c)), id="memoryview"),
        pytest.param(lambda c: np.frombuffer(b"\0" + np.array(c).tobytes(), np.float64, offset=1),
                     id="misaligned"),
        pytest.param(lambda c: np.array(c, dtype="<f8"), id="explicit little-endian"),
    ],
)
def test_coefficients_from_float64_buffers_equal_those_from_lists(make):
    coefficients = list(np.random.default_rng(4).standard_normal(N_T * (DEGREE + 1)))
    coefficients[0] = -0.0
    from_list = velk.LegendreBasisEvaluator(DEGREE, N_T, T)
    from_list.set_dofs(coefficients)
    from_buffer = velk.LegendreBasisEvaluator(DEGREE, N_T, T)
    from_buffer.set_dofs(make(coefficients))
    assert from_buffer.__reduce__() == from_list.__reduce__()
    basis = velk.LegendreBasis(DEGREE, N_T, T)
    t = times(50)
    assert_identical([basis.evaluate_at(x, make(coefficients)) for x in t],
                     [basis.evaluate_at(x, coefficients) for x in t])


@pytest.mark.parametrize(
    "values, error, text",
    [
        pytest.param(np.zeros(27), BaseException,
                     "LegendreBasisEvaluator: set_dofs: input vector has wrong length",
                     id="wrong length"),
        pytest.param(np.zeros((4, 7)), TypeError, None, id="2-d array goes the sequence way"),
        pytest.param(np.zeros(28, np.float32), None, None, id="float32 goes the sequence way"),
        pytest.param(np.array([1.0, "x"] * 14, dtype=object), TypeError, "must be real number",
                     id="object array"),
    ],
)
def test_other_arrays_go_the_sequence_way(values, error, text):
    ev = velk.LegendreBasisEvaluator(DEGREE, N_T, T)
    ev.set_dofs(list(range(28)))
    before = ev.__reduce__()
    if error is None:
        ev.set_dofs(values)
        assert ev.__reduce__()[1][4] == np.asarray(values, np.float64).tobytes()
        return
    with pytest.raises(error) as raised:
        ev.set_dofs(values)
    if text is not None:
        assert text in str(raised.value)
    assert ev.__reduce__() == before
