// The batch loop on four times per step, in AVX2 vectors of four doubles (GCC vector extensions).
//
// Why the results are those of the scalar loop bit for bit: each lane goes through the steps of
// legendre_kernel_steps.hpp and legendre_polynomials.hpp with the same operands in the same order,
// and a vector addition, subtraction, multiplication or division rounds every lane exactly as the
// scalar instruction rounds the same operands (both follow IEEE 754 in the same MXCSR mode).
// Nothing is fused (only "avx2" is enabled, not "fma", and the build turns contraction off),
// reassociated, or replaced by a reciprocal other than the exact ones the compiler also uses in
// the scalar code. What differs in form is exact: the interval index and the offset of its row
// travel as doubles, which hold them exactly below 2^52; the saturation, the min with the last
// interval and the clamp are lane selections by the same comparisons; and coefficients are gathered
// per lane.
#include "batch_evaluation_simd.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace velk::simd {

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef std::int64_t v4i __attribute__((vector_size(32)));

// Interval indices stay below this, so that double(index) is exact and index + 2^52 carries the
// index in its low mantissa bits.
constexpr double two_to_52 = 4503599627370496.0;

// How many times ahead of the one being evaluated the batch loop asks for the cache line.
constexpr std::size_t prefetch_distance = 256;

// How many times ahead the batch loop asks for the coefficient rows that they will read. On long
// time axes the rows of random times miss every cache, and one miss at a time leaves the loop
// waiting on memory; asked for early, many are fetched at once.
constexpr std::size_t row_prefetch_distance = 64;

struct Lanes {
    v4i offset; // of the located interval's row: interval * row_stride
    v4d xi;
};

[[gnu::target("avx2"), gnu::always_inline]] inline v4d splat(double x) {
    return v4d{x, x, x, x};
}

// kernel::locate on each lane.
[[gnu::target("avx2"), gnu::always_inline]] inline Lanes locate(v4d t, v4d h, v4d last,
                                                                v4d row_stride) {
    const v4d q = t / h;
    // The saturating floor: truncation where q > 0, 0 elsewhere (NaN included). Where q >= 2^64
    // the scalar index is UINT64_MAX, and the truncation (q itself) takes the same way through
    // the min with the last interval.
    const v4d truncated = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const v4d index = q > splat(0.0) ? truncated : splat(0.0);
    const v4d interval = index < last ? index : last;
    const v4d left = interval * h;
    const v4d right = h + left;
    v4d xi = (splat(2.0) * (t - (left + right) / splat(2.0))) / (right - left);
    // Clamped; a NaN passes both comparisons unchanged.
    xi = xi < splat(-1.0) ? splat(-1.0) : xi;
    xi = xi > splat(1.0) ? splat(1.0) : xi;
    // Exact: the offset stays below 2^52.
    const v4d offset = interval * row_stride;
    const v4i offset_index =
        reinterpret_cast<v4i>(offset + splat(two_to_52)) - reinterpret_cast<v4i>(splat(two_to_52));
    return {offset_index, xi};
}

// Entry `offset` of `column`, for each lane.
[[gnu::target("avx2"), gnu::always_inline]] inline v4d gather(const double* column, v4i offset) {
    return _mm256_i64gather_pd(column, reinterpret_cast<__m256i>(offset), sizeof(double));
}

// legendre_next on each lane.
[[gnu::target("avx2"), gnu::always_inline]] inline v4d legendre_next(std::uint64_t k, v4d x,
                                                                     v4d p_k, v4d p_km1) {
    const double kd = static_cast<double>(k);
    return ((splat((kd + kd) + 1.0) * x) * p_k - p_km1 * splat(kd)) / splat(kd + 1.0);
}

// legendre_derivative_next on each lane.
[[gnu::target("avx2"), gnu::always_inline]] inline v4d
legendre_derivative_next(std::uint64_t k, v4d p_k, v4d dp_km1) {
    const double kd = static_cast<double>(k);
    return dp_km1 + splat((kd + kd) + 1.0) * p_k;
}

