"""Buffers of times: every spelling of the native 8-byte float format that exporters use is read,
every other format refused, and a start address off by any of 1 to 7 bytes from an 8-byte
boundary refused (by 8, accepted)."""

import ctypes
import sys

import numpy as np
import pytest

import velk

NOT_F64 = "buffer contents are not compatible with f64"
MISALIGNED = "buffer contents are insufficiently aligned for f64"
TIMES = [0.75, 1.75, -0.5]


def evaluator():
    evaluator = velk.LegendreBasisEvaluator(1, 2, 2.0)
    evaluator.set_dofs([1.0, 2.0, 3.0, 4.0])
    return evaluator


def packed_field():
    """A float64 field of a packed record of 12 bytes: numpy exports it as "=d" (not aligned as a
    whole, its first value aligned)."""
    records = np.zeros(len(TIMES), dtype=np.dtype([("t", "f8"), ("pad", "u4")], align=False))
    records["t"] = TIMES
    return records["t"]


NATIVE = "<" if sys.byteorder == "little" else ">"
ACCEPTED = {
    "d": lambda: np.array(TIMES),
    "@d": lambda: memoryview(bytearray(np.array(TIMES).tobytes())).cast("@d"),
    "=d": packed_field,
    f"{NATIVE}d": lambda: memoryview((ctypes.c_double * len(TIMES))(*TIMES)),
}


@pytest.mark.parametrize("spelling", list(ACCEPTED))
@pytest.mark.parametrize("batch, single", [("evaluate_many", "evaluate_at"),
                                           ("evaluate_derivative_many", "evaluate_derivative_at")])
def test_every_spelling_of_the_native_format_is_read(spelling, batch, single):
    buffer = ACCEPTED[spelling]()
    assert memoryview(buffer).format == spelling
    e = evaluator()
    assert getattr(e, batch)(buffer) == [getattr(e, single)(t) for t in TIMES]


SWAPPED = ">" if sys.byteorder == "little" else "<"
REFUSED = {
    f"{SWAPPED}d": lambda: np.array(TIMES, dtype=f"{SWAPPED}f8"),
    f"{NATIVE}q": lambda: memoryview((ctypes.c_int64 * 3)(1, 2, 3)),
    f"{NATIVE}Q": lambda: memoryview((ctypes.c_uint64 * 3)(1, 2, 3)),
    "=q": lambda: np.zeros(3, dtype=[("t", "i8"), ("pad", "u4")])["t"],
    "e": lambda: np.zeros(3, np.float16),
    "Zf": lambda: np.zeros(2, np.complex64),
}


@pytest.mark.parametrize("spelling", list(REFUSED))
def test_other_formats_of_any_size_are_refused(spelling):
    buffer = REFUSED[spelling]()
    assert memoryview(buffer).format == spelling
    with pytest.raises(BufferError) as info:
        evaluator().evaluate_many(buffer)
    assert str(info.value) == NOT_F64


def at_offset(offset, count=3):
    """float64 values that start `offset` bytes after an 8-byte boundary."""
    storage = np.zeros(count + 2)  # numpy aligns its own storage
    raw = storage.view(np.uint8)
    values = np.ndarray((count,), dtype=np.float64, buffer=raw, offset=offset)
    values[:] = TIMES[:count]
    return values


@pytest.mark.parametrize("offset", range(1, 8))
@pytest.mark.parametrize("kind", ["array", "memoryview"])
def test_every_misalignment_is_refused(offset, kind):
    values = at_offset(offset)
    buffer = values if kind == "array" else memoryview(values.view(np.uint8)).cast("d")
    assert (values.ctypes.data % 8) == offset
    with pytest.raises(BufferError) as info:
        evaluator().evaluate_many(buffer)
    assert str(info.value) == MISALIGNED


@pytest.mark.parametrize("offset", [0, 8, 16])
def test_aligned_starts_are_read(offset):
    e = evaluator()
    assert e.evaluate_many(at_offset(offset)) == [e.evaluate_at(t) for t in TIMES]


