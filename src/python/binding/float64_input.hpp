// Array arguments of float64 values for the methods that return numpy arrays: an aligned buffer of
// 8-byte floats in the machine's byte order (of any shape and strides that step by whole elements)
// is read where it is; anything else is converted once, with numpy.array(x, dtype=numpy.float64),
// which gives the values numpy.asarray(x, dtype=numpy.float64) gives (misaligned blocks, other byte
// orders, float32, integers, lists).
#pragma once

#include "float_buffer.hpp"
#include "numpy_results.hpp"
#include "object_handle.hpp"

#include "core/strided_doubles.hpp"

#include <optional>
#include <string_view>

namespace velk::python {

class Float64Input {
public:
    // Complex values raise TypeError (their imaginary parts would be lost). A conversion that
    // numpy refuses raises TypeError (numpy's TypeError) or ValueError (its
    // ValueError, or its RuntimeError for a sequence that changed while read), prefixed with
    // "argument '{argument}': cannot be read as float64 values: " (numpy's exception as the
    // cause). Requires that numpy was imported (numpy_module).
    Float64Input(PyObject* object, const char* argument);

    const StridedDoubles& elements() const { return buffer_->elements(); }
    FloatBuffer& buffer() { return *buffer_; }
    // The extents, outermost first (none for a single value).
    ArrayShape shape() const;

private:
    // Takes the object's buffer where it holds aligned native float64 values at whole-element
    // strides; false (and nothing held) otherwise.
    bool read_in_place(PyObject* object);

    Object converted_; // numpy's conversion, when the argument could not be read in place
    std::optional<FloatBuffer> buffer_;
};

// The extents of elements, outermost first.
ArrayShape shape_of(const StridedDoubles& elements);

} // namespace velk::python
