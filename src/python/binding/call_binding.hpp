// Binding of call arguments to parameters, from one static descriptor per callable, with the
// interpreter's own TypeError texts. Every parameter may be given by position or by keyword.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace velk::python {

struct CallDescriptor {
    const char* name;                    // "get_lagrange_points"; constructors use "__new__"
    const char* class_name;              // "LegendreBasis" for methods and constructors, else null
    std::span<const char* const> params; // every parameter, in order
    std::size_t required;                // leading parameters without a default
};

// Borrowed references to the bound arguments, in parameter order; null where an optional
// parameter was not given.
// A fast-call-with-keywords routine as the method table stores it.
template <class Routine>
PyCFunction as_method(Routine routine) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(routine));
}

template <std::size_t N>
using BoundArguments = std::array<PyObject*, N>;

// Binds a fast call (positional values followed by keyword values, keyword names in `kwnames`).
// Throws PythonError with the interpreter's TypeError text on failure.
void bind_fastcall(const CallDescriptor& call, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames, std::span<PyObject*> out);

// Binds a classic call (positional tuple, keyword dictionary or null), as constructors get it.
void bind_tuple_and_dict(const CallDescriptor& call, PyObject* args, PyObject* kwargs,
                         std::span<PyObject*> out);

template <std::size_t N>
BoundArguments<N> bind(const CallDescriptor& call, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    BoundArguments<N> out{};
    // The common call: every parameter by position, no keywords.
    if (kwnames == nullptr && static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)) == N) {
        for (std::size_t i = 0; i < N; ++i) {
            out[i] = args[i];
        }
        return out;
    }
    bind_fastcall(call, args, nargsf, kwnames, out);
    return out;
}

template <std::size_t N>
BoundArguments<N> bind(const CallDescriptor& call, PyObject* args, PyObject* kwargs) {
    BoundArguments<N> out{};
    bind_tuple_and_dict(call, args, kwargs, out);
    return out;
}

} // namespace velk::python
