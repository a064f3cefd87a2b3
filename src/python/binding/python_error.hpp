// A Python exception taken out of the interpreter and carried as a C++ exception to the failure
// boundary, where it is restored exactly once.
#pragma once

#include "object_handle.hpp"

#include <exception>
#include <string>

namespace velk::python {

class PythonError : public std::exception {
public:
    // Takes the pending exception; a failure reported without one becomes the interpreter's
    // SystemError "attempted to fetch exception but none was set".
    PythonError();
    // Carries an exception instance built by the caller.
    explicit PythonError(Object exception);

    const char* what() const noexcept override { return "Python exception"; }
    PyObject* exception() const { return exception_.get(); }
    bool is_exactly(PyObject* type) const;
    // Makes the exception pending again; call once, at the boundary.
    void restore();

private:
    Object exception_;
};

// Throws the pending exception as a PythonError. An InternalFailure that Python code raised again
// (for example from a conversion hook) is reported and becomes a new native internal failure.
[[noreturn]] void throw_pending();

// Sets `type` with `message` and throws it as a PythonError.
[[noreturn]] void throw_new(PyObject* type, const char* message);

// Checks an interpreter result: null means the interpreter reported a failure.
inline PyObject* checked(PyObject* result) {
    if (result == nullptr) {
        throw_pending();
    }
    return result;
}

// The name Python shows for an object's type: type(x).__qualname__.
Object type_qualname(PyObject* object);

// The UTF-8 text of a str for a message, never null: its ascii() form where it has no UTF-8 form
// (lone surrogates, as in a class named '\udc80'), "?" for a null or failing object. Clears what
// the conversion raised.
std::string utf8_text(PyObject* text);

} // namespace velk::python
