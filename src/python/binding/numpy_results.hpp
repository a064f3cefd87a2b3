// Results for numpy and scipy.sparse users: arrays that numpy owns without a copy of the native
// storage that holds them, and sparse matrices as scipy's own csr_array. numpy and scipy.sparse are
// imported the first time a call needs them (with the interpreter lock held, as every function here
// must be called), so that the module and the rest of its surface work without them.
#pragma once

#include "object_handle.hpp"

#include "core/page_memory.hpp"
#include "core/sparse_matrix_tools/csr_arrays.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace velk::python {

// The modules, imported on first use and kept for the life of the process (borrowed references).
// A missing one raises ImportError naming `caller` (e.g. "LegendreBasis.evaluate") and what to
// install: "pip install numpy", or for scipy the extra "pip install 'velk[sparse]'".
PyObject* numpy_module(std::string_view caller);
PyObject* scipy_sparse_module(std::string_view caller);

// The extents of an array result, outermost first.
using ArrayShape = std::vector<std::uint64_t>;

// The number of elements of an array of that shape; refuses one beyond 64 bits (CountOverflow).
std::uint64_t element_count(const ArrayShape& shape);

// A writable numpy array of the given shape over `values` (as many as the shape has elements),
// which it takes over: numpy reads and writes the vector's own storage, and frees it with the
// array. Requires that numpy was imported (numpy_module).
Object numpy_array(std::vector<double>&& values, const ArrayShape& shape);
Object numpy_array(std::vector<std::int32_t>&& values, const ArrayShape& shape);
Object numpy_array(std::vector<std::int64_t>&& values, const ArrayShape& shape);

// A float64 result to be filled natively, also without the interpreter lock: its storage is taken
// at construction (uninitialised, after refusing more than the machine's memory, naming `what`),
// written through values(), then handed to numpy with take(), with the lock held, without a copy.
class Float64Result {
public:
    Float64Result(ArrayShape shape, std::string_view what);
    Float64Result(const Float64Result&) = delete;
    Float64Result& operator=(const Float64Result&) = delete;

    std::span<double> values() const { return {static_cast<double*>(block_.data()), count_}; }
    const ArrayShape& shape() const { return shape_; }
    // The filled array; call once.
    Object take();

private:
    ArrayShape shape_;
    std::size_t count_ = 0;
    PageBlock block_; // owned until take()
};

// scipy.sparse.csr_array((data, indices, indptr), shape=(nrows, ncols)) over the three arrays,
// which it takes over without a copy. Requires that scipy.sparse was imported
// (scipy_sparse_module).
Object csr_array(CsrArrays&& arrays);

} // namespace velk::python
