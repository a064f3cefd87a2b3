/*
 * Turns the coefficients argument into a strided view that the numerical core can read. The shape
 * is checked against the space first, and only then are the base pointer and the strides taken
 * from the input. The shape check needs no data, so it can also run on a bare shape.
 */
#include "field_argument.hpp"

#include "python/binding/python_error.hpp"

namespace velk::python {

std::string shape_text(const ArrayShape& shape) {
    std::string text = "(";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        text += (d > 0 ? ", " : "") + std::to_string(shape[d]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

void check_field_shape(const ArrayShape& shape, const PiecewiseLegendre& space) {
    const std::uint64_t n = coefficient_count(space);
    if (shape.size() != 1 && shape.size() != 2) {
        const std::string text = "argument 'coefficients': needs 1 or 2 dimensions, shape (" +
                                 std::to_string(n) + ",) for one expansion or (" +
                                 std::to_string(n) + ", m) for m components, got " + "shape " +
                                 shape_text(shape);
        throw_new(PyExc_ValueError, text.c_str());
    }
    // Reading shape[0] relies on the dimension check above having thrown for a shape without
    // dimensions.
    if (shape[0] != n) {
        const std::string text =
            "argument 'coefficients': needs n_t*(degree + 1) = " + std::to_string(n) +
            " rows, shape (" + std::to_string(n) + ",) or (" + std::to_string(n) +
            ", m), got shape " + shape_text(shape);
        throw_new(PyExc_ValueError, text.c_str());
    }
}

FieldArgument::FieldArgument(PyObject* object, const PiecewiseLegendre& space)
    : input(object, "coefficients"), shape(input.shape()) {
    check_field_shape(shape, space);
    const StridedDoubles& e = input.elements();
    coefficients.data = reinterpret_cast<const double*>(e.base);
    coefficients.components = shape.size() == 2 ? shape[1] : 1;
    // The input's strides count bytes and the core's count doubles: a C-ordered (n, 4) array has
    // strides (32, 8), which become row_stride 4 and component_stride 1.
    coefficients.row_stride = e.strides[0] / static_cast<std::ptrdiff_t>(sizeof(double));
    coefficients.component_stride =
        shape.size() == 2 ? e.strides[1] / static_cast<std::ptrdiff_t>(sizeof(double)) : 1;
}

} // namespace velk::python
