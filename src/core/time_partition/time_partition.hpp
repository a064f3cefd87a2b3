// A partition of a time span into n_t intervals: its ends, its lengths and the table that locates
// a time in it. Either n_t equal steps of [0, T] (uniform: h = T/n_t, ends i*h for i < n_t and T
// last, nothing stored) or any strictly increasing ends t_0 < t_1 < ... < t_{n_t} (uneven: ends,
// lengths and location table stored once, shared by every copy).
//
// Location, for every partition: a time in [t_i, t_{i+1}) belongs to interval i, the end of the
// span (and anything beyond it, +inf included) to the last interval, anything before the span
// (-inf and NaN included) to interval 0; the local coordinate is that of the interval's own ends,
// xi = (2*(t - (left + right)/2))/(right - left), clamped to [-1, 1] (NaN stays NaN). A uniform
// partition locates exactly as it always has: interval floor(t/h) (saturated), left = i*h,
// right = h + left.
#pragma once

#include "../page_memory.hpp"
#include "interval_guesses.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velk {

struct Location {
    std::uint64_t interval = 0;
    double xi = 0.0; // local coordinate in [-1, 1], or NaN for a NaN time
    double h = 0.0;  // the length of the interval: T/n_t on a uniform partition
};

// What one cell of the location table holds: the first interval that the cell's times can lie in
// (as a double, exact), and the three ends from that interval's left end on (the last end again
// past it, so that the batch loops need not ask where the span ends: only a time at or beyond it
// reaches the ends there). Most cells hold at most one interior end, and their times are located
// from the entry alone, without a branch; times beyond its third end by a search of the ends.
// 32 bytes, so that a short partition's table, read at random beside the coefficients, stays in
// the second-level cache with cells enough to keep such searches rare.
struct alignas(32) LocationCell {
    double first = 0.0;
    double ends[3] = {};
};

// The stored part of an uneven partition (see location_steps.hpp for how the table is read).
// Cell c of the span holds the times t with cell_of(t) = c, where cell_of(t) is
// floor((t - ends[0])*cell_scale) saturated to [0, cells - 1] (NaN to 0): a monotone function of
// t, so the times of one cell lie in intervals cells[c].first .. cells[c + 1].first, with
// cells[c].first the number of interior ends t_j (0 < j < n_t) whose cell is below c.
struct PartitionTable {
    std::vector<double> ends;     // n_t + 1, strictly increasing, finite
    std::vector<double> lengths;  // n_t: ends[i + 1] - ends[i]
    double cell_scale = 0.0;      // cell_count/(ends[n_t] - ends[0]), or 0 where that overflows
    std::uint64_t cell_count = 0; // n_t to 8*n_t (see time_partition.cpp), or 1
    // cell_count + 1: the last one only gives the bound. On huge pages where it is large, as
    // stored coefficients are: read at random, it would otherwise miss the address translation.
    std::vector<LocationCell, PageAllocator<LocationCell, BlockUse::kept>> cells;
    // For batch loops on long partitions (empty on short ones): see interval_guesses.hpp.
    IntervalGuesses guesses;
};

class TimePartition {
public:
    // No intervals (n_t = 0 on [0, 0]).
    TimePartition() = default;

    // n_t equal steps of [0, T]; T is taken as it is (the classes check it).
    static TimePartition uniform(std::uint64_t n_t, double T);

    // The partition with these ends: the uniform one where they are exactly its ends (i*h for
    // i < n_t with h = T/n_t, and T), else an uneven one. Refuses (Refusal, with a text that names
    // `breakpoints`) fewer than 2 ends, a NaN or infinite end, and ends that are not strictly
    // increasing; and storage beyond the machine's memory (StorageRefusal). O(n_t).
    static TimePartition from_ends(std::span<const double> ends);

    bool is_uniform() const { return table_ == nullptr; }
    std::uint64_t interval_count() const { return n_t_; }
    double start() const { return table_ ? table_->ends.front() : 0.0; }
    double end() const { return end_; }
    // T/n_t on a uniform partition (the h of every interval); 0.0 on an uneven one.
    double uniform_step() const { return h_; }

    // The ends of interval i < n_t as breakpoints lists them (uniform: i*h, and T for the last
    // right end) and its length (uniform: h, uneven: right - left). Unchecked.
    double left(std::uint64_t i) const;
    double right(std::uint64_t i) const;
    double length(std::uint64_t i) const { return table_ ? table_->lengths[i] : h_; }

    // Writes the n_t + 1 ends to `to`, which must hold exactly that many (an internal failure
    // otherwise).
    void write_ends(std::span<double> to) const;

    // The interval of t, its local coordinate and its length (see above). Precondition: n_t >= 1.
    Location locate(double t) const;

    // The stored tables of an uneven partition, null on a uniform one.
    const PartitionTable* table() const { return table_.get(); }

    // The same intervals with the same ends, bit for bit (a uniform partition and an uneven one
    // with the same ends are not the same: they locate differently by rounding).
    friend bool operator==(const TimePartition& a, const TimePartition& b);

private:
    std::uint64_t n_t_ = 0;
    double end_ = 0.0;
    double h_ = 0.0;
    std::shared_ptr<const PartitionTable> table_;
};

} // namespace velk
