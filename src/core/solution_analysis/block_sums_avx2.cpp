// Only "avx2" is enabled, not "fma", and the build turns contraction off: every lane is rounded as
// the scalar CompensatedSum::add rounds it (see batch_loop_avx2.cpp). The header's inline
// functions are compiled outside the AVX2 region and not called here.
#include "block_sums_avx2.hpp"

#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace velk::analysis {

namespace {
typedef double v4d __attribute__((vector_size(32)));

v4d load(const double* from) {
    v4d v;
    std::memcpy(&v, from, sizeof v);
    return v;
}
} // namespace

void add_four_lanes_avx2(const double* c0, const double* lengths, double h, std::uint64_t grouped,
                         CompensatedSum (&lanes)[4]) {
    v4d sum;
    v4d carry;
    for (int l = 0; l < 4; ++l) {
        sum[l] = lanes[l].sum;
        carry[l] = lanes[l].carry;
    }
    const v4d uniform = v4d{h, h, h, h};
    for (std::uint64_t k = 0; k < grouped; k += 4) {
        const v4d x = (lengths != nullptr ? load(lengths + k) : uniform) * load(c0 + k);
        const v4d t = sum + x;
        const v4d x_part = t - sum;
        carry += (sum - (t - x_part)) + (x - x_part);
        sum = t;
    }
    for (int l = 0; l < 4; ++l) {
        lanes[l].sum = sum[l];
        lanes[l].carry = carry[l];
    }
}

} // namespace velk::analysis

#pragma GCC pop_options
