// The component loop of field evaluation on AVX2 vectors, for processors that have them; internal
// to field_evaluation.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::fields {

#if VELK_AVX2_LOOP

// component_sums (component_sums.hpp) on vectors of four doubles: the same results bit for bit.
// Call only where simd::avx2_available().
void component_sums_avx2(const double* weights, std::uint64_t degree, const double* rows,
                         std::ptrdiff_t step, std::uint64_t count, bool first_order, double h,
                         double* out);

#endif

} // namespace velk::fields
