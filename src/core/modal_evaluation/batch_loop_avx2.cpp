// The batch loop on four times per step, in AVX2 vectors of four doubles (GCC vector extensions).
//
// Why the results are those of the scalar loop bit for bit: each lane goes through the steps of
// legendre_recurrence.hpp, the very code of the scalar loop, with the same operands in the same
// order, and a vector addition, subtraction, multiplication or division rounds every lane exactly
// as the scalar instruction rounds the same operands (both follow IEEE 754 in the same MXCSR mode).
// Nothing is fused (only "avx2" is enabled, not "fma", and the build turns contraction off),
// reassociated, or replaced by a reciprocal other than the exact ones the compiler also uses in
// the scalar code. What is this file's own is exact: the interval index and the offset of its row
// travel as doubles, which hold them exactly below 2^52; the saturation, the min with the last
// interval and the clamp are lane selections by the same comparisons; coefficients are only
// loaded and moved between lanes, gathered or read in whole rows and transposed, which changes no
// bit of them.

// The shared steps are compiled here for the vector lanes, with AVX2 enabled so that they inline
// into the loop. The header holds only templates, and this file instantiates them for its own
// lane type alone, so no scalar code is compiled with AVX2.
#pragma GCC push_options
#pragma GCC target("avx2")
#include "../time_partition/uniform_location.hpp"
#include "legendre_recurrence.hpp"
#pragma GCC pop_options

#include "batch_loop_avx2.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace velk::simd {

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef std::int64_t v4i __attribute__((vector_size(32)));

// Interval offsets stay below this, so that double(offset) is exact and offset + 2^52 carries the
// offset in its low mantissa bits.
constexpr double two_to_52 = 4503599627370496.0;

// How many times ahead of the one being evaluated the batch loop asks for the cache line.
constexpr std::size_t prefetch_distance = 256;

// How many times ahead the batch loop asks for the coefficient rows that they will read. On long
// time axes the rows of random times miss every cache, and one miss at a time leaves the loop
// waiting on memory; asked for early, many are fetched at once.
constexpr std::size_t row_prefetch_distance = 64;

[[gnu::always_inline]] inline v4d splat_v4d(double x) {
    return v4d{x, x, x, x};
}

// Four lanes for legendre_recurrence.hpp; the interval index stays a double.
struct VectorLanes {
    using Lane = v4d;
    using Interval = v4d;

    [[gnu::always_inline]] static v4d splat(double x) { return splat_v4d(x); }

    // The saturating floor: truncation where q > 0, 0 elsewhere (NaN included). Where q >= 2^64
    // the scalar index is UINT64_MAX, and the truncation (q itself) takes the same way through
    // the min with the last interval.
    [[gnu::always_inline]] static v4d interval_of(v4d q, std::uint64_t last) {
        return interval_of(q, splat(static_cast<double>(last)));
    }

    // The same with the last index already in every lane.
    [[gnu::always_inline]] static v4d interval_of(v4d q, v4d last_lane) {
        const v4d truncated = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const v4d index = q > splat(0.0) ? truncated : splat(0.0);
        return index < last_lane ? index : last_lane;
    }

    [[gnu::always_inline]] static v4d interval_as_lane(v4d interval) { return interval; }

    // A NaN passes both comparisons unchanged.
    [[gnu::always_inline]] static v4d clamp(v4d xi) {
        xi = xi < splat(-1.0) ? splat(-1.0) : xi;
        return xi > splat(1.0) ? splat(1.0) : xi;
    }
};

// The offset of each lane's row in the coefficients, as gather indices: exact, below 2^52.
[[gnu::always_inline]] inline v4i row_offsets(v4d interval, double row_stride) {
    const v4d offset = interval * row_stride;
    return reinterpret_cast<v4i>(offset + splat_v4d(two_to_52)) -
           reinterpret_cast<v4i>(splat_v4d(two_to_52));
}

// Coefficient j of each lane's interval, gathered: one vgatherqpd per coefficient.
struct GatheredCoefficients {
    const double* data;
    std::uint64_t column_stride;
    v4i offset;

    [[gnu::always_inline]] v4d operator()(std::uint64_t j) const {
        return _mm256_i64gather_pd(data + column_stride * j, reinterpret_cast<__m256i>(offset),
                                   sizeof(double));
    }
};

[[gnu::always_inline]] inline __m256d halves(const double* low, const double* high) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(low)), _mm_loadu_pd(high), 1);
}

// Coefficient j of each lane's interval, from the lanes' rows of Width doubles (1, 2, 4 or 8, the
// padding included; or the first Width, an even count, of a longer row), each read with plain
// loads and transposed in registers. A gather costs as
// much as its four loads at best, and on processors whose microcode guards gathers (against
// leaking stale data) several times more.
template <int Width>
struct LoadedRows {
    static_assert(Width == 1 || Width % 2 == 0);
    v4d column[Width];

    [[gnu::always_inline]] LoadedRows(const double* data, v4i offset)
        : LoadedRows(data + offset[0], data + offset[1], data + offset[2], data + offset[3]) {}

