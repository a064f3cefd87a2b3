#include "triplet_arrays.hpp"

namespace velk {

TripletArrays to_triplet_arrays(const CompressedRowMatrix& matrix) {
    TripletArrays arrays;
    arrays.rows.reserve(matrix.values.size());
    arrays.cols = matrix.col_indices;
    arrays.values = matrix.values;
    const std::uint64_t nrows = matrix.nrows();
    for (std::uint64_t r = 0; r < nrows; ++r) {
        arrays.rows.insert(arrays.rows.end(), matrix.row_offsets[r + 1] - matrix.row_offsets[r], r);
    }
    return arrays;
}

} // namespace velk
