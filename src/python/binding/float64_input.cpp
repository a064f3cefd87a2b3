#include "float64_input.hpp"

#include "python_error.hpp"

#include "core/memory_limit.hpp"

#include <string>

namespace velk::python {

namespace {

// Whether every stride steps by whole elements: FloatBuffer has checked the rest (format, size and
// the alignment of the first element). Buffers reached through sub-offsets go to numpy instead.
bool whole_element_strides(const StridedDoubles& elements) {
    for (int d = 0; d < elements.ndim; ++d) {
        if (elements.strides[d] % static_cast<std::ptrdiff_t>(sizeof(double)) != 0) {
            return false;
        }
    }
    return true;
}

// numpy's TypeError stays a TypeError; its ValueError, and the RuntimeError it raises for a
// sequence whose length changes while it reads it, become ValueError. Anything else (MemoryError,
// an exception of the argument's own hooks) passes through as it is.
[[noreturn]] void refuse_conversion(const char* argument) {
    PyObject* type = nullptr;
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        type = PyExc_TypeError;
    } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        type = PyExc_ValueError;
    } else {
        PythonError pending;
        if (Py_TYPE(pending.exception()) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) {
            throw pending;
        }
        pending.restore();
        type = PyExc_ValueError;
    }
    PythonError cause;
    PyObject* original = cause.exception();
    Object text = Object::steal(checked(PyObject_Str(original)));
    Object message = Object::steal(checked(PyUnicode_FromFormat(
        "argument '%s': cannot be read as float64 values: %U", argument, text.get())));
    Object error = Object::steal(checked(PyObject_CallOneArg(type, message.get())));
    PyException_SetCause(error.get(), Py_NewRef(original));
    throw PythonError(std::move(error));
}

// numpy takes the memory for all of a range's values before it reads one: a range longer than the
// machine can hold is refused first, as velk's own conversions refuse it. (Only ranges: their
// length runs no code of the caller's, and no other sequence that long can exist.)
void refuse_ranges_beyond_memory(PyObject* object, const char* argument) {
    if (!PyRange_Check(object)) {
        return;
    }
    const Py_ssize_t length = PyObject_Length(object);
    if (length < 0) {
        PyErr_Clear(); // longer than an index can count: numpy refuses it itself
        return;
    }
    require_memory(static_cast<std::uint64_t>(length), sizeof(double),
                   std::string("the float64 values of argument '") + argument + "'");
}

// Complex values have no float64 value to evaluate: refused, rather than cut to their real parts.
void refuse_complex(PyObject* array, const char* argument) {
    Object dtype = Object::steal(checked(PyObject_GetAttrString(array, "dtype")));
    Object kind = Object::steal(checked(PyObject_GetAttrString(dtype.get(), "kind")));
    if (PyUnicode_CompareWithASCIIString(kind.get(), "c") != 0) {
        return;
    }
    Object text = Object::steal(checked(PyUnicode_FromFormat(
        "argument '%s': complex values (%S) cannot be evaluated as float64: evaluate the real and "
        "imaginary parts apart (x.real and x.imag) and combine the results",
        argument, dtype.get())));
    throw_new(PyExc_TypeError, utf8_text(text.get()).c_str());
}

} // namespace

Float64Input::Float64Input(PyObject* object, const char* argument) {
    if (read_in_place(object)) {
        return;
    }
    refuse_ranges_beyond_memory(object, argument);
    PyObject* numpy = numpy_module("velk");
    // First as numpy reads it, to see its type: a cast of complex values to float64 would drop
    // their imaginary parts, with only a warning.
    Object asarray = Object::steal(checked(PyObject_GetAttrString(numpy, "asarray")));
    Object array = Object::steal(PyObject_CallOneArg(asarray.get(), object));
    if (!array) {
        refuse_conversion(argument);
    }
    refuse_complex(array.get(), argument);
    if (read_in_place(array.get())) {
        converted_ = std::move(array); // float64 values already: lists of floats, for one
        return;
    }
    Object array_function = Object::steal(checked(PyObject_GetAttrString(numpy, "array")));
    Object float64 = Object::steal(checked(PyObject_GetAttrString(numpy, "float64")));
    converted_ = Object::steal(
        PyObject_CallFunctionObjArgs(array_function.get(), array.get(), float64.get(), nullptr));
    if (!converted_) {
        refuse_conversion(argument);
    }
    buffer_.emplace(converted_.get());
}

bool Float64Input::read_in_place(PyObject* object) {
    if (!PyObject_CheckBuffer(object)) {
        return false;
    }
    try {
        buffer_.emplace(object);
    } catch (PythonError&) {
        // Not 8-byte floats in place: numpy converts it, or says why it cannot.
    }
    if (buffer_ && !buffer_->indirect() && whole_element_strides(buffer_->elements())) {
        return true;
    }
    buffer_.reset();
    return false;
}

ArrayShape Float64Input::shape() const {
    return shape_of(elements());
}

ArrayShape shape_of(const StridedDoubles& e) {
    ArrayShape shape(static_cast<std::size_t>(e.ndim));
    for (int d = 0; d < e.ndim; ++d) {
        shape[static_cast<std::size_t>(d)] = static_cast<std::uint64_t>(e.shape[d]);
    }
    return shape;
}

} // namespace velk::python
