#include "interval_guesses.hpp"

#include <cstddef>

namespace velk {

namespace {

// Segments hold this many interior ends on average: their table (16 bytes each) stays in the
// first- or second-level cache, and a graded mesh changes little in density within one.
constexpr std::uint64_t ends_per_segment = 256;

// The segments' scales and offsets with `per_end` cells per interior end in each (one at least).
void lay_out_segments(IntervalGuesses& g, std::span<const double> ends, std::uint64_t per_end) {
    const std::uint64_t n_t = ends.size() - 1;
    const std::uint64_t segment_count = g.segments.size() / 2;
    std::vector<std::uint64_t> in_segment(segment_count, 0);
    for (std::uint64_t j = 1; j < n_t; ++j) {
        const double segment = std::min(
            std::max(std::trunc((ends[j] - g.start) * g.segment_scale), 0.0), g.last_segment);
        ++in_segment[static_cast<std::uint64_t>(segment)];
    }
    const double width = 1.0 / g.segment_scale;
    std::uint64_t cell = 0;
    for (std::uint64_t s = 0; s < segment_count; ++s) {
        const std::uint64_t cells = std::max<std::uint64_t>(1, in_segment[s] * per_end);
        const double scale = guesses::cell_positions * static_cast<double>(cells) * g.segment_scale;
        g.segments[2 * s] = scale;
        g.segments[2 * s + 1] = guesses::cell_positions * static_cast<double>(cell) -
                                static_cast<double>(s) * width * scale;
        cell += cells;
    }
    g.last_position = guesses::cell_positions * static_cast<double>(cell) - 1.0;
    g.cells.resize(cell);
}

// The cells' entries, and the interior ends that lie beyond the second one of their cell (whose
// times are located exactly).
std::uint64_t fill_cells(IntervalGuesses& g, std::span<const double> ends) {
    const std::uint64_t n_t = ends.size() - 1;
    const std::uint64_t cell_count = g.cells.size();
    std::vector<std::uint32_t> in_cell(cell_count, 0);
    std::vector<std::uint64_t> marks(cell_count, guesses::no_end | guesses::no_end << 16);
    for (std::uint64_t j = 1; j < n_t; ++j) {
        const auto p = static_cast<std::uint64_t>(guesses::position_of(g, ends[j]));
        const std::uint64_t c = p >> guesses::position_bits;
        const std::uint64_t within = p & guesses::no_end;
        if (in_cell[c] < 2) {
            // A guess steps past the end where a time's position in the cell is above the mark:
            // from the end's own 1/65536-th of a cell on (the times of the ends themselves, which
            // are often asked for, are guessed right), but in the first one.
            const std::uint64_t mark = within > 0 ? within - 1 : 0;
            const std::uint64_t shift = 16 * in_cell[c];
            marks[c] = (marks[c] & ~(guesses::no_end << shift)) | mark << shift;
        }
        in_cell[c] += in_cell[c] < UINT32_MAX ? 1 : 0;
    }
    std::uint64_t first = 0;
    std::uint64_t beyond = 0;
    for (std::uint64_t c = 0; c < cell_count; ++c) {
        g.cells[c] = first | marks[c] << 32;
        first += in_cell[c];
        beyond += in_cell[c] > 2 ? in_cell[c] - 2 : 0;
    }
    return beyond;
}

} // namespace

IntervalGuesses interval_guesses(std::span<const double> ends) {
    IntervalGuesses g;
    const std::uint64_t n_t = ends.size() - 1;
    if (n_t < guesses::fewest_intervals || n_t >= (std::uint64_t{1} << 32)) {
        return g;
    }
    const std::uint64_t segment_count = std::max<std::uint64_t>(1, n_t / ends_per_segment);
    g.start = ends[0];
    g.segment_scale = static_cast<double>(segment_count) / (ends[n_t] - ends[0]);
    g.last_segment = static_cast<double>(segment_count - 1);
    if (!std::isfinite(g.segment_scale) || !(g.segment_scale > 0.0)) {
        return {};
    }
    g.segments.resize(2 * segment_count);
    // One cell per end, more where many ends share cells (random ends: about one cell in twelve
    // holds three or more): up to four, while more than 1/512 of the ends lie beyond the second
    // of their cell.
    for (std::uint64_t per_end = 1;; per_end *= 2) {
        lay_out_segments(g, ends, per_end);
        const std::uint64_t beyond = fill_cells(g, ends);
        if (beyond * 512 <= n_t || per_end == 4) {
            break;
        }
    }
    for (const double x : g.segments) {
        if (!std::isfinite(x)) {
            return {};
        }
    }
    return g;
}

} // namespace velk
