#include "result_objects.hpp"

#include "core/failure.hpp"
#include "python_error.hpp"

#include <cstdio>
#include <vector>

namespace velk::python {

namespace {

PyObject* created(PyObject* object, const char* shortage = default_result_shortage) {
    if (object == nullptr) {
        result_creation_failed(shortage);
    }
    return object;
}

// A new list of `size` slots, or the failure naming its size.
PyObject* new_list(std::size_t size) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (list == nullptr) {
        result_creation_failed("the list of results", size, sizeof(PyObject*));
    }
    return list;
}

// What a float and a small int object take.
constexpr std::size_t float_object_bytes = sizeof(PyFloatObject);
constexpr std::size_t int_object_bytes = 32;

template <class Value, class MakeItem>
Object list_of(std::span<const Value> values, std::size_t item_bytes, MakeItem make_item) {
    Object list = Object::steal(new_list(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = make_item(values[i]);
        if (item == nullptr) {
            result_creation_failed("the objects of the list of results", values.size(), item_bytes);
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

} // namespace

Object str_result(std::string_view text) {
    return Object::steal(
        created(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

Object list_of_floats(std::span<const double> values) {
    return list_of(values, float_object_bytes, [](double v) { return PyFloat_FromDouble(v); });
}

FloatListInProgress::FloatListInProgress(std::size_t size)
    : list_(Object::steal(new_list(size))), size_(size) {
    // Floats hold no references, so the list cannot be part of a cycle while it is filled. The
    // cycle collector would otherwise visit every slot of it each time it runs meanwhile (when
    // another thread allocates), most of a second for ten million slots.
    PyObject_GC_UnTrack(list_.get());
}

FloatListInProgress::~FloatListInProgress() {
    if (list_) {
        Py_SET_SIZE(list_.get(), static_cast<Py_ssize_t>(filled_));
    }
}

void FloatListInProgress::append(std::span<const double> values) {
    for (const double v : values) {
        PyObject* item = PyFloat_FromDouble(v);
        if (item == nullptr) {
            result_creation_failed("the floats of the list of results", size_, float_object_bytes);
        }
        PyList_SET_ITEM(list_.get(), static_cast<Py_ssize_t>(filled_), item);
        ++filled_;
    }
}

Object list_of_ints(std::span<const std::uint64_t> values) {
    return list_of(values, int_object_bytes, [](std::uint64_t v) {
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    });
}

Object list_of_shared_ints(std::span<const std::uint64_t> values, std::uint64_t distinct_bound) {
    Object list = Object::steal(new_list(values.size()));
    // Borrowed: every object in the table is held by the list.
    std::vector<PyObject*> made(static_cast<std::size_t>(distinct_bound), nullptr);
    PyObject* previous = nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint64_t v = values[i];
        PyObject* item = nullptr;
        if (i > 0 && v == values[i - 1]) {
            item = previous;
        } else if (v < distinct_bound && made[v] != nullptr) {
            item = made[v];
        }
        if (item != nullptr) {
            Py_INCREF(item);
        } else {
            item = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
            if (item == nullptr) {
                result_creation_failed("the ints of the list of results", values.size(),
                                       int_object_bytes);
            }
            if (v < distinct_bound) {
                made[v] = item;
            }
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        previous = item;
    }
    return list;
}

Object tuple_of(std::span<Object> items) {
    Object tuple = Object::steal(created(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return tuple;
}

void result_creation_failed(const char* what, std::size_t count, std::size_t bytes_each) {
    char text[256];
    std::snprintf(text, sizeof(text), "not enough memory for %s of %zu items (%zu bytes each)",
                  what, count, bytes_each);
    result_creation_failed(text);
}

void result_creation_failed(const char* shortage) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        // The interpreter's MemoryError says nothing; this one says what did not fit (a text made
        // beforehand: there may be no room to compose one).
        PyErr_Clear();
        throw_new(PyExc_MemoryError, shortage);
    }
    PyErr_Print();
    fail("Python API call failed");
}

} // namespace velk::python
