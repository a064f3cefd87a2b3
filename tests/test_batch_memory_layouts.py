"""Batches whose memory layout takes the batch loop off its plain path, at the sizes where its
pieces part: times gathered and results scattered in scratch blocks of 512 elements, batches on the
worker pool from 2048 times, cut into pieces of 32768 there. Views of one array that overlap with
other strides, outputs whose elements share memory, layouts that stay three-dimensional after
neighbouring dimensions merge, numpy's 64 dimensions, and long time axes whose coefficient rows are
fetched ahead, with batch lengths that leave a tail after the loop's steps of four times."""

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import velk
from into_array_setup import METHODS, T, random_evaluator
from reference_models import assert_identical, derivative_at, value_at


@pytest.fixture(scope="module")
def evaluator():
    return random_evaluator()


def times(count, seed=0):
    """Times inside [0, T], so that a result read back as a time (outside, or clamped to an end) is
    not mistaken for the time it overwrote."""
    return np.random.default_rng(seed).uniform(0.0, T, count)


# One scratch block and a bit, on the pool in one piece, and split into two and four pieces.
SIZES = [513, 1500, 2048, 5000, 40_000, 100_000]


@pytest.mark.parametrize("into, listed", METHODS)
@pytest.mark.parametrize("count", SIZES)
@pytest.mark.parametrize("times_dense", [True, False], ids=["times a[:n], out a[::2]",
                                                            "times a[::2], out a[:n]"])
def test_views_with_one_start_and_other_strides_read_every_time_before_it_is_overwritten(
        evaluator, into, listed, count, times_dense):
    storage = times(2 * count, seed=count)
    dense, every_other = storage[:count], storage[::2]
    t_view, out_view = (dense, every_other) if times_dense else (every_other, dense)
    expected = getattr(evaluator, listed)(t_view.copy())
    assert getattr(evaluator, into)(t_view, out_view) is out_view
    assert_identical(out_view.tolist(), expected)