# Exporters that leave out what the buffer protocol lets them leave out. ctypes gives a shape but
# no strides, even when strides are asked for: no strides means C-contiguous. An indirect
# (PIL-style) array, here CPython's test exporter, gives sub-offsets: each row is reached through a
# pointer.
def ctypes_doubles(values, rows=None):
    if rows is None:
        return (ctypes.c_double * len(values))(*values)
    row = ctypes.c_double * (len(values) // rows)
    return (row * rows)(*(row(*values[k:k + len(row())]) for k in range(0, len(values), len(row()))))


def row_major(buffer):
    """The values in row-major order: numpy reads ctypes' "<d", memoryview reads indirect arrays."""
    if isinstance(buffer, (ctypes.Array, ctypes.c_double)):
        return np.ravel(np.asarray(buffer)).tolist()
    return np.ravel(memoryview(buffer).tolist()).tolist()


def indirect_doubles(values, rows, writable=False):
    testbuffer = pytest.importorskip("_testbuffer")
    flags = testbuffer.ND_PIL | (testbuffer.ND_WRITABLE if writable else 0)
    return testbuffer.ndarray(list(values), shape=[rows, len(values) // rows], format="d",
                              flags=flags)


ROW_MAJOR = [0.75, 1.75, -0.5, 2.0, 0.0, 1.0]
UNUSUAL_TIMES = {
    "ctypes 1-d": lambda: ctypes_doubles(ROW_MAJOR),
    "ctypes 2-d": lambda: ctypes_doubles(ROW_MAJOR, rows=2),
    "ctypes 3 x 2": lambda: ctypes_doubles(ROW_MAJOR, rows=3),
    "ctypes scalar": lambda: ctypes.c_double(ROW_MAJOR[0]),
    "indirect 2-d": lambda: indirect_doubles(ROW_MAJOR, rows=2),
}


@pytest.mark.parametrize("layout", list(UNUSUAL_TIMES))
@pytest.mark.parametrize("method, single", [("evaluate_many", "evaluate_at"),
                                            ("evaluate_derivative_many", "evaluate_derivative_at"),
                                            ("evaluate_many_into", "evaluate_at"),
                                            ("evaluate_derivative_many_into", "evaluate_derivative_at")])
def test_times_without_strides_or_with_sub_offsets_are_read_in_row_major_order(layout, method, single):
    e = evaluator()
    times = UNUSUAL_TIMES[layout]()
    values = row_major(times)
    expected = [getattr(e, single)(t) for t in values]
    if method.endswith("_into"):
        out = np.full(len(values), 7.0)
        assert getattr(e, method)(times, out) is out
        got = out.tolist()
    else:
        got = getattr(e, method)(times)
    assert got == expected
    assert row_major(times) == values  # unchanged


@pytest.mark.parametrize("rows", [None, 2, 3])
@pytest.mark.parametrize("method, single", [("evaluate_many_into", "evaluate_at"),
                                            ("evaluate_derivative_many_into", "evaluate_derivative_at")])
def test_outputs_without_strides_are_written_in_row_major_order(rows, method, single):
    e = evaluator()
    out = ctypes_doubles([7.0] * len(ROW_MAJOR), rows)
    assert getattr(e, method)(np.array(ROW_MAJOR), out) is out
    assert row_major(out) == [getattr(e, single)(t) for t in ROW_MAJOR]
    # In place: the times are the results' own elements.
    out = ctypes_doubles(ROW_MAJOR, rows)
    getattr(e, method)(out, out)
    assert row_major(out) == [getattr(e, single)(t) for t in ROW_MAJOR]


def test_indirect_outputs_are_refused_and_left_as_they_were():
    out = indirect_doubles([7.0] * len(ROW_MAJOR), rows=2, writable=True)
    with pytest.raises(BufferError) as info:
        evaluator().evaluate_many_into(np.array(ROW_MAJOR), out)
    assert str(info.value).startswith("argument 'out': the buffer is indirect")
    assert row_major(out) == [7.0] * len(ROW_MAJOR)


@pytest.mark.parametrize("make", [ctypes_doubles, lambda c: memoryview(ctypes_doubles(c))],
                         ids=["ctypes array", "memoryview of it"])
def test_coefficients_without_strides_equal_those_from_a_list(make):
    coefficients = [1.0, -2.5, 3.0, 0.125]
    from_list = evaluator()
    from_list.set_dofs(coefficients)
    from_ctypes = evaluator()
    from_ctypes.set_dofs(make(coefficients))
    assert from_ctypes.__reduce__() == from_list.__reduce__()
    basis = velk.LegendreBasis(1, 2, 2.0)
    assert ([basis.evaluate_at(t, make(coefficients)) for t in TIMES]
            == [basis.evaluate_at(t, coefficients) for t in TIMES])
