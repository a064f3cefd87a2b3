// The export form of a sparse matrix: its stored entries listed row by row.
#pragma once

#include "compressed_row_matrix.hpp"

#include <cstdint>
#include <vector>

namespace velk {

// Three parallel sequences, one element per stored entry, ordered by row and within a row by
// column, no position twice. The shape is not part of it.
struct TripletArrays {
    std::vector<std::uint64_t> rows;
    std::vector<std::uint64_t> cols;
    std::vector<double> values;
};

// The stored entries of `matrix`, row 0 upward, each row in storage (ascending column) order,
// explicit zeros included. Rows without entries contribute nothing.
TripletArrays to_triplet_arrays(const CompressedRowMatrix& matrix);

// The same, taking over the column and value sequences of `matrix` instead of copying them.
TripletArrays to_triplet_arrays(CompressedRowMatrix&& matrix);

} // namespace velk
