// Conversion of bound arguments into native values, one function per argument kind, with the
// interpreter's own exceptions. `convert` adds the argument's name to a TypeError.
#pragma once

#include "object_handle.hpp"
#include "python_error.hpp"

#include "core/strided_doubles.hpp"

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
bool to_bool(PyObject* object);

// Float sequence: any sequence but a str, converted item by item.
std::vector<double> to_double_sequence(PyObject* object);

// Whether a buffer format names an 8-byte float in the machine's byte order ("d", "@d", "=d", and
// "<d" or ">d"/"!d" by the machine's order); a null format means unsigned bytes.
bool is_native_f64_format(const char* format);

// Float values for coefficients: a one-dimensional buffer of 8-byte floats in the machine's byte
// order (a float64 numpy array, array.array("d"), a memoryview) is read directly, without a copy
// where it is contiguous and aligned; any other object goes through to_double_sequence. The same
// doubles either way. A buffer stays acquired until destruction, with the interpreter lock held.
class DoubleValues {
public:
    explicit DoubleValues(PyObject* object);
    DoubleValues(const DoubleValues&) = delete;
    DoubleValues& operator=(const DoubleValues&) = delete;
    ~DoubleValues();

    std::span<const double> values() const { return values_; }

private:
    bool read_buffer(PyObject* object);

    Py_buffer view_{};
    std::vector<double> owned_;
    std::span<const double> values_;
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

// An optional switch (a parameter such as `periodic`): false where it was not given.
inline bool optional_bool(const char* name, PyObject* given) {
    return given != nullptr && convert(name, given, to_bool);
}

} // namespace velk::python
