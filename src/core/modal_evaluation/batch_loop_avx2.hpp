// The batch loop four times at a time, for processors with AVX2; internal to batch_evaluation.cpp.
#pragma once

#include "batch_evaluation.hpp"
#include "evaluation_steps.hpp"

#include <cstddef>

namespace velk::simd {

// How the AVX2 loop reads each step's coefficients: a gather per Legendre degree (any layout), or
// each time's row with plain loads, transposed in registers (rows of 1, 2, 4 or 8 doubles, one
// after the other, as an evaluator stores those of degree up to 7). Both give the same results bit
// for bit; only their speed differs.
enum class CoefficientReads { gathers, row_loads };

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

// Whether rows can be loaded whole: a degree up to 7, coefficients interval-major (column stride
// 1) and rows exactly as wide as the loads (1, 2, 4 or 8 doubles, the next from degree + 1 up),
// so that a row's padding, which is read and never used, belongs to the matrix (see
// interval_major).
bool row_loads_apply(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c);

// The faster reads for this quantity and degree on this processor: gathers where row loads do
// not apply, else whichever took less time at the first call for the pair (row loads unless
// gathers are clearly faster). A gather costs about as much as four loads on some processors and
// several times more on others (where the microcode guards it); which one this is shows only when
// it runs. The results are the same either way, so only the speed depends on the measurement.
CoefficientReads preferred_reads(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                                 Quantity quantity);

// The same with the coefficients read as `reads` says (gathers where row loads do not apply),
// for the tests and the kernel benchmark, which compare the two.
std::size_t evaluate_range_avx2(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                                Quantity quantity, const double* times, double* results,
                                std::size_t count, CoefficientReads reads);

#else

inline bool avx2_available() {
    return false;
}

inline std::size_t evaluate_range_avx2(const kernel::PreparedSpace&, const CoefficientMatrix&,
                                       Quantity, const double*, double*, std::size_t) {
    return 0;
}

inline bool row_loads_apply(const kernel::PreparedSpace&, const CoefficientMatrix&) {
    return false;
}

inline CoefficientReads preferred_reads(const kernel::PreparedSpace&, const CoefficientMatrix&,
                                        Quantity) {
    return CoefficientReads::gathers;
}

inline std::size_t evaluate_range_avx2(const kernel::PreparedSpace&, const CoefficientMatrix&,
                                       Quantity, const double*, double*, std::size_t,
                                       CoefficientReads) {
    return 0;
}

#endif

} // namespace velk::simd
