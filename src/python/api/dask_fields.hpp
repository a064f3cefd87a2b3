// Fields whose coefficients are a dask array: LegendreBasis.evaluate and end_values return dask
// arrays that run the numpy method on each block of components when the user computes them, so
// that the coefficients are never gathered. The Python layer's one place that knows dask. dask is
// never imported here: a dask array exists only once its user has imported dask.array, and an
// object is recognised by that module's Array class.
#pragma once

#include "python/binding/object_handle.hpp"

#include "core/modal_evaluation/piecewise_legendre.hpp"

#include <cstdint>

namespace velk::python {

// Whether `object` is a dask.array.Array (never for an object with the buffer protocol, so that
// numpy arrays are told apart without a look-up).
bool is_dask_array(PyObject* object);

// basis.evaluate(coefficients, t_values, derivative) as a dask array of shape
// numpy.shape(t_values) + coefficients.shape[1:], one block per block of components (the rows are
// put in one block first). The times are read now, as float64; the coefficients' shape is checked
// now, as the numpy method checks it.
Object lazy_evaluate(PyObject* basis, const PiecewiseLegendre& space, PyObject* coefficients,
                     PyObject* t_values, std::uint64_t derivative);

// basis.end_values(coefficients, derivative) as a pair of dask arrays of shape
// (n_t,) + coefficients.shape[1:], each block of both computed by one call per block.
Object lazy_end_values(PyObject* basis, const PiecewiseLegendre& space, PyObject* coefficients,
                       std::uint64_t derivative);

} // namespace velk::python
