#include "batch_evaluation.hpp"

#include "batch_evaluation_simd.hpp"
#include "legendre_kernel_steps.hpp"
#include "pool_after_fork.hpp"

#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace velk {

namespace {

// Times are gathered from strided arrays, and results scattered to them, this many at a time
// through a scratch array on the stack: no storage that grows with the batch.
constexpr std::size_t scratch_size = 512;

struct BatchArrays {
    StridedDoubles times;   // simplified
    StridedDoubles results; // simplified
    bool contiguous;        // both: element k at base + 8k
};

// The AVX2 loop where the processor has it, then the scalar loop for what it leaves.
template <Quantity Q, int Degree>
void evaluate_range(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c, bool avx2,
                    const double* times, double* results, std::size_t count) {
    const std::size_t done =
        avx2 ? simd::evaluate_range_avx2(prepared, c, Q, times, results, count) : 0;
    for (std::size_t k = done; k < count; ++k) {
        const Location at = kernel::locate(prepared, times[k]);
        const double* row = c.data + at.interval * c.row_stride;
        results[k] =
            Q == Quantity::value
                ? kernel::expansion_value<Degree>(prepared, row, c.column_stride, at.xi)
                : kernel::expansion_derivative<Degree>(prepared, row, c.column_stride, at.xi);
    }
}

// Elements [first, first + count) of the batch.
template <Quantity Q, int Degree>
void evaluate_piece(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c, bool avx2,
                    const BatchArrays& batch, std::size_t first, std::size_t count) {
    if (batch.contiguous) {
        const auto* times = reinterpret_cast<const double*>(batch.times.base);
        auto* results = reinterpret_cast<double*>(batch.results.base);
        evaluate_range<Q, Degree>(prepared, c, avx2, times + first, results + first, count);
        return;
    }
    double scratch[scratch_size];
    for (std::size_t k = 0; k < count; k += scratch_size) {
        const std::size_t n = count - k < scratch_size ? count - k : scratch_size;
        gather(batch.times, first + k, n, scratch);
        evaluate_range<Q, Degree>(prepared, c, avx2, scratch, scratch, n);
        scatter(scratch, first + k, n, batch.results);
    }
}

template <Quantity Q, int Degree>
void evaluate_all(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                  const BatchArrays& batch) {
    const bool avx2 = simd::avx2_available();
    const std::size_t count = batch.times.count;
    if (count < parallel_batch_threshold || !pool_usable() || may_overlap_itself(batch.results)) {
        evaluate_piece<Q, Degree>(prepared, c, avx2, batch, 0, count);
        return;
    }
    note_pool_used();
    // oneTBB's one process-wide arena; it carries an exception thrown by a worker back here.
    // Only ranges longer than the piece size split, so smaller batches stay whole on the calling
    // thread (see pool_piece_size).
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, pool_piece_size),
                      [&](const tbb::blocked_range<std::size_t>& piece) {
                          evaluate_piece<Q, Degree>(prepared, c, avx2, batch, piece.begin(),
                                                    piece.size());
                      });
}

} // namespace

void evaluate_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    const StridedDoubles& times, const StridedDoubles& results) {
    check_equal(times.count, results.count, "a batch has as many results as times");
    if (times.count == 0) {
        return;
    }
    const kernel::PreparedSpace prepared = kernel::prepare(space);
    kernel::require_intervals(prepared);
    // Every interval's row must exist, so that no time can read outside the coefficients.
    if (c.rows < space.n_t || c.cols <= space.degree) {
        fail("coefficient matrix of " + std::to_string(c.rows) + " x " + std::to_string(c.cols) +
             " does not cover " + std::to_string(space.n_t) + " intervals of degree " +
             std::to_string(space.degree));
    }
    BatchArrays batch{simplified(times), simplified(results), false};
    batch.contiguous = is_contiguous(batch.times) && is_contiguous(batch.results);
    kernel::with_degree(space.degree, [&]<int Degree>() {
        if (quantity == Quantity::value) {
            evaluate_all<Quantity::value, Degree>(prepared, c, batch);
        } else {
            evaluate_all<Quantity::derivative, Degree>(prepared, c, batch);
        }
    });
}

void evaluate_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    std::span<double> times) {
    const StridedDoubles in_place = contiguous_doubles(times.data(), times.size());
    evaluate_batch(space, c, quantity, in_place, in_place);
}

} // namespace velk
