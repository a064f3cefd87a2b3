// The four running sums of a block's integrals h_i c_{i,0} in one AVX2 vector, for processors that
// have it; internal to solution_integrals.cpp.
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

#endif

} // namespace velk::analysis
