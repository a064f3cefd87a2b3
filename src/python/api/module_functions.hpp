// The module's four functions. Each is declared once, in its own file: its parameter names, its
// entry routine (a fast call with keywords) and its method-table entry with the text signature.
// module.cpp registers them.
#pragma once

#include <Python.h>

namespace velk::python {

extern PyMethodDef sum_as_string_function;
extern PyMethodDef get_lagrange_points_function;
extern PyMethodDef lagrange_prolongation_matrix_function;
extern PyMethodDef lagrange_to_legendre_basis_transformation_function;

} // namespace velk::python
