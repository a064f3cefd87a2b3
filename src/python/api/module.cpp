// The module's entry point: creates the module object once per process and registers the four
// functions and the two classes, each listed in __all__ in registration order.
#include "classes.hpp"
#include "module_functions.hpp"
#include "pickling.hpp"

#include "python/binding/failure_boundary.hpp"
#include "python/binding/fork_recovery.hpp"

#include <atomic>
#include <cstdint>

namespace velk::python {

namespace {

// Registration order is the order of __all__.
PyMethodDef* const functions[] = {
    &sum_as_string_function,
    &lagrange_to_legendre_basis_transformation_function,
    &lagrange_prolongation_matrix_function,
    &get_lagrange_points_function,
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "velk",
    "A Python module implemented in C++.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that imported the module first; -1 while unclaimed. The module's process-wide
// state (cached module, class objects) belongs to it, so other interpreters are refused.
std::atomic<std::int64_t> owning_interpreter{-1};

// Filled once, with the interpreter lock held, and never emptied.
PyObject* module_cache = nullptr;
PyTypeObject* legendre_basis_class = nullptr;
PyTypeObject* legendre_basis_evaluator_class = nullptr;

void claim_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        throw_pending();
    }
    std::int64_t expected = -1;
    if (!owning_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        throw_new(PyExc_ImportError,
                  "velk does not support sub-interpreters: it is already loaded in another "
                  "interpreter of this process");
    }
}

// Sets a module attribute that is not part of __all__.
void add_private(PyObject* module, const char* name, PyObject* value) {
    if (PyObject_SetAttrString(module, name, value) != 0) {
        throw_pending();
    }
}

// Appends `name` to the module's __all__ (creating the list on first use) and sets the attribute.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
    Object all = Object::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw_pending();
        }
        PyErr_Clear();
        all = Object::steal(checked(PyList_New(0)));
        if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) {
            throw_pending();
        }
    }
    if (PyList_Check(all.get())
            ? PyList_Append(all.get(), name) != 0
            : !Object::steal(PyObject_CallMethod(all.get(), "append", "O", name))) {
        throw_pending();
    }
    if (PyObject_SetAttr(module, name, value) != 0) {
        throw_pending();
    }
}

void add_function(PyObject* module, PyMethodDef& definition) {
    Object module_name = Object::steal(checked(PyModule_GetNameObject(module)));
    Object function =
        Object::steal(checked(PyCMethod_New(&definition, module, module_name.get(), nullptr)));
    Object name = Object::steal(checked(PyObject_GetAttrString(function.get(), "__name__")));
    if (!PyUnicode_Check(name.get())) {
        throw_new(PyExc_TypeError, "a function's __name__ must be a str");
    }
    add_to_module(module, name.get(), function.get());
}

void add_class(PyObject* module, PyTypeObject*& cell, PyTypeObject* (*create)()) {
    if (cell == nullptr) {
        cell = create();
    }
    auto* type = reinterpret_cast<PyObject*>(cell);
    Object name = Object::steal(checked(PyObject_GetAttrString(type, "__name__")));
    add_to_module(module, name.get(), type);
}

Object initialise_module() {
    claim_interpreter();
    if (module_cache != nullptr) {
        return Object::borrow(module_cache);
    }
    Object module =
        Object::steal(checked(PyModule_Create2(&module_definition, PYTHON_API_VERSION)));
    for (PyMethodDef* definition : functions) {
        add_function(module.get(), *definition);
    }
    add_class(module.get(), legendre_basis_class, create_legendre_basis_class);
    add_class(module.get(), legendre_basis_evaluator_class, create_legendre_basis_evaluator_class);
    Object module_name = Object::steal(checked(PyModule_GetNameObject(module.get())));
    Object reconstructor = Object::steal(checked(
        PyCMethod_New(&reconstructor_definition(), module.get(), module_name.get(), nullptr)));
    add_private(module.get(), reconstructor_name, reconstructor.get());
    keep_reconstructor(reconstructor.get());
    Object rebuilder = Object::steal(checked(PyCMethod_New(
        &internal_failure_rebuilder_definition(), module.get(), module_name.get(), nullptr)));
    add_private(module.get(), internal_failure_rebuilder_name, rebuilder.get());
    keep_internal_failure_rebuilder(rebuilder.get());
    Object version = Object::steal(checked(PyUnicode_FromString(VELK_VERSION)));
    add_private(module.get(), "__version__", version.get());
    register_fork_handler();
    module_cache = Object(module).release();
    return module;
}

} // namespace

PyTypeObject* legendre_basis_class_object() {
    return legendre_basis_class;
}

PyTypeObject* legendre_basis_evaluator_class_object() {
    return legendre_basis_evaluator_class;
}

} // namespace velk::python

PyMODINIT_FUNC PyInit_velk() {
    return velk::python::guarded([] { return velk::python::initialise_module(); });
}
