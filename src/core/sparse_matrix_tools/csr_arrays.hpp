// A sparse matrix as the three arrays of compressed sparse rows that scipy.sparse stores
// (`data`, `indices`, `indptr`), built natively and handed over as they are.
#pragma once

#include "../page_memory.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk {

// Every producer writes each element of the arrays once: they are left uninitialised when sized.
template <class T>
using CsrVector = std::vector<T, PageAllocator<T>>;

// Row pointers and column indices of one signed index type.
template <class Index>
struct CsrIndexArrays {
    CsrVector<Index> indptr;  // nrows + 1 entries, from 0 to nnz, nondecreasing
    CsrVector<Index> indices; // nnz column indices, ascending within each row
};

// Indices are int32 where the entry count and both dimensions fit in int32, int64 otherwise: the
// index type scipy.sparse would choose for these arrays itself, so that it keeps them without a
// copy.
struct CsrArrays {
    std::uint64_t nrows = 0;
    std::uint64_t ncols = 0;
    std::variant<CsrIndexArrays<std::int32_t>, CsrIndexArrays<std::int64_t>> index;
    CsrVector<double> data; // nnz values, in the order of `indices`
};

// Whether int32 indices can describe a matrix of this shape with `nnz` entries.
bool csr_fits_int32(std::uint64_t nrows, std::uint64_t ncols, std::uint64_t nnz);

// The arrays of an nrows x ncols matrix with `nnz` entries, sized and of the index type above,
// indptr[0] already 0 and every other element left for the caller to write; with nnz = 0 every
// row pointer is written (0), so that the arrays are the zero matrix as they come. Refuses
// (StorageRefusal naming `what`) storage beyond the machine's memory and counts beyond int64
// (CountOverflow), before any of it is taken.
CsrArrays make_csr_arrays(std::uint64_t nrows, std::uint64_t ncols, std::uint64_t nnz,
                          std::string_view what);

// Calls `fill` with the two index arrays, whichever their type.
template <class Fill>
void with_csr_indices(CsrArrays& arrays, Fill&& fill) {
    std::visit([&](auto& index) { fill(index.indptr, index.indices); }, arrays.index);
}

} // namespace velk
