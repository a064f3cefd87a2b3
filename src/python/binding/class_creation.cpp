/*
 * Builds a heap type from a slot table filled at run time, and turns a failure to build it into a
 * RuntimeError with the first exception as its cause.
 */
#include "class_creation.hpp"

#include "object_handle.hpp"
#include "python_error.hpp"

#include <cstring>
#include <string>

namespace velk::python {

PyTypeObject* create_class(const char* dotted_name, int basic_size, destructor dealloc,
                           const char* doc, newfunc constructor, PyMethodDef* methods,
                           PyGetSetDef* properties, reprfunc repr) {
    // Five fixed slots, two optional ones and the terminator fill all eight places. The type keeps
    // pointers into the method and property tables, so both must outlive it.
    PyType_Slot slots[8] = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, reinterpret_cast<void*>(constructor)},
        {Py_tp_methods, methods},
    };
    int used = 5;
    if (properties != nullptr) {
        slots[used++] = {Py_tp_getset, properties};
    }
    if (repr != nullptr) {
        slots[used++] = {Py_tp_repr, reinterpret_cast<void*>(repr)};
    }
    slots[used] = {0, nullptr};
    PyType_Spec type_spec{dotted_name, basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) {
        PythonError cause;
        // The name must contain a point, or strrchr returns null: "builtins.LegendreBasis" gives
        // "LegendreBasis".
        const std::string name = std::strrchr(dotted_name, '.') + 1;
        const std::string text = "An error occurred while initializing class " + name;
        Object error = Object::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str()));
        if (!error) {
            throw_pending();
        }
        // PyException_SetCause steals a reference, so it gets a new one besides that of `cause`.
        PyException_SetCause(error.get(), Py_NewRef(cause.exception()));
        throw PythonError(std::move(error));
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

} // namespace velk::python