    [[gnu::always_inline]] LoadedRows(const double* r0, const double* r1, const double* r2,
                                      const double* r3) {
        if constexpr (Width == 1) {
            column[0] = v4d{*r0, *r1, *r2, *r3};
        } else {
            // Pairs of coefficients of rows 0 and 2 in one vector, of rows 1 and 3 in another:
            // interleaving them gives one coefficient of all four rows per vector.
            for (int j = 0; j < Width; j += 2) {
                const __m256d even = halves(r0 + j, r2 + j);
                const __m256d odd = halves(r1 + j, r3 + j);
                column[j] = reinterpret_cast<v4d>(_mm256_unpacklo_pd(even, odd));
                column[j + 1] = reinterpret_cast<v4d>(_mm256_unpackhi_pd(even, odd));
            }
        }
    }

    [[gnu::always_inline]] v4d operator()(std::uint64_t j) const { return column[j]; }
};

// The doubles per row that rows of `degree` are read in: the next of 1, 2, 4 and 8 from degree + 1
// up (the widths an evaluator stores them in), or 0 for wider rows and for kernel::dynamic_degree.
constexpr int loaded_row_width(long long degree) {
    if (degree < 0 || degree > 7) {
        return 0;
    }
    return degree == 0 ? 1 : degree == 1 ? 2 : degree <= 3 ? 4 : 8;
}

template <Quantity Q, int Degree, CoefficientReads Reads>
std::size_t evaluate_lanes(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                           const double* times, double* results, std::size_t count) {
    const std::uint64_t degree = kernel::degree_of<Degree>(prepared);
    const std::uint64_t last = prepared.n_t - 1;
    const auto row_stride = static_cast<double>(c.row_stride);
    const bool in_place = times == results;
    // Rows fetched ahead only where each interval's coefficients lie together and the axis is too
    // long for them all to stay in cache.
    constexpr std::uint64_t cached_coefficients = 1 << 15;
    const bool prefetch_rows = c.column_stride == 1 && c.rows * c.cols > cached_coefficients;
    // Rows whose stride divides a line, from a line boundary, never cross one.
    const bool rows_in_one_line = c.row_stride > 0 && c.row_stride <= 8 && 8 % c.row_stride == 0 &&
                                  reinterpret_cast<std::uintptr_t>(c.data) % 64 == 0;
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        // The hardware prefetchers do not keep this loop fed from memory (the gathers seem to
        // get in their way): a batch whose times are not in this core's cache ran at about half
        // speed, and a worker evaluating times the calling thread had just copied paid most. The
        // times 2 KiB ahead are fetched, for writing where their results overwrite them.
        if (k + prefetch_distance < count) {
            if (in_place) {
                __builtin_prefetch(times + k + prefetch_distance, 1, 3);
            } else {
                __builtin_prefetch(times + k + prefetch_distance, 0, 3);
                __builtin_prefetch(results + k + prefetch_distance, 1, 3);
            }
        }
        if (prefetch_rows && k + row_prefetch_distance + 4 <= count) {
            v4d ahead;
            std::memcpy(&ahead, times + k + row_prefetch_distance, sizeof ahead);
            const v4i later =
                row_offsets(VectorLanes::interval_of(ahead / prepared.h, last), row_stride);
            // The row's first and last coefficient: a row that crosses a line boundary needs both.
            for (int lane = 0; lane < 4; ++lane) {
                __builtin_prefetch(c.data + later[lane], 0, 3);
                if (!rows_in_one_line) {
                    __builtin_prefetch(c.data + later[lane] + (c.cols - 1), 0, 3);
                }
            }
        }
        v4d t;
        std::memcpy(&t, times + k, sizeof t);
        const steps::Located<VectorLanes> at = steps::locate<VectorLanes>(t, prepared.h, last);
        const v4i offset = row_offsets(at.interval, row_stride);
        auto sum = [&](const auto& coefficient) {
            return Q == Quantity::value
                       ? steps::expansion_value<VectorLanes>(degree, at.xi, coefficient)
                       : steps::expansion_derivative<VectorLanes>(degree, at.xi, prepared.h,
                                                                  coefficient);
        };
        v4d result;
        if constexpr (Reads == CoefficientReads::row_loads) {
            result = sum(LoadedRows<loaded_row_width(Degree)>(c.data, offset));
        } else {
            result = sum(GatheredCoefficients{c.data, c.column_stride, offset});
        }
        std::memcpy(results + k, &result, sizeof result);
    }
    return k;
}

// What the uneven loops read of a partition's location table, loaded once: the loops' stores
// could otherwise alias it, and it would be read again for every group.
struct CellReads {
    v4d start;
    v4d scale;
    v4d last_cell;
    const double* entries;
    const PartitionTable* table;

    explicit CellReads(const PartitionTable& t)
        : start(splat_v4d(t.ends[0])), scale(splat_v4d(t.cell_scale)),
          last_cell(splat_v4d(static_cast<double>(t.cell_count - 1))),
          entries(reinterpret_cast<const double*>(t.cells.data())), table(&t) {}
};

constexpr double cell_doubles = sizeof(LocationCell) / sizeof(double);

// The lanes' cells, as location::cell_of takes them: the saturating floor of (t - t_0)*scale.
[[gnu::always_inline]] inline v4d cells_of(const CellReads& r, v4d t) {
    return VectorLanes::interval_of((t - r.start) * r.scale, r.last_cell);
}

