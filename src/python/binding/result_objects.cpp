#include "result_objects.hpp"

#include "core/failure.hpp"
#include "python_error.hpp"

#include <vector>

namespace velk::python {

namespace {

PyObject* created(PyObject* object, const char* shortage = default_result_shortage) {
    if (object == nullptr) {
        result_creation_failed(shortage);
    }
    return object;
}

template <class Value, class MakeItem>
Object list_of(std::span<const Value> values, MakeItem make_item) {
    Object list = Object::steal(created(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), created(make_item(values[i])));
    }
    return list;
}

} // namespace

Object str_result(std::string_view text) {
    return Object::steal(
        created(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

Object list_of_floats(std::span<const double> values) {
    return list_of(values, [](double v) { return PyFloat_FromDouble(v); });
}

FloatListInProgress::FloatListInProgress(std::size_t size)
    : list_(Object::steal(created(PyList_New(static_cast<Py_ssize_t>(size)),
                                  "not enough memory for the list of results"))) {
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
        PyList_SET_ITEM(list_.get(), static_cast<Py_ssize_t>(filled_),
                        created(PyFloat_FromDouble(v),
                                "not enough memory for the floats of the list of results"));
        ++filled_;
    }
}

Object list_of_ints(std::span<const std::uint64_t> values) {
    return list_of(values, [](std::uint64_t v) {
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    });
}

Object list_of_shared_ints(std::span<const std::uint64_t> values, std::uint64_t distinct_bound) {
    Object list = Object::steal(created(PyList_New(static_cast<Py_ssize_t>(values.size()))));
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
            item = created(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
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
