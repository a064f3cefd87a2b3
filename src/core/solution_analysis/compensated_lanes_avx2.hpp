// The compensated running sums of one component's analysis (solution_integrals.cpp) in AVX2
// vectors of four lanes, for processors that have them; internal to solution_integrals.cpp.
#pragma once

#include "compensated_sum.hpp"

#include <cstdint>

namespace velk::analysis {

#if VELK_AVX2_LOOP

// lanes[l].add(h_{k+l} * c0[k + l]) for k = 0, 4, 8, ... below `grouped` (a multiple of 4), in that
// order: the additions of CompensatedSum::add lane by lane, so the same bits. c0 is contiguous;
// h_i is lengths[i], or h where lengths is null. Call only where simd::avx2_available().
void add_four_lanes_avx2(const double* c0, const double* lengths, double h, std::uint64_t grouped,
                         CompensatedSum (&lanes)[4]);

// Four blocks of `count` intervals (even) side by side, block l in lane l, each from its sum
// values[l] (left there at the end): for k = 0 ... count - 1,
//   out[l][k] = value + (h/2)(c0[l][k] inverse_0 - c1[l][k] inverse_1), then value.add(h c0[l][k]),
// with value = sum + carry, which is value() while the sum is finite; c1[l] null reads 0 for the
// second ratio. h is lengths[l][k], or `h` where lengths[l] is null. All columns contiguous. The
// operations of the scalar loop, so the same bits where every sum stays finite, which the result
// says. Call only where simd::avx2_available().
bool first_mode_of_four_avx2(const double* const* c0, const double* const* c1,
                             const double* const* lengths, double h, double inverse_0,
                             double inverse_1, std::uint64_t count, CompensatedSum (&values)[4],
                             double* const* out);

#endif

} // namespace velk::analysis
