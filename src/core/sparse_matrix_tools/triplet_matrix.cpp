/*
 * Appends bounds-checked triplets to three parallel vectors, undoing a partial append if an
 * allocation fails.
 */
#include "triplet_matrix.hpp"

#include "../failure.hpp"

#include <string>

namespace velk {

void TripletMatrix::add_entry(std::uint64_t row, std::uint64_t col, double value) {
    if (row >= nrows) {
        fail("triplet row index " + std::to_string(row) + " out of bounds: not below nrows " +
             std::to_string(nrows));
    }
    if (col >= ncols) {
        fail("triplet column index " + std::to_string(col) + " out of bounds: not below ncols " +
             std::to_string(ncols));
    }
    // `values` is pushed last, so its size is the common length before this append. Going back to
    // it never grows a vector, so the cleanup needs no storage.
    const std::size_t count = values.size();
    try {
        row_indices.push_back(row);
        col_indices.push_back(col);
        values.push_back(value);
    } catch (...) {
        // Keep the three sequences the same length when storage runs out halfway.
        row_indices.resize(count);
        col_indices.resize(count);
        values.resize(count);
        throw;
    }
}

void TripletMatrix::reserve(std::uint64_t count) {
    row_indices.reserve(count);
    col_indices.reserve(count);
    values.reserve(count);
}

} // namespace velk
