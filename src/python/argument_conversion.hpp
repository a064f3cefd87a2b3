// Conversion of bound arguments into native values, one function per argument kind, with the
// interpreter's own exceptions. `convert` adds the argument's name to a TypeError.
#pragma once

#include "object_handle.hpp"
#include "python_error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace velk::python {

// Unsigned integer: an int (bool included) or any object with __index__; negative values and
// values from 2^64 on raise OverflowError.
std::uint64_t to_unsigned(PyObject* object);

// Float: a float, or anything PyFloat_AsDouble accepts (__float__, __index__).
double float_from_other(PyObject* object);
inline double to_double(PyObject* object) {
    return PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object) : float_from_other(object);
}

// Switch: True, False, or a numpy boolean.
bool to_switch(PyObject* object);

// Float sequence: any sequence but a str, converted item by item.
std::vector<double> to_double_sequence(PyObject* object);

// A buffer of 8-byte floats in the machine's byte order, aligned to 8 bytes, any shape. The
// values are copied out in row-major order; the buffer stays acquired until destruction, which
// must happen with the interpreter lock held.
class FloatBuffer {
public:
    explicit FloatBuffer(PyObject* exporter);
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
    ~FloatBuffer();

    // The copied values; the caller may overwrite them in place.
    std::span<double> values() { return {values_.get(), count_}; }

    // Releases the buffer and drops the copy now, for a forked child in which the call that holds
    // this object does not exist (UnlockedBatch); the destructor then does nothing.
    void abandon();

private:
    Py_buffer view_{};
    std::size_t count_ = 0;
    std::unique_ptr<double[]> values_; // not zero-filled: the copy writes every element
};

// Replaces a TypeError raised while converting parameter `name` with
// TypeError("argument '{name}': {text}"), keeping the original's cause.
[[noreturn]] void rethrow_with_argument_name(const char* name, PythonError& error);

// Converts one argument with `converter`, naming the parameter in a TypeError.
template <class Converter>
auto convert(const char* name, PyObject* object, Converter converter) {
    try {
        return converter(object);
    } catch (PythonError& error) {
        if (error.is_exactly(PyExc_TypeError)) {
            rethrow_with_argument_name(name, error);
        }
        throw;
    }
}

} // namespace velk::python