// The interval of each lane and its two ends, copies of ends[i] and ends[i + 1]; and the lanes
// (a movemask) whose location is not settled by their cell's entry.
struct UnevenLocated {
    v4d interval;
    v4d left;
    v4d right;
    int unsettled = 0;
};

// The location of four times in an uneven partition, from their cells' entries (LocationCell),
// each read whole and transposed: the interval one on where t reaches the entry's second end. A
// lane whose time reaches the entry's third end is unsettled, and located by
// locate_lanes_exactly: a time in a cell of many short intervals, or one at or beyond the end of
// the span, where the entry repeats the last end (so the interval one on is never past the last).
[[gnu::always_inline]] inline UnevenLocated locate_in_cells(const CellReads& r, v4d t) {
    const LoadedRows<4> entry(r.entries, row_offsets(cells_of(r, t), cell_doubles));
    const v4i step = t >= entry(2);
    return {entry(0) + (step ? splat_v4d(1.0) : splat_v4d(0.0)), step ? entry(2) : entry(1),
            step ? entry(3) : entry(2),
            _mm256_movemask_pd(reinterpret_cast<__m256d>(t >= entry(3)))};
}

// The lanes in at.unsettled located by the scalar steps of location_steps.hpp, with the same
// result as location::locate. Out of line, so that the loops keep their vectors in registers.
[[gnu::noinline]] UnevenLocated locate_lanes_exactly(const PartitionTable& table, v4d t,
                                                     UnevenLocated at) {
    for (int lane = 0; lane < 4; ++lane) {
        if ((at.unsettled >> lane & 1) != 0) {
            const std::uint64_t i = location::interval_of(table, t[lane]);
            at.interval[lane] = static_cast<double>(i);
            at.left[lane] = table.ends[i];
            at.right[lane] = table.ends[i + 1];
        }
    }
    at.unsettled = 0;
    return at;
}

// The location of four times, some of them unsettled: the settled ones from their cells again
// (cheaper than passing them here), the others by the scalar steps.
[[gnu::noinline]] UnevenLocated locate_exactly(const CellReads& r, v4d t) {
    return locate_lanes_exactly(*r.table, t, locate_in_cells(r, t));
}

// Whether times k .. k + 4*groups - 1 do not decrease (and hold no NaN), four pairs at a time,
// stopping at the first pair that decreases (at random times, among the first four); the last
// pair of the batch is compared alone, its second time being beyond it.
[[gnu::always_inline]] inline bool increasing(const double* times, std::size_t count, std::size_t k,
                                              std::size_t groups) {
    const std::size_t end = k + 4 * groups;
    const std::size_t paired = end < count ? groups : groups - 1;
    for (std::size_t g = 0; g < paired; ++g) {
        v4d t;
        v4d next;
        std::memcpy(&t, times + k + 4 * g, sizeof t);
        std::memcpy(&next, times + k + 4 * g + 1, sizeof next);
        if (_mm256_movemask_pd(reinterpret_cast<__m256d>(t <= next)) != 15) {
            return false;
        }
    }
    for (std::size_t j = k + 4 * paired; j + 1 < end; ++j) {
        if (!(times[j] <= times[j + 1])) {
            return false;
        }
    }
    return true;
}

// Sorted times: four times inside the interval of the last time before them take its ends
// without reading the table (the same ends the table gives them). Tried only in a block whose
// times do not decrease, since the try waits for the location before it: at random times it
// would keep the processor from locating several groups at once.
struct SortedHint {
    double left = 0.0;
    double right = 0.0; // an empty interval until the first time is located
    double interval = 0.0;

    [[gnu::always_inline]] UnevenLocated locate(const CellReads& r, v4d t) {
        const v4d l = splat_v4d(left);
        const v4d h = splat_v4d(right);
        const v4i inside = (t >= l) & (t < h);
        if (_mm256_movemask_pd(reinterpret_cast<__m256d>(inside)) == 15) {
            return {splat_v4d(interval), l, h};
        }
        UnevenLocated at = locate_in_cells(r, t);
        if (at.unsettled != 0) [[unlikely]] {
            at = locate_lanes_exactly(*r.table, t, at);
        }
        interval = at.interval[3];
        left = at.left[3];
        right = at.right[3];
        return at;
    }
};

// The value or derivative at four located times, their rows read as `Reads` says.
template <Quantity Q, int Degree, CoefficientReads Reads>
[[gnu::always_inline]] inline v4d evaluate_located(std::uint64_t degree, const CoefficientMatrix& c,
                                                   v4i offset, v4d xi, v4d h) {
    auto sum = [&](const auto& coefficient) {
        return Q == Quantity::value
                   ? steps::expansion_value<VectorLanes>(degree, xi, coefficient)
                   : steps::expansion_derivative<VectorLanes>(degree, xi, h, coefficient);
    };
    if constexpr (Reads == CoefficientReads::row_loads) {
        return sum(LoadedRows<loaded_row_width(Degree)>(c.data, offset));
    } else {
        return sum(GatheredCoefficients{c.data, c.column_stride, offset});
    }
}

