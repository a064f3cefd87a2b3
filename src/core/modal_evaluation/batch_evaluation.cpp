#include "batch_evaluation.hpp"

#include "../worker_pool/worker_pool_after_fork.hpp"
#include "batch_loop_avx2.hpp"
#include "evaluation_steps.hpp"

#include <atomic>
#include <exception>
#include <mutex>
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
    std::uint64_t hint = 0;
    for (std::size_t k = done; k < count; ++k) {
        const Location at = kernel::locate_near(prepared, hint, times[k]);
        hint = at.interval;
        const double* row = c.data + at.interval * c.row_stride;
        results[k] =
            Q == Quantity::value
                ? kernel::expansion_value<Degree>(prepared, row, c.column_stride, at.xi)
                : kernel::expansion_derivative<Degree>(prepared, row, c.column_stride, at.xi, at.h);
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
                  const BatchArrays& batch, const StopCheck& should_stop) {
    const bool avx2 = simd::avx2_available();
    const std::size_t count = batch.times.count;
    // Only batches longer than a piece split, so smaller ones stay whole on the calling thread
    // even on the pool (see pool_piece_size).
    run_pieces(count, pool_piece_size,
               count >= parallel_batch_threshold && !may_overlap_itself(batch.results), should_stop,
               [&](std::uint64_t first, std::uint64_t n) {
                   evaluate_piece<Q, Degree>(prepared, c, avx2, batch, first, n);
               });
}

// The contiguous times at `times`, in place, on the calling thread.
void evaluate_here(const kernel::PreparedSpace& prepared, const CoefficientMatrix& c,
                   Quantity quantity, double* times, std::size_t count) {
    const bool avx2 = simd::avx2_available();
    kernel::with_degree(prepared.degree, [&]<int Degree>() {
        if (quantity == Quantity::value) {
            evaluate_range<Quantity::value, Degree>(prepared, c, avx2, times, times, count);
        } else {
            evaluate_range<Quantity::derivative, Degree>(prepared, c, avx2, times, times, count);
        }
    });
}

// The space, prepared, after the refusals every batch makes.
kernel::PreparedSpace prepare_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c) {
    const kernel::PreparedSpace prepared = kernel::prepare(space);
    kernel::require_intervals(prepared);
    // Every interval's row must exist, so that no time can read outside the coefficients.
    if (c.rows < space.n_t || c.cols <= space.degree) {
        fail("coefficient matrix of " + std::to_string(c.rows) + " x " + std::to_string(c.cols) +
             " does not cover " + std::to_string(space.n_t) + " intervals of degree " +
             std::to_string(space.degree));
    }
    return prepared;
}

} // namespace

void evaluate_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    const StridedDoubles& times, const StridedDoubles& results,
                    const StopCheck& should_stop) {
    check_equal(times.count, results.count, "a batch has as many results as times");
    if (times.count == 0) {
        return;
    }
    const kernel::PreparedSpace prepared = prepare_batch(space, c);
    BatchArrays batch{simplified(times), simplified(results), false};
    batch.contiguous = is_contiguous(batch.times) && is_contiguous(batch.results);
    kernel::with_degree(space.degree, [&]<int Degree>() {
        if (quantity == Quantity::value) {
            evaluate_all<Quantity::value, Degree>(prepared, c, batch, should_stop);
        } else {
            evaluate_all<Quantity::derivative, Degree>(prepared, c, batch, should_stop);
        }
    });
}

void evaluate_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    std::span<double> times, const StopCheck& should_stop) {
    const StridedDoubles in_place = contiguous_doubles(times.data(), times.size());
    evaluate_batch(space, c, quantity, in_place, in_place, should_stop);
}

struct BatchInProgress::State {
    kernel::PreparedSpace prepared;
    CoefficientMatrix c;
    Quantity quantity;
    std::span<double> times;
    std::size_t pieces = 0;
    // Per piece of pool_piece_size times, in order: free, taken (by a worker or the caller) or
    // done. Only a free piece is ever evaluated, by the thread that takes it.
    enum : unsigned char { free_piece, taken_piece, done_piece };
    std::unique_ptr<std::atomic<unsigned char>[]> piece_states;
    std::size_t front = 0; // pieces from the front known to be done
    std::size_t back = 0;  // the caller takes free pieces from here down
    std::mutex failure_lock;
    std::exception_ptr failure;

    State(const kernel::PreparedSpace& p, const CoefficientMatrix& matrix, Quantity q,
          std::span<double> t)
        : prepared(p), c(matrix), quantity(q), times(t) {}

    std::size_t ready_times() const {
        if (front == pieces) {
            return times.size();
        }
        return front * pool_piece_size;
    }

