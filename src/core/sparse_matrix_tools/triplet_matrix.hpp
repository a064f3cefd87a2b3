// The assembly form of a sparse matrix: (row, column, value) triplets in the order they were added.
#pragma once

#include <cstdint>
#include <vector>

namespace velk {

// A sparse nrows x ncols matrix as three parallel sequences, one element per triplet, in insertion
// order. Every triplet lies inside the shape; several triplets may share a position (they are
// summed on conversion), and any value is kept, 0.0 and NaN included. Created empty with its shape;
// fill it only through `add_entry`.
struct TripletMatrix {
    TripletMatrix(std::uint64_t row_count, std::uint64_t col_count)
        : nrows(row_count), ncols(col_count) {}

    std::uint64_t nrows = 0;
    std::uint64_t ncols = 0;
    std::vector<std::uint64_t> row_indices;
    std::vector<std::uint64_t> col_indices;
    std::vector<double> values;

    // Appends (row, col, value). A row not below nrows, and then a column not below ncols, is a
    // fault of the producing code: an internal failure naming the violated bound, nothing added.
    void add_entry(std::uint64_t row, std::uint64_t col, double value);

    // Makes room for `count` triplets in total, so that filling a matrix of known size never
    // reallocates.
    void reserve(std::uint64_t count);
};

} // namespace velk
