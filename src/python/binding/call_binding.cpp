/*
 * Turns the arguments of a Python call into one borrowed pointer per parameter, written into slots
 * that the caller supplies. Both entry points take the same path: positional values fill the
 * leading slots, keywords are then matched by name, and last the required slots are checked. The
 * order matters because a slot's state carries the result between steps: a filled slot exposes a
 * duplicate keyword, a null one a missing argument. The slots must therefore be null on entry. A
 * failure leaves a TypeError through a C++ exception, possibly with some slots already filled.
 */
#include "call_binding.hpp"

#include "object_handle.hpp"
#include "python_error.hpp"

#include <string>

namespace velk::python {

namespace {

std::string full_name(const CallDescriptor& call) {
    std::string name = call.class_name != nullptr ? std::string(call.class_name) + "." : "";
    return name + call.name + "()";
}

[[noreturn]] void too_many_positional(const CallDescriptor& call, std::size_t given) {
    const std::size_t n = call.params.size();
    std::string text = full_name(call) + " takes ";
    // With one required parameter of three and four values given, this reads "takes from 1 to 3
    // positional arguments but 4 were given".
    text += call.required == n
                ? std::to_string(n)
                : "from " + std::to_string(call.required) + " to " + std::to_string(n);
    text += " positional arguments but " + std::to_string(given) +
            (given == 1 ? " was given" : " were given");
    throw_new(PyExc_TypeError, text.c_str());
}

// Keyword names may hold any text, lone surrogates included, so these messages are formatted by
// the interpreter from the name object itself.
[[noreturn]] void keyword_failure(const CallDescriptor& call, const char* format, PyObject* name) {
    PyErr_Format(PyExc_TypeError, format, full_name(call).c_str(), name);
    throw_pending();
}

[[noreturn]] void missing_required(const CallDescriptor& call, std::span<PyObject*> out) {
    std::string list;
    std::size_t missing = 0;
    std::size_t listed = 0;
    // The total is counted before any name is written, since the separators depend on it.
    for (std::size_t i = 0; i < call.required; ++i) {
        missing += out[i] == nullptr ? 1 : 0;
    }
    for (std::size_t i = 0; i < call.required; ++i) {
        if (out[i] != nullptr) {
            continue;
        }
        ++listed;
        if (listed > 1) {
            // Two missing names give "'a' and 'b'"; three give "'a', 'b', and 'c'", with the last
            // separator chosen when listed reaches missing.
            list += missing == 2 ? " and " : (listed == missing ? ", and " : ", ");
        }
        list += std::string("'") + call.params[i] + "'";
    }
    const std::string text =
        full_name(call) + " missing " + std::to_string(missing) +
        (missing == 1 ? " required positional argument: " : " required positional arguments: ") +
        list;
    throw_new(PyExc_TypeError, text.c_str());
}

void bind_keyword(const CallDescriptor& call, PyObject* name, PyObject* value,
                  std::span<PyObject*> out) {
    for (std::size_t i = 0; i < call.params.size(); ++i) {
        // The type check comes first because the comparison requires a str; a key of another type
        // matches no parameter.
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, call.params[i]) == 0) {
            if (out[i] != nullptr) {
                keyword_failure(call, "%s got multiple values for argument '%U'", name);
            }
            out[i] = value;
            return;
        }
    }
    keyword_failure(call, "%s got an unexpected keyword argument '%U'", name);
}

void bind_positional(const CallDescriptor& call, PyObject* const* args, std::size_t given,
                     std::span<PyObject*> out) {
    // Checked before the first write, so the loop below stays within the slots, of which there
    // must be at least one per parameter.
    if (given > call.params.size()) {
        too_many_positional(call, given);
    }
    for (std::size_t i = 0; i < given; ++i) {
        out[i] = args[i];
    }
}

void check_required(const CallDescriptor& call, std::span<PyObject*> out) {
    for (std::size_t i = 0; i < call.required; ++i) {
        if (out[i] == nullptr) {
            missing_required(call, out);
        }
    }
}

} // namespace

void bind_fastcall(const CallDescriptor& call, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames, std::span<PyObject*> out) {
    // The raw count may carry the vectorcall offset flag in its top bit, which the macro masks
    // off.
    const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    bind_positional(call, args, given, out);
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k) {
            // Keyword values follow the positional ones in the same array: with two positional
            // values, the second keyword's value is args[3].
            bind_keyword(call, PyTuple_GET_ITEM(kwnames, k),
                         args[given + static_cast<std::size_t>(k)], out);
        }
    }
    check_required(call, out);
}

void bind_tuple_and_dict(const CallDescriptor& call, PyObject* args, PyObject* kwargs,
                         std::span<PyObject*> out) {
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    // Lends the tuple's own item array; for an empty tuple the count is zero and nothing is read
    // from it.
    bind_positional(call, &PyTuple_GET_ITEM(args, 0), given, out);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            bind_keyword(call, name, value, out);
        }
    }
    check_required(call, out);
}

} // namespace velk::python
