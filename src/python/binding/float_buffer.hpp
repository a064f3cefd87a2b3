// Batches of times, and the arrays their results go to, as buffers of 8-byte floats in the
// machine's byte order, aligned to 8 bytes, of any shape and strides.
#pragma once

#include "object_handle.hpp"

#include "core/strided_doubles.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace velk::python {

enum class BufferUse { read, write };

// One acquired buffer, checked for format, item size and alignment (and, for writing, writability
// and direct access). A buffer without strides is C-contiguous, as the buffer protocol defines.
// The buffer stays acquired until destruction, which must happen with the interpreter lock held.
class FloatBuffer {
public:
    // `argument` names the parameter in the refusal texts of a buffer to write; the texts for the
    // times are fixed and name none.
    explicit FloatBuffer(PyObject* exporter, BufferUse use = BufferUse::read,
                         const char* argument = nullptr);
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
    ~FloatBuffer();

    std::size_t size() const { return elements_.count; }
    // Whether elements are reached through sub-offsets (pointers): then only copy() reads them.
    bool indirect() const { return indirect_; }
    // The elements in the exporter's memory, in row-major order; unless indirect().
    const StridedDoubles& elements() const { return elements_; }

    // Copies the values in row-major order into native storage that this object owns, after
    // refusing storage beyond the machine's memory at `bytes_each` per value (what the caller keeps
    // per value until it returns), naming `what`. The caller may overwrite the copy.
    std::span<double> copy(std::uint64_t bytes_each, std::string_view what);

    // Releases the buffer and drops the copy now, for a forked child in which the call that holds
    // this object does not exist (fork_recovery.hpp); the destructor then does nothing.
    void abandon();

private:
    Py_buffer view_{};
    StridedDoubles elements_;
    bool indirect_ = false;
    std::unique_ptr<double[]> values_; // not zero-filled: the copy writes every element
};

} // namespace velk::python
