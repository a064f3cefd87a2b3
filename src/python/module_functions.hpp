// Entry routines of the module's four functions (fast calls with keywords).
#pragma once

#include <Python.h>

namespace velk::python {

// In these routines `args` holds nargs positional values followed by one value per name in
// `kwnames`, which is null when no keyword was given. The result is a new reference, or null with
// an exception pending.
PyObject* sum_as_string(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* get_lagrange_points(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* lagrange_prolongation_matrix(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);
PyObject* lagrange_to_legendre_basis_transformation(PyObject* module, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames);

} // namespace velk::python
