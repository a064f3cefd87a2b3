// The two classes of the module. Each is created once per process, at module initialisation.
#pragma once

#include "python/binding/object_handle.hpp"

#include "core/modal_evaluation/piecewise_legendre.hpp"

#include <Python.h>

#include <span>

namespace velk::python {

PyTypeObject* create_legendre_basis_class();
PyTypeObject* create_legendre_basis_evaluator_class();

// The methods of LegendreBasis for fields (legendre_basis_fields.cpp), appended to its own.
std::span<const PyMethodDef> legendre_basis_field_methods();

// The methods of LegendreBasis for time-Galerkin methods (legendre_basis_time_operators.cpp),
// appended to its own.
std::span<const PyMethodDef> legendre_basis_time_operator_methods();

// The methods of LegendreBasis that make spaces from its partition, window and refine
// (legendre_basis_partitions.cpp), appended to its own.
std::span<const PyMethodDef> legendre_basis_partition_methods();
// The methods of LegendreBasis after a solve: integrals, antiderivative, jumps, reconstruction and
// error indicators (legendre_basis_after_solve.cpp), appended to its own.
std::span<const PyMethodDef> legendre_basis_after_solve_methods();

// The methods of LegendreBasis that solve time-Galerkin problems (legendre_basis_solvers.cpp),
// appended to its own.
std::span<const PyMethodDef> legendre_basis_solver_methods();

// The class objects made at module initialisation (module.cpp).
PyTypeObject* legendre_basis_class_object();
PyTypeObject* legendre_basis_evaluator_class_object();

// New instances from a pickled state (pickling.cpp checks it first): the space, and for an
// evaluator its n_t*(degree+1) coefficients in coefficient layout.
Object restore_legendre_basis(const PiecewiseLegendre& space);
Object restore_legendre_basis_evaluator(const PiecewiseLegendre& space,
                                        std::span<const double> coefficients);

} // namespace velk::python