// Times are located a block at a time and evaluated a block later: two short chains of dependent
// steps (the cell's entry, then the coefficient row) instead of one long one, so that the
// processor overlaps more of them; and on long axes (FetchRows) each block's rows are fetched
// while the block before it is evaluated, its cells' entries while the block before that is.
// Blocks are shorter there, so that what is fetched is not evicted before it is read.
template <bool FetchRows>
struct LocatedBlock {
    static constexpr std::size_t times = FetchRows ? 64 : 256;
    v4i offsets[times / 4];
    v4d xi[times / 4];
    v4d h[times / 4];
};

template <Quantity Q, int Degree, CoefficientReads Reads, bool FetchRows>
std::size_t evaluate_uneven_blocks(const kernel::PreparedSpace& prepared,
                                   const CoefficientMatrix& coefficients, const double* times,
                                   double* results, std::size_t count) {
    using Block = LocatedBlock<FetchRows>;
    constexpr std::size_t uneven_block = Block::times;
    const CoefficientMatrix c = coefficients; // not read again after each store of results
    const CellReads r(*prepared.uneven);
    const std::uint64_t degree = kernel::degree_of<Degree>(prepared);
    const auto row_stride = static_cast<double>(c.row_stride);
    const bool rows_in_one_line = c.row_stride > 0 && c.row_stride <= 8 && 8 % c.row_stride == 0 &&
                                  reinterpret_cast<std::uintptr_t>(c.data) % 64 == 0;
    const std::size_t whole = count / 4 * 4;
    const auto groups_at = [&](std::size_t k) { return std::min(uneven_block, whole - k) / 4; };
    SortedHint hint;
    const auto keep = [&](Block & block, std::size_t g, v4d t, const UnevenLocated& at)
        __attribute__((always_inline)) {
        block.offsets[g] = row_offsets(at.interval, row_stride);
        block.xi[g] = steps::local_coordinate<VectorLanes>(t, at.left, at.right);
        if constexpr (Q == Quantity::derivative) {
            block.h[g] = at.right - at.left;
        }
        if constexpr (!FetchRows) {
            return;
        }
        for (int lane = 0; lane < 4; ++lane) {
            __builtin_prefetch(c.data + block.offsets[g][lane], 0, 3);
            if (!rows_in_one_line) {
                __builtin_prefetch(c.data + block.offsets[g][lane] + (c.cols - 1), 0, 3);
            }
        }
    };
    // Out of line: the unsettled lanes are rare.
    const auto keep_exactly = [&](Block & block, std::size_t g, v4d t) __attribute__((noinline)) {
        keep(block, g, t, locate_exactly(r, t));
    };
    const auto locate_block = [&](std::size_t k, Block & block) __attribute__((always_inline)) {
        const std::size_t groups = groups_at(k);
        if (increasing(times, count, k, groups)) {
            for (std::size_t g = 0; g < groups; ++g) {
                v4d t;
                std::memcpy(&t, times + k + 4 * g, sizeof t);
                keep(block, g, t, hint.locate(r, t));
            }
            return;
        }
#pragma GCC unroll 2
        for (std::size_t g = 0; g < groups; ++g) {
            v4d t;
            std::memcpy(&t, times + k + 4 * g, sizeof t);
            const UnevenLocated at = locate_in_cells(r, t);
            keep(block, g, t, at);
            if (at.unsettled != 0) [[unlikely]] {
                keep_exactly(block, g, t);
            }
        }
    };
    const auto fetch_ahead = [&](std::size_t k) {
        for (std::size_t line = 0; line < uneven_block && k + line < count; line += 8) {
            __builtin_prefetch(times + k + line, 0, 3);
            if (times != results) {
                __builtin_prefetch(results + k + line, 1, 3);
            }
        }
        if constexpr (!FetchRows) {
            return;
        }
        const std::size_t groups = k < whole ? groups_at(k) : 0;
        for (std::size_t g = 0; g < groups; ++g) {
            v4d t;
            std::memcpy(&t, times + k + 4 * g, sizeof t);
            const v4i cell = row_offsets(cells_of(r, t), cell_doubles);
            for (int lane = 0; lane < 4; ++lane) {
                __builtin_prefetch(r.entries + cell[lane], 0, 3);
            }
        }
    };
    Block blocks[2];
    if (whole > 0) {
        locate_block(0, blocks[0]);
    }
    for (std::size_t k = 0, b = 0; k < whole; k += uneven_block, b ^= 1) {
        // Results overwrite times only in the block being evaluated, read a block earlier.
        if (k + uneven_block < whole) {
            locate_block(k + uneven_block, blocks[b ^ 1]);
        }
        fetch_ahead(k + 3 * uneven_block);
        const Block& block = blocks[b];
        const std::size_t groups = groups_at(k);
#pragma GCC unroll 2
        for (std::size_t g = 0; g < groups; ++g) {
            const v4d h = Q == Quantity::derivative ? block.h[g] : v4d{};
            const v4d result =
                evaluate_located<Q, Degree, Reads>(degree, c, block.offsets[g], block.xi[g], h);
            std::memcpy(results + k + 4 * g, &result, sizeof result);
        }
    }
    return whole;
}

