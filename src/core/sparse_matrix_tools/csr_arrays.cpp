#include "csr_arrays.hpp"

#include "../checked_count.hpp"
#include "../memory_limit.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace velk {

namespace {

template <class Index>
CsrIndexArrays<Index> sized_indices(std::uint64_t nrows, std::uint64_t nnz) {
    CsrIndexArrays<Index> index;
    index.indptr.resize(nrows + 1);
    if (nnz == 0) {
        // Every row is empty, and these are all its pointers: a producer that finds nothing to
        // compute (no intervals on one side) returns the arrays as they are.
        std::fill(index.indptr.begin(), index.indptr.end(), Index{0});
    } else {
        index.indptr[0] = 0; // a matrix without rows has this pointer alone
    }
    index.indices.resize(nnz);
    return index;
}

} // namespace

bool csr_fits_int32(std::uint64_t nrows, std::uint64_t ncols, std::uint64_t nnz) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // The bounds are inclusive: the last row pointer holds nnz itself, while the largest column
    // index is one below ncols.
    return nrows <= largest && ncols <= largest && nnz <= largest;
}

CsrArrays make_csr_arrays(std::uint64_t nrows, std::uint64_t ncols, std::uint64_t nnz,
                          std::string_view what) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (nrows >= largest || ncols > largest || nnz > largest) {
        throw CountOverflow(std::string(what) + " has more rows, columns or entries than int64 "
                                                "indices can hold");
    }
    const bool narrow = csr_fits_int32(nrows, ncols, nnz);
    const std::uint64_t index_bytes = narrow ? 4 : 8;
    // Each entry (value and column) and each row pointer priced at an entry's bytes: at most a
    // row pointer's 8 too many.
    require_memory(checked_sum(nnz, nrows + 1, "the entries and row pointers"), 8 + index_bytes,
                   what);
    CsrArrays arrays;
    arrays.nrows = nrows;
    arrays.ncols = ncols;
    allocating(what, nnz + nrows + 1, 8 + index_bytes, [&] {
        if (narrow) {
            arrays.index = sized_indices<std::int32_t>(nrows, nnz);
        } else {
            arrays.index = sized_indices<std::int64_t>(nrows, nnz);
        }
        arrays.data.resize(nnz);
    });
    return arrays;
}

} // namespace velk
