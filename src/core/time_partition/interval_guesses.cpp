#include "interval_guesses.hpp"

#include <array>
#include <cstddef>
#include <limits>

namespace velk {

namespace {

// Segments hold this many interior ends on average: their table (16 bytes each) stays in the
// first- or second-level cache, and a graded mesh changes little in density within one.
constexpr std::uint64_t ends_per_segment = 256;

// The segment of each interior end (its index in `ends` less one), as position_of finds it.
std::vector<std::uint32_t> segments_of_ends(const IntervalGuesses& g,
                                            std::span<const double> ends) {
    const std::uint64_t n_t = ends.size() - 1;
    std::vector<std::uint32_t> segment_of(n_t - 1);
    for (std::uint64_t j = 1; j < n_t; ++j) {
        const double segment = std::min(
            std::max(std::trunc((ends[j] - g.start) * g.segment_scale), 0.0), g.last_segment);
        segment_of[j - 1] = static_cast<std::uint32_t>(segment);
    }
    return segment_of;
}

// The segments' scales and offsets with per_end[s] cells per interior end in segment s (one cell
// at least).
void lay_out_segments(IntervalGuesses& g, std::span<const std::uint64_t> in_segment,
                      std::span<const std::uint64_t> per_end) {
    const std::uint64_t segment_count = g.segments.size() / 2;
    const double width = 1.0 / g.segment_scale;
    std::uint64_t cell = 0;
    for (std::uint64_t s = 0; s < segment_count; ++s) {
        const std::uint64_t cells = std::max<std::uint64_t>(1, in_segment[s] * per_end[s]);
        const double scale = guesses::cell_positions * static_cast<double>(cells) * g.segment_scale;
        g.segments[2 * s] = scale;
        g.segments[2 * s + 1] = guesses::cell_positions * static_cast<double>(cell) -
                                static_cast<double>(s) * width * scale;
        cell += cells;
    }
    g.last_position = guesses::cell_positions * static_cast<double>(cell) - 1.0;
    g.cells.resize(cell);
}

// The cells' entries; and for each interior end, whether it lies beyond the second one of its
// cell (the times at it are located exactly).
std::vector<bool> fill_cells(IntervalGuesses& g, std::span<const double> ends) {
    const std::uint64_t n_t = ends.size() - 1;
    const std::uint64_t cell_count = g.cells.size();
    std::vector<std::uint32_t> in_cell(cell_count, 0);
    std::vector<std::uint64_t> marks(cell_count, guesses::no_end | guesses::no_end << 16);
    std::vector<bool> beyond(n_t - 1, false);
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
        } else {
            beyond[j - 1] = true;
        }
        in_cell[c] += in_cell[c] < UINT32_MAX ? 1 : 0;
    }
    std::uint64_t first = 0;
    for (std::uint64_t c = 0; c < cell_count; ++c) {
        g.cells[c] = first | marks[c] << 32;
        first += in_cell[c];
    }
    return beyond;
}

// How far above the interval index (in intervals) a segment's cubic may lie at the ends in the
// segment. It is never below the index there: the cubic through the interpolation points is
// moved to touch the index at the end where it lies lowest. Its floor must also be the right
// interval at the middle of each interval and at the segment's bounds. The times at the ends,
// which are often asked for, are then guessed right, and the others wrong only within about
// this share of an interval below an end.
constexpr double curve_tolerance = 1.0 / 8192.0;

// The coefficients in powers of x of the polynomial through (x[k], y[k]): Newton's divided
// differences, expanded.
using CurvePoints = std::array<double, guesses::curve_terms>;

CurvePoints polynomial_through(const CurvePoints& x, CurvePoints y) {
    constexpr int n = guesses::curve_terms;
    for (int order = 1; order < n; ++order) {
        for (int k = n - 1; k >= order; --k) {
            y[k] = (y[k] - y[k - 1]) / (x[k] - x[k - order]);
        }
    }
    // y[n-1] + (X - x[n-2])(...) expanded from the innermost factor out: c <- c*(X - x[k]) + y[k].
    CurvePoints c{};
    c[0] = y[n - 1];
    for (int k = n - 2; k >= 0; --k) {
        for (int j = n - 1; j >= 1; --j) {
            c[j] = c[j - 1] - x[k] * c[j];
        }
        c[0] = y[k] - x[k] * c[0];
    }
    return c;
}

