#include "internal_failure.hpp"

#include "failure_boundary.hpp"
#include "object_handle.hpp"

#include <cstring>

namespace velk::python {

namespace {

// Filled once, with the interpreter lock held, and never emptied.
PyObject* internal_failure_type = nullptr;
PyObject* rebuilder = nullptr;

// failure.__reduce__() -> (_rebuild_internal_failure, failure.args[, failure.__dict__]), as
// BaseException.__reduce__ gives but with a function that pickle can find by name.
PyObject* reduce(PyObject* failure, PyObject*) {
    return guarded([&] {
        if (rebuilder == nullptr) {
            throw_new(PyExc_TypeError, "InternalFailure cannot be pickled before velk is imported");
        }
        Object args = Object::steal(checked(PyObject_GetAttrString(failure, "args")));
        Object state = Object::steal(checked(PyObject_GetAttrString(failure, "__dict__")));
        if (PyDict_Check(state.get()) && PyDict_GET_SIZE(state.get()) == 0) {
            return Object::steal(checked(PyTuple_Pack(2, rebuilder, args.get())));
        }
        return Object::steal(checked(PyTuple_Pack(3, rebuilder, args.get(), state.get())));
    });
}

PyMethodDef reduce_definition = {"__reduce__", reduce, METH_NOARGS, nullptr};

// The reducer is a method of the class, not a copyreg entry: tools that replace the copyreg
// reducer of every exception type (tblib, which dask and distributed install) call
// __reduce_ex__ in theirs and so still reach it. A failure here leaves the instances
// unpicklable, as the type alone would; the failure being reported matters more.
void add_reduce_method(PyObject* type) {
    Object method =
        Object::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), &reduce_definition));
    if (!method || PyObject_SetAttrString(type, "__reduce__", method.get()) != 0) {
        PyErr_Clear();
    }
}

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
    add_reduce_method(created);
    return created;
}

// _rebuild_internal_failure(*args) -> InternalFailure(*args)
PyObject* rebuild(PyObject*, PyObject* args) {
    return guarded([&] {
        PyObject* type = checked(get_or_create_type());
        return Object::steal(checked(PyObject_Call(type, args, nullptr)));
    });
}

PyMethodDef rebuilder_definition = {internal_failure_rebuilder_name, rebuild, METH_VARARGS,
                                    "_rebuild_internal_failure(*args)\n--\n\n"
                                    "Rebuilds an InternalFailure from its args; pickle calls it."};

} // namespace

PyMethodDef& internal_failure_rebuilder_definition() {
    return rebuilder_definition;
}

void keep_internal_failure_rebuilder(PyObject* function) {
    if (rebuilder == nullptr) {
        rebuilder = Py_NewRef(function);
    }
}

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
