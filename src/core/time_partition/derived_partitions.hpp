// Partitions made from another: a window of some of its intervals, and a refinement that cuts
// intervals at their midpoints. Together with the transfer between spaces, this is what multigrid
// in time, adaptivity and post-processing window by window need.
#pragma once

#include "time_partition.hpp"

#include <cstdint>
#include <span>

namespace velk {

// Intervals first .. stop - 1 of `partition` alone, with the ends it has (left(first) ..
// right(stop - 1)): the partition itself where that is all of it, else an uneven partition of
// these ends. Refuses (Refusal naming `first` and `stop`) unless first < stop <= n_t, and a
// uniform partition whose ends do not increase (T not positive and finite, or steps that
// underflow).
TimePartition window_partition(const TimePartition& partition, std::uint64_t first,
                               std::uint64_t stop);

// The positions in coefficient layout (i + n_t*j, j-major as the coefficients are) of the
// coefficients of intervals first .. stop - 1 of a space of `degree` on n_t intervals: the
// coefficient of P_j on interval first + k of the window lands at row k + (stop - first)*j, as the
// window's own layout has it. `rows` holds (stop - first)*(degree + 1) (an internal failure
// otherwise).
void write_window_rows(std::uint64_t n_t, std::uint64_t degree, std::uint64_t first,
                       std::uint64_t stop, std::span<std::int64_t> rows);

// The partition in which each interval i with marked[i] (n_t flags) is cut in two at its
// midpoint, the float nearest (left + right)/2; the others are kept. Refuses (Refusal naming
// `marked`) an interval too short to be cut (no float between its ends), and a uniform partition
// whose ends do not increase. The partition itself where nothing is marked.
TimePartition refined_partition(const TimePartition& partition, std::span<const bool> marked);

} // namespace velk
