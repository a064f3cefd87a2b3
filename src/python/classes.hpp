// The two classes of the module. Each is created once per process, at module initialisation.
#pragma once

#include <Python.h>

namespace velk::python {

PyTypeObject* create_legendre_basis_class();
PyTypeObject* create_legendre_basis_evaluator_class();

} // namespace velk::python
