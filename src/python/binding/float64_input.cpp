#include "float64_input.hpp"

#include "python_error.hpp"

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

} // namespace

Float64Input::Float64Input(PyObject* object, const char* argument) {
    if (PyObject_CheckBuffer(object)) {
        try {
            buffer_.emplace(object);
        } catch (PythonError&) {
            // Not 8-byte floats in place: numpy converts it below, or says why it cannot.
        }
        if (buffer_ && !buffer_->indirect() && whole_element_strides(buffer_->elements())) {
            return;
        }
        buffer_.reset();
    }
    PyObject* numpy = numpy_module("velk");
    Object array_function = Object::steal(checked(PyObject_GetAttrString(numpy, "array")));
    Object float64 = Object::steal(checked(PyObject_GetAttrString(numpy, "float64")));
    converted_ = Object::steal(
        PyObject_CallFunctionObjArgs(array_function.get(), object, float64.get(), nullptr));
    if (!converted_) {
        refuse_conversion(argument);
    }
    buffer_.emplace(converted_.get());
}

ArrayShape Float64Input::shape() const {
    const StridedDoubles& e = elements();
    ArrayShape shape(static_cast<std::size_t>(e.ndim));
    for (int d = 0; d < e.ndim; ++d) {
        shape[static_cast<std::size_t>(d)] = static_cast<std::uint64_t>(e.shape[d]);
    }
    return shape;
}

} // namespace velk::python