// Long uneven partitions whose rows hold their intervals' ends (CoefficientMatrix::ends_column):
// each time's interval is guessed from the time alone (interval_guesses.hpp), its row is fetched
// ahead as the uniform loop fetches its rows, and the guess is confirmed from the row's own ends:
// where left <= t < right, the interval holds t by the rule of location_steps.hpp. A lane whose
// guess fails (a NaN, a time outside the span, one next to an end or in a crowded cell) is
// located by location::interval_of, and its row read again. The local coordinate and the length
// come from the row's ends, copies of ends[i] and ends[i + 1], by the same steps as
// location::in_interval, so the results are those of the scalar loop bit for bit. Three stages,
// Distance groups of four apart: a group's guesses from its segments' curves, or else its
// positions and its cells' entries fetched; the guesses from the entries, and the guessed rows
// fetched; the evaluation. On a graded mesh of 1e6 intervals, against the uniform loop's time:
// the curves took it from about 1.4 to 1.25 (the cells' entries, 8 MB, missed the caches), and
// fetching 32 groups ahead instead of 16 to about 1.1. Rows that stay in the second-level cache
// are fetched 16 groups ahead, which was faster there.
constexpr std::size_t far_guess_distance = 32;
constexpr std::size_t near_guess_distance = 16;
constexpr std::uint64_t cached_row_bytes = std::uint64_t{2} << 20;

// The column of a row's left end, as row_layout stores it for degrees up to 5.
constexpr int guessed_ends_column(int degree) {
    return (degree + 2) / 2 * 2;
}

typedef std::uint64_t v4u __attribute__((vector_size(32)));

// What the guessed loop reads of the interval guesses, loaded once: the loop's stores could
// otherwise alias them, and they would be read again for every group.
struct GuessReads {
    v4d start;
    v4d segment_scale;
    v4d last_segment;
    v4d last_position;
    v4d last_interval;
    v4d curve_scale;
    v4d last_curve;
    const double* segments;
    const std::uint64_t* cells;
    const double* curves;

    explicit GuessReads(const IntervalGuesses& g)
        : start(splat_v4d(g.start)), segment_scale(splat_v4d(g.segment_scale)),
          last_segment(splat_v4d(g.last_segment)), last_position(splat_v4d(g.last_position)),
          last_interval(splat_v4d(g.last_interval)), curve_scale(splat_v4d(g.curve_scale)),
          last_curve(splat_v4d(g.last_curve)), segments(g.segments.data()), cells(g.cells.data()),
          curves(g.curves.data()) {}
};

