// velk_runtime.InternalFailure: the exception raised when native code fails irrecoverably. It
// derives from BaseException, like SystemExit, so that `except Exception` does not swallow it.
#pragma once

#include <Python.h>

namespace velk::python {

// The type if it has been created, else null.
PyObject* existing_internal_failure_type();

// Sets InternalFailure(message) as the pending exception, creating the type on first need. If the
// type cannot be created, the exception of that failure is pending instead.
void set_internal_failure(const char* message);

// Pickling. The type's dotted name names no module, so pickle cannot find the class by name:
// when the type is created, it gets a __reduce__ method that sends an instance as a call of the
// module's private function _rebuild_internal_failure(*args), which creates the type in the
// receiving process on first need.
inline constexpr const char* internal_failure_rebuilder_name = "_rebuild_internal_failure";

// The method-table entry of _rebuild_internal_failure.
PyMethodDef& internal_failure_rebuilder_definition();

// Keeps the module's _rebuild_internal_failure for the reducer; called once at module
// initialisation.
void keep_internal_failure_rebuilder(PyObject* function);

} // namespace velk::python
