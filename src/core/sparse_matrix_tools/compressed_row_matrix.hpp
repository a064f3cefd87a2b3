// The canonical form of a sparse matrix: compressed rows, sorted and free of duplicate positions.
#pragma once

#include "triplet_matrix.hpp"

#include <cstdint>
#include <vector>

namespace velk {

// The stored entries of row r are those at positions row_offsets[r] up to (excluding)
// row_offsets[r + 1] of col_indices and values; nrows is row_offsets.size() - 1, so row_offsets is
// never empty. Columns strictly increase within a row and lie below ncols. Stored values may be
// 0.0.
struct CompressedRowMatrix {
    std::vector<std::uint64_t> row_offsets{0};
    std::vector<std::uint64_t> col_indices;
    std::uint64_t ncols = 0;
    std::vector<double> values;

    std::uint64_t nrows() const { return row_offsets.size() - 1; }
};

// Bytes per entry while a sparse matrix is assembled: its triplet (row, column, value), the copy
// sorted by row (column, value) and the compressed entry (column, value).
inline constexpr std::uint64_t sparse_assembly_bytes_per_entry = 24 + 16 + 16;

// Bytes per entry of a sparse result, for the producers to price it up front: the assembly, a
// block's compressed entry before it joins the grid, and the exported triplet arrays.
inline constexpr std::uint64_t sparse_result_bytes_per_entry =
    sparse_assembly_bytes_per_entry + 16 + 3 * 8;

// The compressed rows of `triplets`, same shape. Within each row the triplets are ordered by
// column, stably, so triplets at one position keep their insertion order; each such run becomes one
// entry whose value is the run's sum in that order (a run of one keeps its value bit for bit).
// Nothing is dropped for its value: 0.0, sums that cancel to 0.0, and NaN are stored. O(nrows +
// count) plus the sorting of rows that were not filled in column order.
CompressedRowMatrix to_compressed_rows(const TripletMatrix& triplets);

// The same result; when the triplets already stand in row-major order with strictly increasing
// columns within each row (as the producers here add them), their column and value sequences are
// taken over instead of sorted and copied. O(nrows + count).
CompressedRowMatrix to_compressed_rows(TripletMatrix&& triplets);

} // namespace velk
