// The instances of velk's two classes: the object header, the native record held by value, and
// the access state word. The instance owns its record; the destructor destroys it.
#pragma once

#include "access_state.hpp"
#include "python_error.hpp"

#include <Python.h>

#include <new>
#include <utility>

namespace velk::python {

template <class Record>
struct Instance {
    PyObject_HEAD Record record;
    AccessState access;
};

template <class Record>
Instance<Record>& instance_of(PyObject* self) {
    return *reinterpret_cast<Instance<Record>*>(self);
}

// Allocates an instance of `type` through the type's allocator and moves `record` into it.
template <class Record>
PyObject* new_instance(PyTypeObject* type, Record&& record) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
        throw_pending();
    }
    auto& instance = instance_of<Record>(self);
    new (&instance.record) Record(std::move(record));
    new (&instance.access) AccessState(0);
    return self;
}

template <class Record>
void destroy_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto& instance = instance_of<Record>(self);
    instance.record.~Record();
    instance.access.~AccessState();
    auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_memory(self);
    // Instances of heap types hold a reference to their type.
    Py_DECREF(type);
}

// A fast-call-with-keywords routine as the method table stores it.
template <class Routine>
PyCFunction as_method(Routine routine) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(routine));
}

// Creates a class from its dotted name ("builtins.LegendreBasis": the part before the point is what
// __module__ reports; the text must outlive the type), deriving from object, neither subclassable
// nor garbage collected, without instance dictionary or weak references. Throws on failure with the
// RuntimeError "An error occurred while initializing class {name}", caused by the failure.
PyTypeObject* create_class(const char* dotted_name, int basic_size, destructor dealloc,
                           const char* doc, newfunc constructor, PyMethodDef* methods);

} // namespace velk::python
