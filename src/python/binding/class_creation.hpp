// Creation of velk's classes as heap types.
#pragma once

#include <Python.h>

namespace velk::python {

// Creates a class from its dotted name ("builtins.LegendreBasis": the part before the point is what
// __module__ reports; the text must outlive the type), deriving from object, neither subclassable
// nor garbage collected, without instance dictionary or weak references. Throws on failure with the
// RuntimeError "An error occurred while initializing class {name}", caused by the failure.
// `properties` (read-only attributes) and `repr` are optional.
PyTypeObject* create_class(const char* dotted_name, int basic_size, destructor dealloc,
                           const char* doc, newfunc constructor, PyMethodDef* methods,
                           PyGetSetDef* properties = nullptr, reprfunc repr = nullptr);

} // namespace velk::python
