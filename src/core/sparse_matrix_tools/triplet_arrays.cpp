#include "triplet_arrays.hpp"

#include <utility>

namespace velk {

namespace {

// Row r repeated once per stored entry of row r, for r from 0 upward.
std::vector<std::uint64_t> row_of_each_entry(const CompressedRowMatrix& matrix) {
    std::vector<std::uint64_t> rows;
    rows.reserve(matrix.values.size());
    const std::uint64_t nrows = matrix.nrows();
    for (std::uint64_t r = 0; r < nrows; ++r) {
        rows.insert(rows.end(), matrix.row_offsets[r + 1] - matrix.row_offsets[r], r);
    }
    return rows;
}

} // namespace

TripletArrays to_triplet_arrays(const CompressedRowMatrix& matrix) {
    return {row_of_each_entry(matrix), matrix.col_indices, matrix.values};
}

TripletArrays to_triplet_arrays(CompressedRowMatrix&& matrix) {
    std::vector<std::uint64_t> rows = row_of_each_entry(matrix);
    return {std::move(rows), std::move(matrix.col_indices), std::move(matrix.values)};
}

} // namespace velk