// The values of the curves of four times' segments at their places (guesses::curve_value after
// guesses::place_in_segment, lane by lane): NaN in a lane whose segment has none.
[[gnu::always_inline]] inline v4d curve_values(const GuessReads& g, v4d t) {
    constexpr int n = guesses::curve_terms;
    const v4d scaled = (t - g.start) * g.curve_scale;
    // max(NaN, 0) is 0, as place_in_segment takes it; x stays NaN.
    v4d segment = _mm256_round_pd(scaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    segment = _mm256_min_pd(_mm256_max_pd(segment, splat_v4d(0.0)), g.last_curve);
    const v4d x = scaled - segment;
    // The offsets (below 2^31) pass to the loads' addresses through memory, as the rings' rows
    // do (see evaluate_guessed_lanes).
    alignas(16) std::uint32_t offsets[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(offsets),
                    _mm256_cvttpd_epi32(segment * splat_v4d(static_cast<double>(n))));
    const volatile std::uint32_t* const read = offsets;
    const LoadedRows<n> c(g.curves + read[0], g.curves + read[1], g.curves + read[2],
                          g.curves + read[3]);
    v4d value = c(n - 1);
    for (int j = n - 2; j >= 0; --j) {
        value = c(j) + x * value;
    }
    return value;
}

// The positions of four times (guesses::position_of, lane by lane), as 64-bit integers.
[[gnu::always_inline]] inline v4u guess_positions(const GuessReads& g, v4d t) {
    const v4d from_start = t - g.start;
    // max(NaN, 0) is 0, as position_of takes it.
    v4d segment =
        _mm256_round_pd(from_start * g.segment_scale, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    segment = _mm256_min_pd(_mm256_max_pd(segment, splat_v4d(0.0)), g.last_segment);
    const v4i pair = row_offsets(segment, 2.0);
    const __m256d even = halves(g.segments + pair[0], g.segments + pair[2]);
    const __m256d odd = halves(g.segments + pair[1], g.segments + pair[3]);
    const auto scale = reinterpret_cast<v4d>(_mm256_unpacklo_pd(even, odd));
    const auto offset = reinterpret_cast<v4d>(_mm256_unpackhi_pd(even, odd));
    v4d position =
        _mm256_round_pd(from_start * scale + offset, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    position = _mm256_min_pd(_mm256_max_pd(position, splat_v4d(0.0)), g.last_position);
    return reinterpret_cast<v4u>(row_offsets(position, 1.0));
}

// The cells of four positions (unsigned: AVX2 shifts 64-bit lanes logically only).
[[gnu::always_inline]] inline v4u guess_cells(v4u position) {
    return position >> guesses::position_bits;
}

// The offsets of the guessed intervals' rows (guesses::guess_at, times 2^shift), with the cells
// of the positions as scalars.
[[gnu::always_inline]] inline v4i guessed_rows(const GuessReads& g, v4u position,
                                               const std::uint64_t* cell, int shift) {
    const v4u entry = {g.cells[cell[0]], g.cells[cell[1]], g.cells[cell[2]], g.cells[cell[3]]};
    const v4u mark = {guesses::no_end, guesses::no_end, guesses::no_end, guesses::no_end};
    // All below 2^32, so that the signed comparisons (-1 where true) compare them right.
    const auto within = reinterpret_cast<v4i>(position & mark);
    const auto first = reinterpret_cast<v4i>(entry & 0xffffffff);
    const auto first_mark = reinterpret_cast<v4i>((entry >> 32) & mark);
    const auto second_mark = reinterpret_cast<v4i>(entry >> 48);
    return (first - (within > first_mark) - (within > second_mark)) << shift;
}

template <Quantity Q, int Degree, std::size_t Distance>
std::size_t evaluate_guessed_lanes(const kernel::PreparedSpace& prepared,
                                   const CoefficientMatrix& c, const double* times, double* results,
                                   std::size_t count) {
    static_assert(Degree >= 0 && Degree <= 5);
    static_assert((Distance & (Distance - 1)) == 0);
    constexpr int ends_column = guessed_ends_column(Degree);
    constexpr int loaded = ends_column + 2;
    constexpr int shift = loaded <= 4 ? 2 : 3;
    const PartitionTable& table = *prepared.uneven;
    const GuessReads g(table.guesses);
    const double* data = c.data;
    const std::uint64_t degree = kernel::degree_of<Degree>(prepared);
    const bool in_place = times == results;
    const std::size_t groups = count / 4;
    constexpr std::size_t d = Distance;
    constexpr std::size_t times_ahead = 4 * 2 * d + prefetch_distance;
    // The rings between the stages: the positions, and the cells and rows as scalars, read back
    // from memory where addresses are needed. Moving lanes from a vector to scalar registers
    // takes the execution units of the loop's shuffles, which the loop waits on; loads have room.
    // A group whose four segments have cubics skips the cells: its first stage leaves the rows'
    // offsets where the positions go, and marks the group `curved`. (Fetching its rows there,
    // a stage early, made the loop slower by a sixth.)
    v4u positions[d];
    bool curved[d];
    alignas(32) std::uint64_t cells_at[d][4];
    alignas(32) std::int64_t rows_at[d][4];
    const auto times_at = [&](std::size_t group) {
        v4d t;
        std::memcpy(&t, times + 4 * group, sizeof t);
        return t;
    };
    const auto locate_rows = [&](std::size_t group, v4i offset) {
        std::int64_t* const slot = rows_at[group & (d - 1)];
        std::memcpy(slot, &offset, sizeof offset);
        const volatile std::int64_t* const ring = slot;
        for (int lane = 0; lane < 4; ++lane) {
            __builtin_prefetch(data + ring[lane], 0, 3);
        }
    };
    const bool has_curves = g.curves != nullptr;
    // The first stage: the rows of a curved group, the cells' entries of another.
    const auto guess_first = [&](std::size_t group) {
        const std::size_t slot = group & (d - 1);
        const v4d t = times_at(group);
        if (has_curves) {
            const v4d curve = curve_values(g, t);
            if (_mm256_movemask_pd(reinterpret_cast<__m256d>(curve == curve)) == 15) [[likely]] {
                curved[slot] = true;
                // The floor saturated to the intervals (the curve is not NaN here).
                const v4d floor = _mm256_min_pd(
                    _mm256_max_pd(_mm256_round_pd(curve, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC),
                                  splat_v4d(0.0)),
                    g.last_interval);
                positions[slot] = reinterpret_cast<v4u>(row_offsets(floor, 1 << shift));
                return;
            }
        }
        curved[slot] = false;
        positions[slot] = guess_positions(g, t);
        const v4u cell = guess_cells(positions[slot]);
        std::memcpy(cells_at[slot], &cell, sizeof cell);
        const volatile std::uint64_t* const ring = cells_at[slot];
        for (int lane = 0; lane < 4; ++lane) {
            __builtin_prefetch(g.cells + ring[lane], 0, 3);
        }
    };
    // The second stage: the rows fetched.
    const auto guess_second = [&](std::size_t group) {
        const std::size_t slot = group & (d - 1);
        locate_rows(group, curved[slot] ? reinterpret_cast<v4i>(positions[slot])
                                        : guessed_rows(g, positions[slot], cells_at[slot], shift));
    };
    for (std::size_t k = 0; k < std::min(d, groups); ++k) {
        guess_first(k);
        guess_second(k);
    }
    for (std::size_t k = d; k < std::min(2 * d, groups); ++k) {
        guess_first(k);
    }
    // Group k evaluated, with the stages run for the groups d and 2d ahead: unchecked in the
    // steady loop (`Steady`, where both exist), as far as they exist in the last 2d groups. The
    // steady loop fetches the times' lines ahead at every other group, once per line.
    const auto step = [&]<bool Steady, bool FetchTimes>(std::size_t k) {
        // The times a line ahead of the first stage's reads (2d groups ahead), for writing where
        // results overwrite them; the results as in evaluate_lanes. (Each prefetch names its
        // access as a constant: not every build folds a choice between them.)
        if (FetchTimes && 4 * k + times_ahead < count) {
            if (in_place) {
                __builtin_prefetch(times + 4 * k + times_ahead, 1, 3);
            } else {
                __builtin_prefetch(times + 4 * k + times_ahead, 0, 3);
            }
        }
        if (FetchTimes && !in_place && 4 * k + prefetch_distance < count) {
            __builtin_prefetch(results + 4 * k + prefetch_distance, 1, 3);
        }
        // Volatile, or the compiler reads the four as one vector and moves its lanes out again.
        const volatile std::int64_t* const ring = rows_at[k & (d - 1)];
        const std::int64_t o0 = ring[0];
        const std::int64_t o1 = ring[1];
        const std::int64_t o2 = ring[2];
        const std::int64_t o3 = ring[3];
        if (Steady || k + d < groups) {
            guess_second(k + d);
            if (Steady || k + 2 * d < groups) {
                guess_first(k + 2 * d);
            }
        }
        const v4d t = times_at(k);
        LoadedRows<loaded> row(data, v4i{o0, o1, o2, o3});
        const v4i confirmed = (row(ends_column) <= t) & (t < row(ends_column + 1));
        if (_mm256_movemask_pd(reinterpret_cast<__m256d>(confirmed)) != 15) [[unlikely]] {
            v4i offset{o0, o1, o2, o3};
            for (int lane = 0; lane < 4; ++lane) {
                if (confirmed[lane] == 0) {
                    offset[lane] = static_cast<std::int64_t>(location::interval_of(table, t[lane]))
                                   << shift;
                }
            }
            row = LoadedRows<loaded>(data, offset);
        }
        const v4d left = row(ends_column);
        const v4d right = row(ends_column + 1);
        const v4d xi = steps::local_coordinate<VectorLanes>(t, left, right);
        const v4d result =
            Q == Quantity::value
                ? steps::expansion_value<VectorLanes>(degree, xi, row)
                : steps::expansion_derivative<VectorLanes>(degree, xi, right - left, row);
        std::memcpy(results + 4 * k, &result, sizeof result);
    };
    std::size_t k = 0;
    for (; k + 1 + 2 * d < groups; k += 2) {
        step.template operator()<true, true>(k);
        step.template operator()<true, false>(k + 1);
    }
    for (; k < groups; ++k) {
        step.template operator()<false, true>(k);
    }
    return 4 * groups;
}

// The guessed loop at the distance for these rows.
template <Quantity Q, int Degree>
std::size_t evaluate_guessed(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                             const double* times, double* results, std::size_t count) {
    if (c.rows * c.row_stride * sizeof(double) > cached_row_bytes) {
        return evaluate_guessed_lanes<Q, Degree, far_guess_distance>(prepared, c, times, results,
                                                                     count);
    }
    return evaluate_guessed_lanes<Q, Degree, near_guess_distance>(prepared, c, times, results,
                                                                  count);
}

// The uneven block pipeline for these coefficients: fetching ahead on long axes.
template <Quantity Q, int Degree, CoefficientReads Reads>
std::size_t evaluate_uneven_lanes(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                                  const double* times, double* results, std::size_t count) {
    // As in evaluate_lanes; the cells' entries are fetched ahead where the rows are.
    constexpr std::uint64_t cached_coefficients = 1 << 15;
    if (c.column_stride == 1 && c.rows * c.cols > cached_coefficients) {
        return evaluate_uneven_blocks<Q, Degree, Reads, true>(prepared, c, times, results, count);
    }
    return evaluate_uneven_blocks<Q, Degree, Reads, false>(prepared, c, times, results, count);
}

// Whether the guessed loop runs: a partition with guesses, rows as row_layout stores them with
// the ends (interval-major, the width and ends' column of this degree).
template <int Degree>
bool guesses_apply(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c) {
    if constexpr (Degree < 0 || Degree > 5) {
        return false;
    } else {
        constexpr int ends_column = guessed_ends_column(Degree);
        constexpr std::uint64_t width = ends_column + 2 <= 4 ? 4 : 8;
        return prepared.uneven != nullptr && !prepared.uneven->guesses.empty() &&
               c.ends_column == ends_column && c.column_stride == 1 && c.row_stride == width &&
               c.rows == prepared.n_t;
    }
}

} // namespace

} // namespace velk::simd

#pragma GCC pop_options

// The entry points run on any x86-64 processor: the check itself, and the dispatch that calls the
// AVX2 loop only after it.
namespace velk::simd {

bool avx2_available() {
    return __builtin_cpu_supports("avx2");
}

bool row_loads_apply(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c) {
    return kernel::with_degree(prepared.degree, [&]<int Degree>() {
        constexpr int width = loaded_row_width(Degree);
        return width != 0 && c.column_stride == 1 && c.row_stride == width;
    });
}

namespace {

// Which reads are the faster ones for a quantity and a degree up to 7, measured once per process.
enum : unsigned char { unmeasured, rows_chosen, gathers_chosen };
std::atomic<unsigned char> chosen_reads[2][8];

// Times the loop with each kind of reads on a small space in the first-level cache, stored as an
// evaluator stores it, in interleaved rounds, and keeps the best time of each (what a preempted
// round adds does not count): some microseconds, once. Gathers are chosen only when clearly faster.
// On a processor where a gather costs about as much as four loads, they took 5-20% less time at
// degrees 0 to 2 (rows of 1 and 2 doubles gain least from loading whole) and as long from 3 on;
// where the microcode guards gathers, row loads win at every degree.
CoefficientReads measure_reads(std::uint64_t degree, Quantity quantity) {
    constexpr std::uint64_t n_t = 64;
    constexpr std::size_t count = 512;
    constexpr int rounds = 5;
    const auto width = static_cast<std::uint64_t>(loaded_row_width(static_cast<long long>(degree)));
    alignas(64) double coefficients[n_t * 8];
    for (std::size_t k = 0; k < n_t * width; ++k) {
        coefficients[k] = 1.0 / static_cast<double>(k + 1);
    }
    double times[count];
    double results[count];
    for (std::size_t k = 0; k < count; ++k) {
        // Every interval, in an order that jumps about.
        times[k] = (static_cast<double>(k * 37 % count) + 0.5) / static_cast<double>(count);
    }
    const kernel::PreparedSpace prepared = kernel::prepare(PiecewiseLegendre{degree, n_t, 1.0});
    const CoefficientMatrix c = interval_major(coefficients, n_t, degree + 1, width);
    double best[2] = {std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity()};
    for (int round = 0; round < rounds; ++round) {
        for (const CoefficientReads reads :
             {CoefficientReads::row_loads, CoefficientReads::gathers}) {
            const auto start = std::chrono::steady_clock::now();
            evaluate_range_avx2(prepared, c, quantity, times, results, count, reads);
            const auto stop = std::chrono::steady_clock::now();
            double& kept = best[reads == CoefficientReads::gathers];
            kept = std::min(kept, std::chrono::duration<double>(stop - start).count());
        }
    }
    return best[1] < 0.95 * best[0] ? CoefficientReads::gathers : CoefficientReads::row_loads;
}

} // namespace

CoefficientReads preferred_reads(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                                 Quantity quantity) {
    if (!row_loads_apply(prepared, c)) {
        return CoefficientReads::gathers;
    }
    // Two threads that meet an unmeasured pair at once both measure it; either choice is right,
    // and the results are the same with both.
    std::atomic<unsigned char>& chosen =
        chosen_reads[quantity == Quantity::derivative][prepared.degree];
    unsigned char now = chosen.load(std::memory_order_relaxed);
    if (now == unmeasured) {
        now = measure_reads(prepared.degree, quantity) == CoefficientReads::gathers ? gathers_chosen
                                                                                    : rows_chosen;
        chosen.store(now, std::memory_order_relaxed);
    }
    return now == gathers_chosen ? CoefficientReads::gathers : CoefficientReads::row_loads;
}

std::size_t evaluate_range_avx2(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                                Quantity quantity, const double* times, double* results,
                                std::size_t count, CoefficientReads reads) {
    // Interval offsets travel as doubles, exact below 2^52.
    const auto largest = static_cast<std::uint64_t>(two_to_52);
    if (prepared.n_t == 0 || prepared.n_t > largest || c.row_stride > largest / prepared.n_t) {
        return 0;
    }
    if (reads == CoefficientReads::row_loads && !row_loads_apply(prepared, c)) {
        reads = CoefficientReads::gathers;
    }
    return kernel::with_degree(prepared.degree, [&]<int Degree>() {
        if constexpr (Degree >= 0 && Degree <= 5) {
            if (guesses_apply<Degree>(prepared, c)) {
                return quantity == Quantity::value
                           ? evaluate_guessed<Quantity::value, Degree>(prepared, c, times, results,
                                                                       count)
                           : evaluate_guessed<Quantity::derivative, Degree>(prepared, c, times,
                                                                            results, count);
            }
        }
        auto run = [&]<CoefficientReads Reads>() {
            if (prepared.uneven != nullptr) {
                return quantity == Quantity::value
                           ? evaluate_uneven_lanes<Quantity::value, Degree, Reads>(
                                 prepared, c, times, results, count)
                           : evaluate_uneven_lanes<Quantity::derivative, Degree, Reads>(
                                 prepared, c, times, results, count);
            }
            return quantity == Quantity::value
                       ? evaluate_lanes<Quantity::value, Degree, Reads>(prepared, c, times, results,
                                                                        count)
                       : evaluate_lanes<Quantity::derivative, Degree, Reads>(prepared, c, times,
                                                                             results, count);
        };
        if constexpr (loaded_row_width(Degree) != 0) {
            if (reads == CoefficientReads::row_loads) {
                return run.template operator()<CoefficientReads::row_loads>();
            }
        }
        return run.template operator()<CoefficientReads::gathers>();
    });
}

std::size_t evaluate_range_avx2(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                                Quantity quantity, const double* times, double* results,
                                std::size_t count) {
    return evaluate_range_avx2(prepared, c, quantity, times, results, count,
                               preferred_reads(prepared, c, quantity));
}

} // namespace velk::simd
