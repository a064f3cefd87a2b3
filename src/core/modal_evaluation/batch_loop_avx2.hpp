// The batch loop four times at a time, for processors with AVX2; internal to batch_evaluation.cpp.
#pragma once

#include "batch_evaluation.hpp"
#include "evaluation_steps.hpp"

#include <cstddef>

namespace velk::simd {

// VELK_AVX2_LOOP: set by the build where the target processor is x86-64, the only one on which
// batch_loop_avx2.cpp is compiled. Elsewhere the scalar loop evaluates every time.
#if VELK_AVX2_LOOP

// Whether this processor (and its operating system) runs the AVX2 loop.
bool avx2_available();

// Writes the result for times[k] to results[k] for k below the returned count, a multiple of 4
// not above `count`, which leaves the last count % 4 times (or all, for a space with more than
// 2^52 intervals) to the scalar loop. `results` may be `times` itself. Results are those of the
// scalar loop bit for bit. Call only when avx2_available().
std::size_t evaluate_range_avx2(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                                Quantity quantity, const double* times, double* results,
                                std::size_t count);

#else

inline bool avx2_available() {
    return false;
}

inline std::size_t evaluate_range_avx2(const kernel::PreparedSpace&, const CoefficientMatrix&,
                                       Quantity, const double*, double*, std::size_t) {
    return 0;
}

#endif

} // namespace velk::simd
