// The intervals of a space's partition as the analysis of a solution reads them: the ends t_0 < ...
// < t_{n_t} and the lengths h_i of I_i = [t_i, t_{i+1}], from the space's TimePartition. Every
// formula of solution_analysis/ takes its ends and lengths from here.
#pragma once

#include "../modal_evaluation/piecewise_legendre.hpp"

#include <cstdint>

namespace velk {

struct IntervalSpans {
    std::uint64_t count = 0; // n_t
    double h = 0.0;          // of every interval, on a uniform partition
    double T = 0.0;          // the end of the span
    // On an uneven partition its n_t + 1 ends and n_t lengths, held by `partition`; null on a
    // uniform one.
    const double* ends = nullptr;
    const double* lengths = nullptr;
    TimePartition partition;

    // t_i for i = 0 ... n_t: uniform, i*h below n_t and T last, the doubles the evaluation kernel
    // forms; uneven, the breakpoints.
    double end(std::uint64_t i) const {
        return ends != nullptr ? ends[i] : (i < count ? static_cast<double>(i) * h : T);
    }
    // h_i: T/n_t on a uniform partition, the h that the kernel and the time matrices use; else
    // the partition's t_{i+1} - t_i.
    double length(std::uint64_t i) const { return lengths != nullptr ? lengths[i] : h; }
    double start() const { return end(0); }
    double finish() const { return end(count); }
};

// The spans of a space's partition, uniform or uneven (time_partition.hpp).
inline IntervalSpans interval_spans(const PiecewiseLegendre& space) {
    IntervalSpans spans;
    spans.partition = partition_of(space);
    spans.count = spans.partition.interval_count();
    spans.h = spans.partition.uniform_step();
    spans.T = spans.partition.end();
    if (const PartitionTable* table = spans.partition.table()) {
        spans.ends = table->ends.data();
        spans.lengths = table->lengths.data();
    }
    return spans;
}

// The interval that holds t, its local coordinate in [-1, 1] and its length: the last interval
// whose left end t_i is at or before t along the partition (from t_0 towards t_{n_t}, so that a
// negative T, which runs from 0 down to T, is read the same way), with xi = 2 (t - t_i)/h_i - 1
// clamped to [-1, 1]. So xi is -1 exactly at t = t_i, where the partition's own locate, which forms
// xi from the interval's midpoint, may round it off, and an integral would not count the interval
// as whole. t must lie in the span (checked by the caller); n_t >= 1.
Location locate_in_spans(const IntervalSpans& spans, double t);

} // namespace velk