    void record(std::exception_ptr error) {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) {
            failure = std::move(error);
        }
    }

    bool take(std::size_t piece) {
        unsigned char expected = free_piece;
        return piece_states[piece].compare_exchange_strong(expected, taken_piece,
                                                           std::memory_order_acq_rel);
    }

    bool is_done(std::size_t piece) const {
        return piece_states[piece].load(std::memory_order_acquire) == done_piece;
    }

    void mark_done(std::size_t piece) {
        piece_states[piece].store(done_piece, std::memory_order_release);
        piece_states[piece].notify_all();
    }

    void wait_done(std::size_t piece) {
        for (;;) {
            const unsigned char now = piece_states[piece].load(std::memory_order_acquire);
            if (now == done_piece) {
                return;
            }
            piece_states[piece].wait(now, std::memory_order_acquire);
        }
    }

    // Evaluates a piece that this thread has taken.
    void evaluate_piece_of_batch(std::size_t piece) {
        const std::size_t first = piece * pool_piece_size;
        const std::size_t last =
            times.size() - first < pool_piece_size ? times.size() : first + pool_piece_size;
        try {
            evaluate_here(prepared, c, quantity, times.data() + first, last - first);
        } catch (...) {
            record(std::current_exception());
        }
        // Done also after a failure, so that the caller never waits for a piece that will not
        // come; finish() reports the failure.
        mark_done(piece);
    }

    // Marks every free piece done without evaluating it, then waits for the taken ones: all are
    // closed before any wait, else the workers would take piece after piece ahead of the waits.
    void close_from(std::size_t first) {
        for (std::size_t piece = first; piece < pieces; ++piece) {
            if (take(piece)) {
                mark_done(piece);
            }
        }
        for (std::size_t piece = first; piece < pieces; ++piece) {
            wait_done(piece);
        }
    }
};

BatchInProgress::BatchInProgress(const PiecewiseLegendre& space, const CoefficientMatrix& c,
                                 Quantity quantity, std::span<double> times) {
    const kernel::PreparedSpace prepared =
        times.empty() ? kernel::prepare(space) : prepare_batch(space, c);
    state_ = std::make_shared<State>(prepared, c, quantity, times);
    State& state = *state_;
    if (times.empty()) {
        return;
    }
    state.pieces = (times.size() + pool_piece_size - 1) / pool_piece_size;
    state.piece_states = std::make_unique<std::atomic<unsigned char>[]>(state.pieces);
    state.back = state.pieces;
    if (times.size() < parallel_batch_threshold || !pool_usable()) {
        // The caller evaluates every piece, one per wait_beyond; the first now, which is the whole
        // of a small batch.
        state.take(0);
        state.evaluate_piece_of_batch(0);
        return;
    }
    note_pool_used();
    // The task holds the state until it ends; it evaluates only the pieces it takes, so once the
    // caller has abandoned the batch it touches nothing but the state.
    lasting_arena().enqueue([held = state_] {
        State& work = *held;
        try {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, work.pieces, 1),
                              [&work](const tbb::blocked_range<std::size_t>& range) {
                                  for (std::size_t piece = range.begin(); piece < range.end();
                                       ++piece) {
                                      if (work.take(piece)) {
                                          work.evaluate_piece_of_batch(piece);
                                      }
                                  }
                              });
        } catch (...) {
            work.record(std::current_exception());
            // No one waits for a piece that no one will evaluate.
            work.close_from(0);
        }
    });
}

BatchInProgress::~BatchInProgress() {
    abandon();
}

void BatchInProgress::abandon() {
    // Pieces before the front are done already.
    state_->close_from(state_->front);
}

std::size_t BatchInProgress::ready() {
    State& state = *state_;
    while (state.front < state.pieces && state.is_done(state.front)) {
        ++state.front;
    }
    return state.ready_times();
}

std::size_t BatchInProgress::wait_beyond(std::size_t seen) {
    State& state = *state_;
    const std::size_t now = ready();
    if (now > seen || now == state.times.size()) {
        return now;
    }
    // Rather than wait, the caller evaluates a piece no one has taken: the front one if it is free,
    // else the last free one (the pool works from the front).
    if (state.take(state.front)) {
        state.evaluate_piece_of_batch(state.front);
        return ready();
    }
    while (state.back > state.front + 1) {
        const std::size_t piece = --state.back;
        if (state.take(piece)) {
            state.evaluate_piece_of_batch(piece);
            return ready();
        }
    }
    state.wait_done(state.front);
    return ready();
}

void BatchInProgress::finish() {
    State& state = *state_;
    for (std::size_t piece = state.front; piece < state.pieces; ++piece) {
        state.wait_done(piece);
    }
    state.front = state.pieces;
    if (state.failure) {
        std::rethrow_exception(state.failure);
    }
}

} // namespace velk