def shared_output(layout, count):
    """A writable view of `count` elements that share memory, and the byte offset of each element
    from the start of its storage, in row-major order."""
    if layout == "stride 0":
        shape, strides = (count,), (0,)
    elif layout == "stride 4":  # each element shares half its bytes with the next
        shape, strides = (count,), (4,)
    else:  # rows of 5 that each start one element after the previous
        shape, strides = (count // 5, 5), (8, 8)
    reach = sum((n - 1) * s for n, s in zip(shape, strides, strict=True))
    storage = np.zeros(-(-(reach + 8) // 8))
    view = as_strided(storage, shape, strides, writeable=True)
    offsets = sum(index * stride for index, stride in zip(np.indices(shape), strides, strict=True))
    return storage, view, np.ravel(offsets).tolist()


def written_in_order(values, offsets, size):
    """The bytes that writing values[k] at offsets[k] for k = 0, 1, ... leaves behind."""
    memory = bytearray(size)
    for value, offset in zip(np.asarray(values), offsets, strict=True):
        memory[offset:offset + 8] = value.tobytes()
    return bytes(memory)


@pytest.mark.parametrize("into, listed", METHODS)
@pytest.mark.parametrize("layout", ["stride 0", "stride 4", "overlapping rows"])
@pytest.mark.parametrize("count", [2050, 40_000, 100_000])
def test_outputs_whose_elements_share_memory_end_as_written_in_order(evaluator, into, listed,
                                                                     layout, count):
    # The first half subnormal, several times slower to evaluate: were the batch cut into pieces
    # on the pool, the pieces would end in another order than the one they start in.
    t = times(count, seed=7)
    t[: count // 2] = np.arange(1, count // 2 + 1) * 5e-324
    storage, out, offsets = shared_output(layout, count)
    expected = written_in_order(getattr(evaluator, listed)(t), offsets, storage.nbytes)
    for repeat in range(8):
        storage[:] = 0.0
        getattr(evaluator, into)(t, out)
        assert storage.tobytes() == expected, f"repeat {repeat}: not the last write to each place"


def merged_dimensions(a):
    """How many dimensions are left once extents of 1 are dropped and neighbours that step as one
    merge."""
    kept = [(n, s) for n, s in zip(a.shape, a.strides, strict=True) if n != 1]
    return sum(1 for k in range(len(kept)) if k == 0 or kept[k - 1][1] != kept[k][0] * kept[k][1])


# Views that stay three- or four-dimensional after merging (checked below), with their storage's
# size: 24 elements, 24000 (on the pool in one piece) and 36000 (two pieces).
LAYOUTS = {
    "(4, 6, 8)[::2, ::2, ::2]": (lambda x: x.reshape(4, 6, 8)[::2, ::2, ::2], 4 * 6 * 8),
    "(40, 60, 80)[::2, ::2, ::2]": (lambda x: x.reshape(40, 60, 80)[::2, ::2, ::2], 40 * 60 * 80),
    "(60, 60, 80)[::2, ::2, ::2] transposed": (
        lambda x: x.reshape(60, 60, 80)[::2, ::2, ::2].transpose(1, 2, 0), 60 * 60 * 80),
    "(2, 30, 60, 80)[::-1, ::2, ::2, ::-2]": (
        lambda x: x.reshape(2, 30, 60, 80)[::-1, ::2, ::2, ::-2], 2 * 30 * 60 * 80),
}
PAIRS = [(t, out) for t in LAYOUTS for out in LAYOUTS
         if LAYOUTS[t][0](np.zeros(LAYOUTS[t][1])).size == LAYOUTS[out][0](np.zeros(LAYOUTS[out][1])).size]


@pytest.mark.parametrize("into, listed", METHODS)
@pytest.mark.parametrize("t_layout, out_layout", PAIRS)
def test_layouts_that_stay_three_dimensional_pair_elements_in_row_major_order(
        evaluator, into, listed, t_layout, out_layout):
    make_t, t_size = LAYOUTS[t_layout]
    make_out, out_size = LAYOUTS[out_layout]
    t = make_t(times(t_size, seed=11))
    out_storage = np.full(out_size, 7.0)
    out = make_out(out_storage)
    assert merged_dimensions(t) >= 3 and merged_dimensions(out) >= 3
    assert getattr(evaluator, into)(t, out) is out
    assert_identical(np.ravel(out).tolist(), getattr(evaluator, listed)(np.ascontiguousarray(t)))
    # Not an element outside the view written.
    untouched = np.ones(out_size, dtype=bool)
    untouched[np.ravel(make_out(np.arange(out_size)))] = False
    assert (out_storage[untouched] == 7.0).all()


def with_64_dimensions(storage_of):
    """A view of 1024 elements with 64 dimensions: ten of extent 2 that do not merge (each steps
    three times its neighbour), the other 54 of extent 1. `storage_of(n)` makes the storage."""
    storage = storage_of(3**10)
    view = storage.reshape((3,) * 10)[(slice(0, 2),) * 10]
    view = view[(slice(None), None, None, None, None, None) * 9 + (slice(None),)]
    view = view[(Ellipsis,) + (None,) * (64 - view.ndim)]
    assert view.ndim == 64 and view.size == 1024 and merged_dimensions(view) == 10
    return storage, view


@pytest.mark.parametrize("into, listed", METHODS)
def test_arrays_of_64_dimensions_are_read_and_written(evaluator, into, listed):
    _, t = with_64_dimensions(lambda n: times(n, seed=12))
    _, out = with_64_dimensions(lambda n: np.full(n, 7.0))
    assert memoryview(t).ndim == 64  # numpy exports all 64 in its buffer
    expected = getattr(evaluator, listed)(np.ascontiguousarray(t))
    assert_identical(getattr(evaluator, listed)(t), expected)
    assert getattr(evaluator, into)(t, out) is out
    assert_identical(np.ravel(out).tolist(), expected)
    flat = np.zeros(1024)
    getattr(evaluator, into)(t, flat)
    assert_identical(flat.tolist(), expected)


LONG_AXIS = (3, 10_000, 5.0)  # 40 000 coefficients: more than the 32768 whose rows stay cached


@pytest.fixture(scope="module")
def long_axis():
    coefficients = np.random.default_rng(13).standard_normal(LONG_AXIS[1] * (LONG_AXIS[0] + 1))
    ev = velk.LegendreBasisEvaluator(*LONG_AXIS)
    ev.set_dofs(coefficients)
    return ev, coefficients.tolist()


@pytest.mark.parametrize("quantity, reference", [("value", value_at), ("derivative", derivative_at)])
@pytest.mark.parametrize("count", [1, 3, 5, 65, 66, 67, 69, 130, 2049, 2051, 40_001])
def test_long_axes_with_tails_after_the_steps_of_four(long_axis, quantity, reference, count):
    ev, coefficients = long_axis
    t = np.random.default_rng(count).uniform(-0.1, LONG_AXIS[2] + 0.1, count)
    expected = [reference(*LONG_AXIS[:2], LONG_AXIS[2], coefficients, x) for x in t.tolist()]
    suffix = "" if quantity == "value" else "derivative_"
    assert_identical(getattr(ev, f"evaluate_{suffix}many")(t), expected)
    out = np.full(count, 7.0)
    getattr(ev, f"evaluate_{suffix}many_into")(t, out)
    assert_identical(out.tolist(), expected)
    in_place = t.copy()
    getattr(ev, f"evaluate_{suffix}many_into")(in_place, in_place)
    assert_identical(in_place.tolist(), expected)
