#include "argument_conversion.hpp"

#include "finalization_exit.hpp"

#include "core/memory_limit.hpp"
#include "result_objects.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velk::python {

namespace {

std::uint64_t unsigned_from_int(PyObject* integer) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        throw_pending();
    }
    return value;
}

[[noreturn]] void cannot_cast(PyObject* object, const char* target) {
    Object name = type_qualname(object);
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name.get(), target);
    throw_pending();
}

bool is_numpy_bool(PyObject* object) {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    Object module = Object::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
        return false;
    }
    Object name = Object::steal(checked(PyType_GetName(Py_TYPE(object))));
    return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

// Capacity hint from len(); a failing or absurd length only costs the preallocation.
std::size_t capacity_hint(PyObject* sequence) {
    const Py_ssize_t size = PyObject_Size(sequence);
    if (size < 0) {
        PyErr_Clear();
        return 0;
    }
    constexpr Py_ssize_t largest_hint = Py_ssize_t{1} << 24;
    return static_cast<std::size_t>(std::min(size, largest_hint));
}

// Before the values outgrow their storage: an iterable without end (or as long as range(2**62))
// is refused once the doubled storage and the copy into it would exceed the machine's memory.
void reserve_for_one_more(std::vector<double>& values) {
    if (values.size() == values.capacity()) [[unlikely]] {
        require_memory(3 * values.size(), sizeof(double), "the converted float sequence");
    }
}

} // namespace

bool is_native_f64_format(const char* format) {
    const std::string_view f = format != nullptr ? format : "B";
    if (f == "d" || f == "@d" || f == "=d") {
        return true;
    }
    if constexpr (std::endian::native == std::endian::little) {
        return f == "<d";
    } else {
        return f == ">d" || f == "!d";
    }
}

std::uint64_t to_unsigned(PyObject* object) {
    if (PyLong_Check(object)) {
        return unsigned_from_int(object);
    }
    Object index = Object::steal(checked(PyNumber_Index(object)));
    return unsigned_from_int(index.get());
}

double float_from_other(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        throw_pending();
    }
    return value;
}

bool to_bool(PyObject* object) {
    if (object == Py_True) {
        return true;
    }
    if (object == Py_False) {
        return false;
    }
    if (!is_numpy_bool(object)) {
        cannot_cast(object, "bool");
    }
    auto truth = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(object), Py_nb_bool));
    if (truth == nullptr) {
        Object type_text =
            Object::steal(checked(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(object)))));
        PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                     type_text.get());
        throw_pending();
    }
    const int result = truth(object);
    if (result < 0) {
        throw_pending();
    }
    return result != 0;
}

std::vector<double> to_double_sequence(PyObject* object) {
    if (PyUnicode_Check(object)) {
        throw_new(PyExc_TypeError, "Can't extract `str` to `Vec`");
    }
    if (!PySequence_Check(object)) {
        cannot_cast(object, "Sequence");
    }
    if (PyRange_Check(object)) {
        // A range states its true length without holding its items: one too long to be converted
        // is refused at once, not after iterating (a length beyond Py_ssize_t fails in len()).
        const Py_ssize_t size = PyObject_Size(object);
        if (size < 0) {
            PyErr_Clear();
        }
        require_memory(size < 0 ? UINT64_MAX : static_cast<std::uint64_t>(size), sizeof(double),
                       "the converted float sequence");
    }
    std::vector<double> values;
    values.reserve(capacity_hint(object));
    if (PyList_CheckExact(object)) {
        // What list iteration does, without the iterator: the length is read afresh on each step
        // because a conversion hook may change the list, and each item is held while converted.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
            PyObject* item = PyList_GET_ITEM(object, i);
            reserve_for_one_more(values);
            if (PyFloat_CheckExact(item)) {
                values.push_back(PyFloat_AS_DOUBLE(item));
            } else {
                Object held = Object::borrow(item);
                values.push_back(to_double(held.get()));
            }
        }
        return values;
    }
    Object iterator = Object::steal(checked(PyObject_GetIter(object)));
    while (Object item = Object::steal(PyIter_Next(iterator.get()))) {
        reserve_for_one_more(values);
        values.push_back(to_double(item.get()));
    }
    if (PyErr_Occurred()) {
        throw_pending();
    }
    return values;
}

DoubleValues::DoubleValues(PyObject* object) {
    if (!read_buffer(object)) {
        owned_ = to_double_sequence(object);
        values_ = owned_;
    }
}

DoubleValues::~DoubleValues() {
    if (view_.obj != nullptr) {
        release_with_lock([this] { PyBuffer_Release(&view_); });
    }
}

bool DoubleValues::read_buffer(PyObject* object) {
    if (!PyObject_CheckBuffer(object)) {
        return false;
    }
    if (PyObject_GetBuffer(object, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        view_.obj = nullptr;
        // An exporter that cannot give this view (numpy's object arrays, say) is read as a
        // sequence, as before; running out of memory or an interrupt is not a refusal of the view.
        if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)) {
            throw_pending();
        }
        PyErr_Clear();
        return false;
    }
    // Only what the strided view asked for can be read here: without a shape the values are bytes,
    // and sub-offsets (which were not asked for) lead through pointers.
    if (view_.ndim != 1 || view_.shape == nullptr || view_.itemsize != sizeof(double) ||
        !is_native_f64_format(view_.format) ||
        (view_.suboffsets != nullptr && view_.suboffsets[0] >= 0)) {
        PyBuffer_Release(&view_);
        return false;
    }
    const auto count = static_cast<std::size_t>(view_.shape[0]);
    // No strides mean contiguous (ctypes gives none even when they are asked for).
    const Py_ssize_t stride = view_.strides != nullptr ? view_.strides[0] : view_.itemsize;
    if (stride == sizeof(double) &&
        reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0) {
        values_ = {static_cast<const double*>(view_.buf), count};
        return true;
    }
    require_memory(count, sizeof(double), "the converted float sequence");
    StridedDoubles elements;
    elements.base = static_cast<std::byte*>(view_.buf);
    elements.count = count;
    elements.ndim = 1;
    elements.shape[0] = view_.shape[0];
    elements.strides[0] = stride;
    owned_.resize(count);
    gather(elements, 0, count, owned_.data());
    values_ = owned_;
    return true;
}

void rethrow_with_argument_name(const char* name, PythonError& error) {
    PyObject* original = error.exception();
    Object text = Object::steal(PyObject_Str(original));
    if (!text) {
        PyErr_WriteUnraisable(original);
        Object type_name = Object::steal(PyType_GetName(Py_TYPE(original)));
        text = Object::steal(
            PyUnicode_FromFormat("<unprintable %U object>", type_name ? type_name.get() : Py_None));
        if (!text) {
            throw_pending();
        }
    }
    Object message =
        Object::steal(checked(PyUnicode_FromFormat("argument '%s': %U", name, text.get())));
    Object renamed = Object::steal(checked(PyObject_CallOneArg(PyExc_TypeError, message.get())));
    if (PyObject* cause = PyException_GetCause(original)) {
        PyException_SetCause(renamed.get(), cause); // steals the new reference
    }
    throw PythonError(std::move(renamed));
}

} // namespace velk::python
