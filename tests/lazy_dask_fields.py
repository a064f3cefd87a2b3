"""LegendreBasis.evaluate and end_values on dask coefficients: lazy, block of components by block
of components, equal to the numpy results. Run by tests/test_after_solve.py in a process of its
own (importing dask.array changes how exceptions pickle for the rest of a process)."""

import numpy as np
import pytest

import velk


class CountingChunks:
    """A dask array of coefficients whose blocks come from a function that counts its calls."""

    def __init__(self, coefficients, column_chunks, row_chunks=None):
        import dask.array as da

        self.calls = 0
        self.data = coefficients
        rows = row_chunks or (coefficients.shape[0],)
        chunks = (rows,) if coefficients.ndim == 1 else (rows, column_chunks)
        self.array = da.map_blocks(self.block, chunks=chunks, dtype=np.float64,
                                   meta=np.empty((0,) * coefficients.ndim))

    def block(self, block_info=None):
        self.calls += 1
        where = block_info[None]["array-location"]
        return self.data[tuple(slice(*w) for w in where)].copy()


@pytest.mark.parametrize(("times", "derivative"), [(np.linspace(0.0, 2.0, 11), 0), (0.7, 1),
                                                   (np.array([[0.1, 1.9], [0.5, 1.0]]), 2)])
def test_evaluate_on_dask_stays_lazy_and_equals_numpy(times, derivative):
    pytest.importorskip("dask.array")
    basis = velk.LegendreBasis(3, 4, 2.0)
    c = np.random.default_rng(7).standard_normal((16, 5))
    source = CountingChunks(c, (2, 2, 1))
    lazy = basis.evaluate(source.array, times, derivative)
    assert source.calls == 0
    assert type(lazy).__module__.startswith("dask")
    assert lazy.shape == (*np.shape(times), 5)
    assert np.array_equal(lazy.compute(), basis.evaluate(c, times, derivative))
    assert source.calls == 3


def test_end_values_on_dask_stay_lazy_one_call_per_block():
    da = pytest.importorskip("dask.array")
    basis = velk.LegendreBasis(2, 5, 1.0)
    c = np.random.default_rng(8).standard_normal((15, 4))
    source = CountingChunks(c, (3, 1), row_chunks=(7, 8))  # rows in blocks too: joined first
    left, right = basis.end_values(source.array, derivative=1)
    assert source.calls == 0
    got = da.compute(left, right)
    expected = basis.end_values(c, derivative=1)
    assert all(np.array_equal(g, e) for g, e in zip(got, expected, strict=True))
    assert source.calls == 4  # two column blocks of two row blocks, each read once
    one = CountingChunks(c[:, 0].copy(), None)
    left, right = basis.end_values(one.array)
    assert left.shape == (5,)
    assert np.array_equal(right.compute(), basis.end_values(c[:, 0])[1])
    assert one.calls == 1


def test_dask_refusals():
    da = pytest.importorskip("dask.array")
    basis = velk.LegendreBasis(1, 2, 1.0)
    with pytest.raises(ValueError, match="argument 'coefficients'"):
        basis.evaluate(da.zeros((5, 2)), 0.5)
    with pytest.raises(ValueError, match="argument 'out'"):
        basis.evaluate(da.zeros((4, 2)), 0.5, out=np.empty(2))
    unknown = da.zeros((4, 2))[da.zeros((4, 2))[:, 0] == 0]
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        basis.evaluate(unknown, 0.5)
