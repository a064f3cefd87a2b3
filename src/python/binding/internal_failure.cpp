#include "internal_failure.hpp"

#include <cstring>

namespace velk::python {

namespace {

// Filled once, with the interpreter lock held, and never emptied.
PyObject* internal_failure_type = nullptr;

constexpr const char* internal_failure_doc =
    "Raised when native code called from Python fails irrecoverably (a failed internal check).\n\n"
    "Like SystemExit it derives from BaseException, not Exception, so that an ordinary\n"
    "`except Exception` does not catch it.";

PyObject* get_or_create_type() {
    if (internal_failure_type != nullptr) {
        return internal_failure_type;
    }
    PyObject* created = PyErr_NewExceptionWithDoc(
        "velk_runtime.InternalFailure", internal_failure_doc, PyExc_BaseException, nullptr);
    if (created == nullptr) {
        return nullptr;
    }
    // Creating the type can run Python code that lets another thread fill the cell first.
    if (internal_failure_type != nullptr) {
        Py_DECREF(created);
        return internal_failure_type;
    }
    internal_failure_type = created;
    return created;
}

} // namespace

PyObject* existing_internal_failure_type() {
    return internal_failure_type;
}

void set_internal_failure(const char* message) {
    PyObject* type = get_or_create_type();
    if (type == nullptr) {
        return;
    }
    PyObject* text =
        PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace");
    if (text == nullptr) {
        return;
    }
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

} // namespace velk::python
