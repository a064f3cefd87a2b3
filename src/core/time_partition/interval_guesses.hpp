// Guesses of the interval of a time on a long uneven partition, read from the time alone, so that
// a batch loop can fetch them, and then the guessed interval's coefficient row, far ahead of the
// time it evaluates. A guess is only a guess: the loop confirms it against the ends that the row
// stores (left <= t < right) and locates a time whose guess fails by location_steps.hpp, so the
// tables decide the speed alone, never a result.
//
// Two guesses, both from a table that stays in the cache or a time's own cell:
// - Curves: the span is cut into guesses::curve_segments equal segments, and where the interval
//   index is a smooth function of the time in a segment (all of a graded or geometric mesh's
//   segments but the first few), the segment holds a cubic in the time's place in it whose floor
//   is the guess. A group of four times whose segments all have one reads nothing else.
// - Cells, for the other groups: the span is cut into equal segments of about 256 interior ends,
//   and each segment into as many equal cells as it holds interior ends (times up to four where
//   they crowd), so that a partition gets fine cells where its intervals are short, and about one
//   end per cell. A time's position counts 1/65536-ths of cells from the start; a cell's entry
//   holds its first interval and where its first two interior ends lie in it, so that the guess
//   is right for every time but those just before an end in the same 1/65536-th of a cell, and
//   those beyond the third end of a cell of three or more.
#pragma once

#include "../page_memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace velk {

struct IntervalGuesses {
    double start = 0.0;         // the first end
    double segment_scale = 0.0; // segments/(last end - first end)
    double last_segment = 0.0;  // segments - 1
    double last_position = 0.0; // 65536*cells - 1
    double last_interval = 0.0; // n_t - 1
    double curve_scale = 0.0;   // curve segments/(last end - first end)
    double last_curve = 0.0;    // curve segments - 1
    // Per segment, the scale and offset of its positions: (t - start)*scale + offset.
    std::vector<double, PageAllocator<double, BlockUse::kept>> segments;
    // Per cell: its first interval (the low 32 bits) and marks of its first two interior ends (16
    // bits each from bit 32 and bit 48): one below the end's position in the cell (0 for 0), 0xffff
    // where the cell has fewer ends. A time steps past each end whose mark its position exceeds.
    // Eight bytes, not four: cells of half the size (an interval relative to a base per group of
    // cells, coarser marks) made the batch loop slower on a graded mesh of 1e6 intervals, before
    // its curves took the place of the cells there: the base cost more than the smaller table
    // saved.
    std::vector<std::uint64_t, PageAllocator<std::uint64_t, BlockUse::kept>> cells;
    // Per curve segment (guesses::curve_segments equal ones, cut apart from the cells'), the
    // coefficients c0..c3 of the cubic c0 + x*(c1 + x*(c2 + x*c3)) in the time's place x in the
    // segment (guesses::place_in_segment): at each end in the segment at most 1/8192 of an
    // interval above the end's index and never below it, and at the middle of each interval and
    // the segment's bounds of the right floor. All NaN where no cubic is; empty where no segment
    // has one.
    std::vector<double, PageAllocator<double, BlockUse::kept>> curves;

    bool empty() const { return cells.empty(); }
};

namespace guesses {

inline constexpr double cell_positions = 65536.0;
inline constexpr std::uint64_t position_bits = 16;
inline constexpr std::uint64_t no_end = 0xffff;

// Partitions of fewer intervals are located as they always were: their tables and rows stay in
// the cache, where the confirming costs more than it saves.
inline constexpr std::uint64_t fewest_intervals = 4096;

// The position of t (an integer as a double, in [0, last_position]; NaN at 0). The AVX2 loop
// computes it with the same operations on its lanes.
inline double position_of(const IntervalGuesses& g, double t) {
    const double from_start = t - g.start;
    const double segment =
        std::min(std::max(std::trunc(from_start * g.segment_scale), 0.0), g.last_segment);
    // NaN fails both comparisons: std::max(NaN, 0.0) is NaN, so it is caught here.
    const auto s = static_cast<std::uint64_t>(segment == segment ? segment : 0.0);
    const double position = std::trunc(from_start * g.segments[2 * s] + g.segments[2 * s + 1]);
    if (!(position > 0.0)) {
        return 0.0;
    }
    return std::min(position, g.last_position);
}

// The guessed interval of a time at `position`.
inline std::uint64_t guess_at(const IntervalGuesses& g, double position) {
    const auto p = static_cast<std::uint64_t>(position);
    const std::uint64_t entry = g.cells[p >> position_bits];
    const std::uint64_t within = p & no_end;
    return (entry & 0xffffffff) + (within > ((entry >> 32) & no_end) ? 1 : 0) +
           (within > (entry >> 48) ? 1 : 0);
}

// The curves: cubics on 4096 equal segments of the span, 128 KiB, which stay in the second-level
// cache beside the rows that the loop streams through it. On a graded mesh of 1e6 intervals all
// but the first 25 segments have one. (Quintics on 512 segments, 24 KiB, were no faster: they
// cost more instructions than their first-level cache hits save.)
inline constexpr int curve_terms = 4;
inline constexpr std::uint64_t curve_segments = 4096;
// Partitions of fewer intervals have no curves: their cells' entries stay in the cache, and
// reading one costs less than a cubic.
inline constexpr std::uint64_t fewest_curved_intervals = 1 << 15;

// The curve segment of t (NaN and times before the span in segment 0, times beyond it in the
// last one) and t's place x in it: in [0, 1) inside the span, NaN for a NaN time. The AVX2 loop
// computes both with the same operations on its lanes.
struct SegmentPlace {
    std::uint64_t segment = 0;
    double x = 0.0;
};

inline SegmentPlace place_in_segment(const IntervalGuesses& g, double t) {
    const double scaled = (t - g.start) * g.curve_scale;
    const double segment = std::min(std::max(std::trunc(scaled), 0.0), g.last_curve);
    const double s = segment == segment ? segment : 0.0;
    return {static_cast<std::uint64_t>(s), scaled - s};
}

// The value of the segment's curve at x (NaN where the segment has none), by Horner's rule.
inline double curve_value(const IntervalGuesses& g, SegmentPlace place) {
    const double* c = g.curves.data() + curve_terms * place.segment;
    double value = c[curve_terms - 1];
    for (int j = curve_terms - 2; j >= 0; --j) {
        value = c[j] + place.x * value;
    }
    return value;
}

// The guessed interval of t, as the batch loop takes it: the floor of its segment's cubic,
// saturated to the intervals, where the segment has one; the cell's guess elsewhere.
inline std::uint64_t guess_of(const IntervalGuesses& g, double t) {
    if (!g.curves.empty()) {
        const double curve = curve_value(g, place_in_segment(g, t));
        if (curve == curve) {
            return curve > 0.0
                       ? static_cast<std::uint64_t>(std::min(std::trunc(curve), g.last_interval))
                       : 0;
        }
    }
    return guess_at(g, position_of(g, t));
}

} // namespace guesses

// The tables of a partition with these ends (strictly increasing, finite): empty for fewer than
// guesses::fewest_intervals intervals, for 2^32 or more, and where a scale would not be finite.
IntervalGuesses interval_guesses(std::span<const double> ends);

} // namespace velk