// kernel::expansion_value on each lane.
template <int Degree>
[[gnu::target("avx2"), gnu::always_inline]] inline v4d
expansion_value(const kernel::Prepared& s, const CoefficientMatrix& c, const Lanes& at) {
    const std::uint64_t degree = kernel::degree_of<Degree>(s);
    v4d sum = splat(-0.0) + splat(1.0) * gather(c.data, at.offset);
    v4d p_km1 = splat(1.0);
    v4d p_k = at.xi;
    for (std::uint64_t j = 1; j <= degree; ++j) {
        if (j >= 2) {
            const v4d p_next = legendre_next(j - 1, at.xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        sum = sum + p_k * gather(c.data + c.column_stride * j, at.offset);
    }
    return sum;
}

// kernel::expansion_derivative on each lane.
template <int Degree>
[[gnu::target("avx2"), gnu::always_inline]] inline v4d
expansion_derivative(const kernel::Prepared& s, const CoefficientMatrix& c, const Lanes& at) {
    const std::uint64_t degree = kernel::degree_of<Degree>(s);
    v4d sum = splat(-0.0) + splat(0.0) * gather(c.data, at.offset);
    v4d p_km1 = splat(1.0);
    v4d p_k = at.xi;
    v4d g_km1 = splat(0.0);
    v4d g_k = splat(1.0);
    for (std::uint64_t j = 1; j <= degree; ++j) {
        if (j >= 2) {
            const v4d g_next = legendre_derivative_next(j - 1, p_k, g_km1);
            g_km1 = g_k;
            g_k = g_next;
            const v4d p_next = legendre_next(j - 1, at.xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        sum = sum + g_k * gather(c.data + c.column_stride * j, at.offset);
    }
    return (sum + sum) / splat(s.h);
}

template <Quantity Q, int Degree>
[[gnu::target("avx2")]] std::size_t evaluate_lanes(const kernel::Prepared& s,
                                                   const CoefficientMatrix& c, const double* times,
                                                   double* results, std::size_t count) {
    const v4d h = splat(s.h);
    const v4d last = splat(static_cast<double>(s.n_t - 1));
    const v4d row_stride = splat(static_cast<double>(c.row_stride));
    const bool in_place = times == results;
    // Rows fetched ahead only where each interval's coefficients lie together and the axis is too
    // long for them all to stay in cache.
    constexpr std::uint64_t cached_coefficients = 1 << 15;
    const bool prefetch_rows = c.column_stride == 1 && c.rows * c.cols > cached_coefficients;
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
            const Lanes later = locate(ahead, h, last, row_stride);
            for (int lane = 0; lane < 4; ++lane) {
                __builtin_prefetch(c.data + later.offset[lane], 0, 3);
            }
        }
        v4d t;
        std::memcpy(&t, times + k, sizeof t);
        const Lanes at = locate(t, h, last, row_stride);
        const v4d result = Q == Quantity::value ? expansion_value<Degree>(s, c, at)
                                                : expansion_derivative<Degree>(s, c, at);
        std::memcpy(results + k, &result, sizeof result);
    }
    return k;
}

} // namespace

bool avx2_available() {
    return __builtin_cpu_supports("avx2");
}

std::size_t evaluate_range_avx2(const kernel::Prepared& s, const CoefficientMatrix& c,
                                Quantity quantity, const double* times, double* results,
                                std::size_t count) {
    // Interval offsets travel as doubles, exact below 2^52.
    const auto largest = static_cast<std::uint64_t>(two_to_52);
    if (s.n_t == 0 || s.n_t > largest || c.row_stride > largest / s.n_t) {
        return 0;
    }
    return kernel::with_degree(s.degree, [&]<int Degree>() {
        return quantity == Quantity::value
                   ? evaluate_lanes<Quantity::value, Degree>(s, c, times, results, count)
                   : evaluate_lanes<Quantity::derivative, Degree>(s, c, times, results, count);
    });
}

} // namespace velk::simd
