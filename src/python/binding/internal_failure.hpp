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

} // namespace velk::python
