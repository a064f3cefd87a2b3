/*
 * Moves exceptions between the interpreter's pending slot and C++ exceptions that own them.
 * Throwing empties the slot and puts the exception instance into a PythonError; restore() puts it
 * back. A pending InternalFailure takes another path: it is printed and ends in fail() with its
 * message. The version branches hide that before 3.12 the interpreter handed out type, value and
 * traceback separately.
 */
#include "python_error.hpp"

#include "core/failure.hpp"
#include "internal_failure.hpp"

#include <cstdio>
#include <string>

namespace velk::python {

namespace {

Object fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Object::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return {};
    }
    // The fetched value may not yet be an instance of its type; normalizing makes it one, so the
    // traceback can be attached and the instance alone carries everything.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Object::steal(value);
#endif
}

void restore_exception(Object exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    // PyErr_Restore takes over all three references, so the type needs one of its own. The value
    // must not be null here.
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void print_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_DisplayException(exception);
#else
    Object traceback = Object::steal(PyException_GetTraceback(exception));
    PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception,
                  traceback ? traceback.get() : Py_None);
#endif
}

} // namespace

PythonError::PythonError() : exception_(fetch_exception()) {
    // Keeps exception_ non-null, which is_exactly() and restore() rely on.
    if (!exception_) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exception_ = fetch_exception();
    }
}

PythonError::PythonError(Object exception) : exception_(std::move(exception)) {}

// Compares type identity, so an instance of a subclass does not match.
bool PythonError::is_exactly(PyObject* type) const {
    return reinterpret_cast<PyObject*>(Py_TYPE(exception_.get())) == type;
}

void PythonError::restore() {
    restore_exception(std::move(exception_));
}

void throw_pending() {
    PythonError error;
    PyObject* internal_failure = existing_internal_failure_type();
    if (internal_failure == nullptr ||
        PyObject_IsInstance(error.exception(), internal_failure) != 1) {
        // The instance check can itself fail with -1 and leave its own exception pending, which
        // must not outlive the throw.
        PyErr_Clear();
        throw error;
    }
    // Native code failed earlier and Python code raised that failure again into this call: end
    // this call as an internal failure too, keeping the message.
    std::fputs("velk: an InternalFailure came back from Python code:\n", stderr);
    print_exception(error.exception());
    Object text = Object::steal(PyObject_Str(error.exception()));
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // The message points into storage owned by `text`, hence the copy.
    std::string copy =
        message != nullptr ? message : "<InternalFailure without a readable message>";
    PyErr_Clear();
    fail(copy);
}

void throw_new(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_pending();
}

Object type_qualname(PyObject* object) {
    return Object::steal(checked(PyType_GetQualName(Py_TYPE(object))));
}

std::string utf8_text(PyObject* text) {
    if (text != nullptr) {
        if (const char* utf8 = PyUnicode_AsUTF8(text)) {
            return utf8;
        }
        // The failed encoding left an exception pending, which must go before the next interpreter
        // call.
        PyErr_Clear();
        const Object ascii = Object::steal(PyObject_ASCII(text));
        if (const char* utf8 = ascii ? PyUnicode_AsUTF8(ascii.get()) : nullptr) {
            return utf8;
        }
    }
    PyErr_Clear();
    return "?";
}

} // namespace velk::python
