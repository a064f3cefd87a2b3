// The steps of locating a time in an uneven partition, inline so that batch loops run them
// without calls. Every caller (TimePartition::locate, the batch loops, the field and matrix loops)
// locates with these and with uniform_location.hpp, so that all agree bit for bit.
#pragma once

#include "../modal_evaluation/scalar_lanes.hpp"
#include "time_partition.hpp"
#include "uniform_location.hpp"

#include <cstdint>
#include <iterator>

namespace velk::location {

// Cells of the table whose candidate intervals are at most this many apart are searched one end
// after the other; wider ones (rare: many short intervals in one cell) by bisection.
inline constexpr std::uint64_t linear_search_span = 4;

// The cell of t (see PartitionTable): monotone in t, NaN to cell 0. The AVX2 loop computes the
// same with the saturating floor of its lanes.
[[gnu::always_inline]] inline std::uint64_t cell_of(const PartitionTable& table, double t) {
    const double q = (t - table.ends[0]) * table.cell_scale;
    const double last = static_cast<double>(table.cell_count - 1);
    if (q >= last) {
        return table.cell_count - 1;
    }
    return q > 0.0 ? static_cast<std::uint64_t>(q) : 0;
}

// The number of interior ends t_j (lo < j <= hi) with t_j <= t, plus lo: the interval of t when
// it lies in intervals lo .. hi. NaN compares false, so it stays at lo.
[[gnu::always_inline]] inline std::uint64_t interval_between(const double* ends, std::uint64_t lo,
                                                             std::uint64_t hi, double t) {
    while (hi - lo > linear_search_span) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        if (ends[mid] <= t) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    std::uint64_t i = lo;
    while (i < hi && ends[i + 1] <= t) {
        ++i;
    }
    return i;
}

// Whether a time lies beyond the first two intervals of its cell's entry: at or beyond
// cell.ends[2] where that end is interior (the interval of first + 2 is not past the last).
[[gnu::always_inline]] inline bool beyond_cell_entry(const LocationCell& cell, std::uint64_t last,
                                                     double t) {
    return t >= cell.ends[2] && static_cast<std::uint64_t>(cell.first) + 1 < last;
}

// The interval of a time for which beyond_cell_entry holds: by a search of the intervals from the
// entry's third end up to the first of the next cell.
[[gnu::always_inline]] inline std::uint64_t interval_beyond_entry(const PartitionTable& table,
                                                                  std::uint64_t c, double t) {
    const auto first = static_cast<std::uint64_t>(table.cells[c].first);
    return interval_between(table.ends.data(), first + 2,
                            static_cast<std::uint64_t>(table.cells[c + 1].first), t);
}

// End i of the partition (the left end of interval i), read from cell c's entry where it holds it:
// the entry lies in the cache already, the ends may not.
[[gnu::always_inline]] inline double left_end(const PartitionTable& table, std::uint64_t c,
                                              std::uint64_t i) {
    const LocationCell& cell = table.cells[c];
    const std::uint64_t k = i - static_cast<std::uint64_t>(cell.first);
    return k < std::size(cell.ends) ? cell.ends[k] : table.ends[i];
}

// The interval of t in an uneven partition: O(1) for a partition whose cells each hold few ends.
[[gnu::always_inline]] inline std::uint64_t interval_of(const PartitionTable& table, double t) {
    const std::uint64_t c = cell_of(table, t);
    const LocationCell& cell = table.cells[c];
    const std::uint64_t last = table.lengths.size() - 1;
    if (beyond_cell_entry(cell, last, t)) [[unlikely]] {
        return interval_beyond_entry(table, c, t);
    }
    const auto first = static_cast<std::uint64_t>(cell.first);
    return first + (t >= cell.ends[1] && first < last ? 1 : 0);
}

// Whether interval i holds t, by the rule of interval_of (NaN in interval 0 only).
[[gnu::always_inline]] inline bool holds(const PartitionTable& table, std::uint64_t i, double t) {
    const std::uint64_t last = table.lengths.size() - 1;
    return (i == 0 || table.ends[i] <= t) && (i == last || t < table.ends[i + 1]);
}

// The location in interval i of an uneven partition.
[[gnu::always_inline]] inline Location in_interval(const PartitionTable& table, std::uint64_t i,
                                                   double t) {
    return {i, steps::local_coordinate<ScalarLanes>(t, table.ends[i], table.ends[i + 1]),
            table.lengths[i]};
}

// The location of t in an uneven partition: for most times from its cell's entry alone. The same
// as in_interval(table, interval_of(table, t), t) bit for bit (right - left is the length).
[[gnu::always_inline]] inline Location locate(const PartitionTable& table, double t) {
    const std::uint64_t c = cell_of(table, t);
    const LocationCell& cell = table.cells[c];
    const std::uint64_t last = table.lengths.size() - 1;
    if (beyond_cell_entry(cell, last, t)) [[unlikely]] {
        const std::uint64_t i = interval_beyond_entry(table, c, t);
        const double left = left_end(table, c, i);
        const double right = left_end(table, c, i + 1);
        return {i, steps::local_coordinate<ScalarLanes>(t, left, right), right - left};
    }
    const auto first = static_cast<std::uint64_t>(cell.first);
    const bool step = t >= cell.ends[1] && first < last;
    const double left = step ? cell.ends[1] : cell.ends[0];
    const double right = step ? cell.ends[2] : cell.ends[1];
    return {first + (step ? 1 : 0), steps::local_coordinate<ScalarLanes>(t, left, right),
            right - left};
}

// The interval of t, tried first in `hint` and the interval after it: times in increasing order
// (or in runs of close times) are located without the table.
[[gnu::always_inline]] inline std::uint64_t interval_near(const PartitionTable& table,
                                                          std::uint64_t hint, double t) {
    if (holds(table, hint, t)) {
        return hint;
    }
    if (hint + 1 < table.lengths.size() && holds(table, hint + 1, t)) {
        return hint + 1;
    }
    return interval_of(table, t);
}

} // namespace velk::location
