"""Shared checks for the sparse results of lagrange_prolongation_matrix and
lagrange_to_legendre_basis_transformation: the tuple of three lists, loaded into scipy."""

import itertools

import pytest
import scipy.sparse

from reference_models import float_key


def prolongation_shape(nt_coarse, nt_fine, degree, periodic=False):
    extra = 0 if periodic else 1
    return nt_fine * degree + extra, nt_coarse * degree + extra


def change_of_basis_shape(degree, n_t, periodic=False):
    return (degree + 1) * n_t, n_t * degree + (0 if periodic else 1)


def as_csr(result, shape):
    """Check the result format and load it into a scipy matrix of the given shape.

    A tuple of three new lists of equal length: ints, ints, floats; positions in row-major order
    without repetition (rows never decrease, columns strictly increase within a row); every index
    inside the shape."""
    assert type(result) is tuple and len(result) == 3
    rows, cols, values = result
    assert type(rows) is list and type(cols) is list and type(values) is list
    assert len(rows) == len(cols) == len(values)
    assert all(type(r) is int for r in rows)
    assert all(type(c) is int for c in cols)
    assert all(type(v) is float for v in values)
    nrows, ncols = shape
    assert all(0 <= r < nrows for r in rows)
    assert all(0 <= c < ncols for c in cols)
    positions = list(zip(rows, cols, strict=True))
    assert all(a < b for a, b in itertools.pairwise(positions)), "not sorted or a position repeats"
    return scipy.sparse.csr_matrix((values, (rows, cols)), shape=shape)


def triplets_from(entries):
    """(rows, cols, values) of a {(row, col): value} mapping, in row-major order."""
    keys = sorted(entries)
    return [r for r, _ in keys], [c for _, c in keys], [entries[k] for k in keys]


def assert_same_triplets(got, expected):
    """Same positions and bit-identical values (signed zeros and NaNs told apart)."""
    assert type(got) is tuple and len(got) == 3
    assert got[0] == list(expected[0])
    assert got[1] == list(expected[1])
    assert all(type(v) is float for v in got[2])
    assert [float_key(v) for v in got[2]] == [float_key(v) for v in expected[2]]


def internal_failure_text(call):
    """Run call, which must raise the module's InternalFailure, and return its text."""
    with pytest.raises(BaseException) as info:
        call()
    failure = info.value
    assert type(failure).__name__ == "InternalFailure", repr(failure)
    assert type(failure).__module__ == "velk_runtime"
    assert not isinstance(failure, Exception)
    return str(failure)


def assert_refused(call, kind, message):
    """Run call, which must fail with exactly `kind` ("InternalFailure" for the module's own) and
    `message`."""
    if kind == "InternalFailure":
        assert internal_failure_text(call) == message
    else:
        with pytest.raises(kind) as info:
            call()
        assert type(info.value) is kind
        assert str(info.value) == message
