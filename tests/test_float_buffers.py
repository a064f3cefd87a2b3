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
