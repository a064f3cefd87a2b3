#include "compressed_row_matrix.hpp"

#include "../checked_count.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace velk {

// Hand-written counting sort by row followed by a stable per-row sort by column: the summation
// order of duplicates is then fixed by insertion order, and explicit zeros survive, neither of
// which a general sparse library promises.
CompressedRowMatrix to_compressed_rows(const TripletMatrix& triplets) {
    const std::uint64_t nrows = triplets.nrows;
    const std::size_t count = triplets.values.size();

    // starts[r] is the first position of row r among the triplets distributed by row.
    std::vector<std::uint64_t> starts(checked_sum(nrows, 1, "nrows + 1"), 0);
    for (const std::uint64_t row : triplets.row_indices) {
        ++starts[row + 1];
    }
    for (std::uint64_t r = 0; r < nrows; ++r) {
        starts[r + 1] += starts[r];
    }

    using Entry = std::pair<std::uint64_t, double>; // column, value
    std::vector<Entry> by_row(count);
    {
        std::vector<std::uint64_t> next(starts.begin(), starts.end() - 1);
        for (std::size_t k = 0; k < count; ++k) {
            by_row[next[triplets.row_indices[k]]++] = {triplets.col_indices[k], triplets.values[k]};
        }
    }

    CompressedRowMatrix result;
    result.ncols = triplets.ncols;
    result.row_offsets.reserve(starts.size());
    result.col_indices.reserve(count);
    result.values.reserve(count);
    const auto by_column = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    for (std::uint64_t r = 0; r < nrows; ++r) {
        const auto first = by_row.begin() + static_cast<std::ptrdiff_t>(starts[r]);
        const auto last = by_row.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]);
        // Producers mostly add a row in column order; only the others pay for a sort.
        if (!std::is_sorted(first, last, by_column)) {
            std::stable_sort(first, last, by_column);
        }
        for (auto it = first; it != last;) {
            const std::uint64_t col = it->first;
            double sum = it->second;
            for (++it; it != last && it->first == col; ++it) {
                sum += it->second;
            }
            result.col_indices.push_back(col);
            result.values.push_back(sum);
        }
        result.row_offsets.push_back(result.col_indices.size());
    }
    return result;
}

namespace {

// Whether every triplet lies after the one before it in row-major order: rows never decrease and,
// within a row, columns strictly increase. Then the compressed rows hold the triplets unchanged.
bool in_row_major_order(const TripletMatrix& triplets) {
    const std::size_t count = triplets.values.size();
    for (std::size_t k = 1; k < count; ++k) {
        const std::uint64_t row = triplets.row_indices[k];
        const std::uint64_t previous = triplets.row_indices[k - 1];
        if (row < previous ||
            (row == previous && triplets.col_indices[k] <= triplets.col_indices[k - 1])) {
            return false;
        }
    }
    return true;
}

} // namespace

CompressedRowMatrix to_compressed_rows(TripletMatrix&& triplets) {
    if (!in_row_major_order(triplets)) {
        return to_compressed_rows(static_cast<const TripletMatrix&>(triplets));
    }
    CompressedRowMatrix result;
    result.ncols = triplets.ncols;
    result.row_offsets.assign(checked_sum(triplets.nrows, 1, "nrows + 1"), 0);
    for (const std::uint64_t row : triplets.row_indices) {
        ++result.row_offsets[row + 1];
    }
    for (std::uint64_t r = 0; r < triplets.nrows; ++r) {
        result.row_offsets[r + 1] += result.row_offsets[r];
    }
    result.col_indices = std::move(triplets.col_indices);
    result.values = std::move(triplets.values);
    triplets.row_indices.clear();
    triplets.col_indices.clear();
    triplets.values.clear();
    return result;
}

} // namespace velk
