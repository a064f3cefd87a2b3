// The coefficients argument of the LegendreBasis methods for fields: (n,) for one expansion or
// (n, m) for m components, n = n_t*(degree + 1), read in place where they are float64
// (float64_input.hpp). Requires that numpy was imported.
#pragma once

#include "python/binding/float64_input.hpp"
#include "python/binding/numpy_results.hpp"

#include "core/modal_evaluation/field_evaluation.hpp"

#include <string>

namespace velk::python {

// "(3,)" or "(3, 4)", as numpy writes a shape.
std::string shape_text(const ArrayShape& shape);

// Refuses (ValueError naming argument 'coefficients') a shape other than (n,) or (n, m).
void check_field_shape(const ArrayShape& shape, const PiecewiseLegendre& space);

struct FieldArgument {
    Float64Input input;
    ArrayShape shape;
    FieldCoefficients coefficients;

    FieldArgument(PyObject* object, const PiecewiseLegendre& space);

    // The shape of a result per time (or per interval): () or (m,).
    ArrayShape trailing() const { return ArrayShape(shape.begin() + 1, shape.end()); }
};

} // namespace velk::python
