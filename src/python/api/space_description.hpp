// What both Legendre classes say about their space, and the one place where the Python layer reads
// breakpoints: from_breakpoints' argument, the properties degree, n_t, T and breakpoints, and the
// repr.
#pragma once

#include "python/binding/object_handle.hpp"

#include "core/modal_evaluation/piecewise_legendre.hpp"

#include <Python.h>

#include <cstddef>
#include <span>

namespace velk::python {

inline constexpr const char* from_breakpoints_params[] = {"degree", "breakpoints"};

// The partition whose ends are `breakpoints`: a 1-d array-like of ints or floats (numpy converts
// it), n_t + 1 >= 2 finite ends, strictly increasing. Anything else raises ValueError naming
// breakpoints and what is wrong (numpy's failure as the cause where numpy refused it).
TimePartition partition_from_breakpoints(PyObject* breakpoints);

// The space of `degree` on `breakpoints`, checked as the constructors check (degree, n_t) first.
PiecewiseLegendre space_from_breakpoints(PyObject* degree, PyObject* breakpoints);

// The ends of the space's partition as a new read-only float64 numpy array.
Object breakpoints_array(const PiecewiseLegendre& space);

// "{class_name}(degree=3, n_t=100, T=1.0)", and for an uneven space its breakpoints after T (the
// first three and the last three, "..." between them, when there are more than eight).
Object space_repr(const char* class_name, const PiecewiseLegendre& space);

// The property table (degree, n_t, T, breakpoints; read-only) of a class whose instances give
// their space through SpaceOf.
template <const PiecewiseLegendre& (*SpaceOf)(PyObject*)>
PyGetSetDef* space_properties();

// Internal to space_properties.
PyObject* degree_property(const PiecewiseLegendre& space) noexcept;
PyObject* n_t_property(const PiecewiseLegendre& space) noexcept;
PyObject* T_property(const PiecewiseLegendre& space) noexcept;
PyObject* breakpoints_property(const PiecewiseLegendre& space) noexcept;
extern const char* const degree_doc;
extern const char* const n_t_doc;
extern const char* const T_doc;
extern const char* const breakpoints_doc;

template <const PiecewiseLegendre& (*SpaceOf)(PyObject*)>
PyGetSetDef* space_properties() {
    static PyGetSetDef table[] = {
        {"degree", [](PyObject* self, void*) { return degree_property(SpaceOf(self)); }, nullptr,
         degree_doc, nullptr},
        {"n_t", [](PyObject* self, void*) { return n_t_property(SpaceOf(self)); }, nullptr, n_t_doc,
         nullptr},
        {"T", [](PyObject* self, void*) { return T_property(SpaceOf(self)); }, nullptr, T_doc,
         nullptr},
        {"breakpoints", [](PyObject* self, void*) { return breakpoints_property(SpaceOf(self)); },
         nullptr, breakpoints_doc, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

} // namespace velk::python
