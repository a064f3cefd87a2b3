#include "batch_evaluation.hpp"

#include "batch_evaluation_simd.hpp"
#include "legendre_kernel_steps.hpp"

#include <atomic>
#include <string>

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace velk {

namespace {

// Whether this process has handed a batch to oneTBB's pool, and whether it is a child forked after
// that. A forked child has none of the pool's worker threads (the calling thread would run every
// piece itself), and its copy of the pool's state may still hold pieces of batches that other
// threads of the parent were running, or locks that they held: a child never enters that state,
// and runs every batch on the calling thread. Results are the same bit for bit.
std::atomic<bool> pool_started{false};
std::atomic<bool> pool_inherited{false};

void note_fork_in_child() {
    if (pool_started.load(std::memory_order_relaxed)) {
        pool_inherited.store(true, std::memory_order_relaxed);
    }
}

[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, note_fork_in_child);

// The AVX2 loop where the processor has it, then the scalar loop for what it leaves.
template <Quantity Q, int Degree>
void evaluate_range(const kernel::Prepared& s, const CoefficientMatrix& c, bool avx2, double* times,
                    std::size_t count) {
    const std::size_t done = avx2 ? simd::evaluate_range_avx2(s, c, Q, times, count) : 0;
    for (std::size_t k = done; k < count; ++k) {
        const Location at = kernel::locate(s, times[k]);
        const double* row = c.data + at.interval;
        times[k] = Q == Quantity::value
                       ? kernel::expansion_value<Degree>(s, row, c.rows, at.xi)
                       : kernel::expansion_derivative<Degree>(s, row, c.rows, at.xi);
    }
}

template <Quantity Q, int Degree>
void evaluate_all(const kernel::Prepared& s, const CoefficientMatrix& c, std::span<double> times) {
    const bool avx2 = simd::avx2_available();
    if (times.size() < parallel_batch_threshold || pool_inherited.load(std::memory_order_relaxed)) {
        evaluate_range<Q, Degree>(s, c, avx2, times.data(), times.size());
        return;
    }
    pool_started.store(true, std::memory_order_relaxed);
    // oneTBB's one process-wide arena; it carries an exception thrown by a worker back here.
    // Only ranges longer than the piece size split, so smaller batches stay whole on the calling
    // thread (see pool_piece_size).
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, times.size(), pool_piece_size),
                      [&](const tbb::blocked_range<std::size_t>& piece) {
                          evaluate_range<Q, Degree>(s, c, avx2, times.data() + piece.begin(),
                                                    piece.size());
                      });
}

} // namespace

void evaluate_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    std::span<double> times) {
    if (times.empty()) {
        return;
    }
    const kernel::Prepared s = kernel::prepare(space);
    kernel::require_intervals(s);
    // Every interval's row must exist, so that no time can read outside the coefficients.
    if (c.rows < space.n_t || c.cols <= space.degree) {
        fail("coefficient matrix of " + std::to_string(c.rows) + " x " + std::to_string(c.cols) +
             " does not cover " + std::to_string(space.n_t) + " intervals of degree " +
             std::to_string(space.degree));
    }
    kernel::with_degree(space.degree, [&]<int Degree>() {
        if (quantity == Quantity::value) {
            evaluate_all<Quantity::value, Degree>(s, c, times);
        } else {
            evaluate_all<Quantity::derivative, Degree>(s, c, times);
        }
    });
}

} // namespace velk