// Each curve segment's polynomial where one is close enough (see IntervalGuesses::curves). The
// interval index is taken as the piecewise linear function through (u_j, j), u_j = end j's
// scaled time, and interpolated at the segment's Chebyshev points.
void fit_curves(IntervalGuesses& g, std::span<const double> ends) {
    constexpr int n = guesses::curve_terms;
    const std::uint64_t n_t = ends.size() - 1;
    const std::uint64_t segment_count = guesses::curve_segments;
    g.curve_scale = static_cast<double>(segment_count) / (ends[n_t] - ends[0]);
    g.last_curve = static_cast<double>(segment_count - 1);
    if (!std::isfinite(g.curve_scale)) {
        return;
    }
    std::vector<double> scaled(n_t + 1);
    for (std::uint64_t j = 0; j <= n_t; ++j) {
        scaled[j] = (ends[j] - g.start) * g.curve_scale;
    }
    // The index at scaled time v.
    const auto index_at = [&](double v) {
        const auto next = std::upper_bound(scaled.begin(), scaled.end(), v);
        if (next == scaled.begin()) {
            return 0.0;
        }
        if (next == scaled.end()) {
            return static_cast<double>(n_t);
        }
        const auto j = static_cast<std::uint64_t>(next - scaled.begin()) - 1;
        return static_cast<double>(j) + (v - scaled[j]) / (scaled[j + 1] - scaled[j]);
    };
    const double pi = 3.14159265358979323846;
    CurvePoints nodes{};
    for (int k = 0; k < n; ++k) {
        nodes[k] = (1.0 - std::cos((2 * k + 1) * pi / (2 * n))) / 2.0;
    }
    g.curves.assign(n * segment_count, std::numeric_limits<double>::quiet_NaN());
    bool any = false;
    std::uint64_t first = 0; // the first end whose scaled time is at or beyond the segment's start
    for (std::uint64_t s = 0; s < segment_count; ++s) {
        const double from = static_cast<double>(s);
        CurvePoints values{};
        for (int k = 0; k < n; ++k) {
            values[k] = index_at(from + nodes[k]);
        }
        CurvePoints c = polynomial_through(nodes, values);
        const auto above = [&](double x, double index) {
            double curve = c[n - 1];
            for (int j = n - 2; j >= 0; --j) {
                curve = c[j] + x * curve;
            }
            return curve - index;
        };
        // Whether the cubic's floor at x is the interval `interval`.
        const auto floor_is = [&](double x, double interval) {
            const double from_interval = above(x, interval);
            return from_interval >= 0.0 && from_interval < 1.0;
        };
        while (first <= n_t && scaled[first] < from) {
            ++first;
        }
        // Raised a little more, so that its rounding leaves it above at every end.
        double lowest = 0.0;
        for (std::uint64_t e = first; e <= n_t && scaled[e] < from + 1.0; ++e) {
            lowest = std::min(lowest, above(scaled[e] - from, static_cast<double>(e)));
        }
        c[0] += curve_tolerance / 64.0 - lowest;
        bool close = std::all_of(c.begin(), c.end(), [](double x) { return std::isfinite(x); }) &&
                     floor_is(0.0, std::floor(index_at(from))) &&
                     floor_is(1.0, std::floor(index_at(from + 1.0)));
        for (std::uint64_t e = first; close && e <= n_t && scaled[e] < from + 1.0; ++e) {
            const double at_end = above(scaled[e] - from, static_cast<double>(e));
            close = at_end >= 0.0 && at_end <= curve_tolerance;
            if (close && e < n_t) {
                const double middle = std::min((scaled[e] + scaled[e + 1]) / 2.0, from + 1.0);
                close = floor_is(middle - from, static_cast<double>(e));
            }
        }
        if (close) {
            std::copy(c.begin(), c.end(), g.curves.begin() + static_cast<std::ptrdiff_t>(n * s));
            any = true;
        }
    }
    if (!any) {
        g.curves.clear();
    }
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
    const std::vector<std::uint32_t> segment_of = segments_of_ends(g, ends);
    std::vector<std::uint64_t> in_segment(segment_count, 0);
    for (const std::uint32_t s : segment_of) {
        ++in_segment[s];
    }
    // One cell per end, more in the segments where many ends share cells (random ends: about one
    // cell in twelve holds three or more): up to four, while more than 1/512 of the segment's ends
    // lie beyond the second of their cell. Segments where the ends are spread evenly (most of a
    // graded mesh's) keep one cell per end, and the table stays small enough for the cache.
    std::vector<std::uint64_t> per_end(segment_count, 1);
    std::vector<std::uint64_t> beyond_in_segment(segment_count);
    for (bool refined = true; refined;) {
        lay_out_segments(g, in_segment, per_end);
        const std::vector<bool> beyond = fill_cells(g, ends);
        std::fill(beyond_in_segment.begin(), beyond_in_segment.end(), 0);
        for (std::uint64_t j = 0; j < beyond.size(); ++j) {
            beyond_in_segment[segment_of[j]] += beyond[j] ? 1 : 0;
        }
        refined = false;
        for (std::uint64_t s = 0; s < segment_count; ++s) {
            if (beyond_in_segment[s] * 512 > in_segment[s] && per_end[s] < 4) {
                per_end[s] *= 2;
                refined = true;
            }
        }
    }
    for (const double x : g.segments) {
        if (!std::isfinite(x)) {
            return {};
        }
    }
    g.last_interval = static_cast<double>(n_t - 1);
    if (n_t >= guesses::fewest_curved_intervals) {
        fit_curves(g, ends);
    }
    return g;
}

} // namespace velk
