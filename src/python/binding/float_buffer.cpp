#include "float_buffer.hpp"

#include "argument_conversion.hpp"
#include "finalization_exit.hpp"
#include "python_error.hpp"

#include "core/failure.hpp"
#include "core/memory_limit.hpp"

#include <cstdint>
#include <new>
#include <string>

namespace velk::python {

namespace {

// The refusal texts of the times are fixed; those of an output name their argument.
[[noreturn]] void refuse(PyObject* type, const char* argument, const char* text) {
    if (argument == nullptr) {
        throw_new(type, text);
    }
    const std::string named = std::string("argument '") + argument + "': " + text;
    throw_new(type, named.c_str());
}

bool has_sub_offsets(const Py_buffer& view) {
    if (view.suboffsets == nullptr) {
        return false;
    }
    for (int d = 0; d < view.ndim; ++d) {
        if (view.suboffsets[d] >= 0) {
            return true;
        }
    }
    return false;
}

} // namespace

FloatBuffer::FloatBuffer(PyObject* exporter, BufferUse use, const char* argument) {
    if (PyObject_GetBuffer(exporter, &view_, PyBUF_FULL_RO) != 0) {
        view_.obj = nullptr;
        throw_pending();
    }
    // From here on the destructor releases the buffer, so every refusal below releases it too.
    struct ReleaseOnFailure {
        Py_buffer* view;
        bool armed = true;
        ~ReleaseOnFailure() {
            if (armed) {
                release_with_lock([this] { PyBuffer_Release(view); });
            }
        }
    } guard{&view_};
    if (use == BufferUse::write && view_.readonly) {
        // A TypeError: the conversion adds the argument's name.
        throw_new(PyExc_TypeError, "the buffer is read-only: pass a writable array of 8-byte "
                                   "floats, such as numpy.empty_like(t_values)");
    }
    // A zero-dimensional buffer (one value) comes without shape and strides. Without a shape the
    // extents of several dimensions are unknown.
    if (view_.ndim > 0 && view_.shape == nullptr) {
        refuse(PyExc_BufferError, argument, "shape is null");
    }
    // Sub-offsets (an indirect, PIL-style array) reach each element through pointers: the copy
    // follows them, but writing through the strides alone would overwrite the pointers.
    indirect_ = has_sub_offsets(view_);
    if (use == BufferUse::write && indirect_) {
        refuse(PyExc_BufferError, argument,
               "the buffer is indirect (it has sub-offsets): pass an array of 8-byte floats "
               "that is not, such as a numpy array");
    }
    if (view_.itemsize != 8 || !is_native_f64_format(view_.format)) {
        refuse(PyExc_BufferError, argument, "buffer contents are not compatible with f64");
    }
    if (reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) != 0) {
        refuse(PyExc_BufferError, argument, "buffer contents are insufficiently aligned for f64");
    }
    if (view_.ndim > StridedDoubles::max_dimensions) {
        refuse(PyExc_BufferError, argument, "the buffer has more than 64 dimensions");
    }
    elements_.base = static_cast<std::byte*>(view_.buf);
    elements_.count = static_cast<std::size_t>(view_.len) / sizeof(double);
    elements_.ndim = view_.ndim;
    for (int d = 0; d < view_.ndim; ++d) {
        elements_.shape[d] = view_.shape[d];
    }
    if (view_.strides != nullptr) {
        for (int d = 0; d < view_.ndim; ++d) {
            elements_.strides[d] = view_.strides[d];
        }
    } else {
        // No strides mean C-contiguous (ctypes gives none even when they are asked for).
        std::ptrdiff_t stride = sizeof(double);
        for (int d = view_.ndim - 1; d >= 0; --d) {
            elements_.strides[d] = stride;
            stride *= view_.shape[d];
        }
    }
    guard.armed = false;
}

FloatBuffer::~FloatBuffer() {
    if (view_.obj != nullptr) {
        release_with_lock([this] { PyBuffer_Release(&view_); });
    }
}

std::span<double> FloatBuffer::copy(std::uint64_t bytes_each, std::string_view what) {
    const std::size_t count = elements_.count;
    // A buffer can describe far more values than it holds (a numpy array broadcast with stride 0).
    require_memory(count, bytes_each, what);
    values_ = allocating(what, count, sizeof(double),
                         [&] { return std::make_unique_for_overwrite<double[]>(count); });
    if (PyBuffer_ToContiguous(values_.get(), &view_, view_.len, 'C') != 0) {
        throw_pending();
    }
    return {values_.get(), count};
}

void FloatBuffer::abandon() {
    if (view_.obj != nullptr) {
        PyBuffer_Release(&view_); // sets view_.obj to null
    }
    values_.reset();
    elements_ = StridedDoubles{};
}

} // namespace velk::python
