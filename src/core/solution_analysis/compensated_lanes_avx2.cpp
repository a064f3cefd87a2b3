// Only "avx2" is enabled, not "fma", and the build turns contraction off: every lane is rounded as
// the scalar loop rounds it (see batch_loop_avx2.cpp); coefficients are only loaded and moved
// between lanes, which changes no bit of them. The header's inline functions are compiled outside
// the AVX2 region and not called here.
#include "compensated_lanes_avx2.hpp"

#include <immintrin.h>

#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace velk::analysis {

namespace {

typedef double v4d __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v4d load(const double* from) {
    v4d v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

[[gnu::always_inline]] inline v4d splat(double x) {
    return v4d{x, x, x, x};
}

// The lanes' compensated sums: the additions of CompensatedSum::add in every lane.
struct Sums {
    v4d sum;
    v4d carry;

    [[gnu::always_inline]] void add(v4d x) {
        const v4d t = sum + x;
        const v4d x_part = t - sum;
        carry += (sum - (t - x_part)) + (x - x_part);
        sum = t;
    }
};

Sums from_lanes(const CompensatedSum (&lanes)[4]) {
    Sums s;
    for (int l = 0; l < 4; ++l) {
        s.sum[l] = lanes[l].sum;
        s.carry[l] = lanes[l].carry;
    }
    return s;
}

void to_lanes(const Sums& s, CompensatedSum (&lanes)[4]) {
    for (int l = 0; l < 4; ++l) {
        lanes[l].sum = s.sum[l];
        lanes[l].carry = s.carry[l];
    }
}

// Elements k and k + 1 of four columns, one column per lane: two pairs of loads, interleaved.
[[gnu::always_inline]] inline void two_steps(const double* const* column, std::uint64_t k,
                                             v4d& first, v4d& second) {
    const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(column[0] + k)),
                                              _mm_loadu_pd(column[2] + k), 1);
    const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(column[1] + k)),
                                             _mm_loadu_pd(column[3] + k), 1);
    first = reinterpret_cast<v4d>(_mm256_unpacklo_pd(even, odd));
    second = reinterpret_cast<v4d>(_mm256_unpackhi_pd(even, odd));
}

// The inverse of two_steps: lane l of `first` and `second` to out[l][k] and out[l][k + 1].
[[gnu::always_inline]] inline void store_two_steps(double* const* out, std::uint64_t k, v4d first,
                                                   v4d second) {
    const __m256d low = _mm256_unpacklo_pd(__m256d(first), __m256d(second));  // lanes 0, 2
    const __m256d high = _mm256_unpackhi_pd(__m256d(first), __m256d(second)); // lanes 1, 3
    _mm_storeu_pd(out[0] + k, _mm256_castpd256_pd128(low));
    _mm_storeu_pd(out[2] + k, _mm256_extractf128_pd(low, 1));
    _mm_storeu_pd(out[1] + k, _mm256_castpd256_pd128(high));
    _mm_storeu_pd(out[3] + k, _mm256_extractf128_pd(high, 1));
}

} // namespace

void add_four_lanes_avx2(const double* c0, const double* lengths, double h, std::uint64_t grouped,
                         CompensatedSum (&lanes)[4]) {
    Sums s = from_lanes(lanes);
    const v4d uniform = splat(h);
    for (std::uint64_t k = 0; k < grouped; k += 4) {
        s.add((lengths != nullptr ? load(lengths + k) : uniform) * load(c0 + k));
    }
    to_lanes(s, lanes);
}

bool first_mode_of_four_avx2(const double* const* c0, const double* const* c1,
                             const double* const* lengths, double h, double inverse_0,
                             double inverse_1, std::uint64_t count, CompensatedSum (&values)[4],
                             double* const* out) {
    Sums s = from_lanes(values);
    const v4d zero = splat(0.0);
    const auto step = [&](v4d x, v4d ratio_1, v4d length) {
        const v4d d = (s.sum + s.carry) + 0.5 * length * (x * inverse_0 - ratio_1);
        s.add(length * x);
        return d;
    };
    for (std::uint64_t k = 0; k < count; k += 2) {
        v4d x[2];
        v4d ratio_1[2] = {zero, zero};
        v4d length[2] = {splat(h), splat(h)};
        two_steps(c0, k, x[0], x[1]);
        if (c1[0] != nullptr) {
            two_steps(c1, k, ratio_1[0], ratio_1[1]);
            ratio_1[0] = ratio_1[0] * inverse_1;
            ratio_1[1] = ratio_1[1] * inverse_1;
        }
        if (lengths[0] != nullptr) {
            two_steps(lengths, k, length[0], length[1]);
        }
        const v4d first = step(x[0], ratio_1[0], length[0]);
        const v4d second = step(x[1], ratio_1[1], length[1]);
        store_two_steps(out, k, first, second);
    }
    to_lanes(s, values);
    const v4d finite = s.sum - s.sum; // 0 exactly where the sum is finite, NaN elsewhere
    return finite[0] == 0.0 && finite[1] == 0.0 && finite[2] == 0.0 && finite[3] == 0.0;
}

} // namespace velk::analysis

#pragma GCC pop_options
