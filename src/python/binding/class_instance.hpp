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

} // namespace velk::python
