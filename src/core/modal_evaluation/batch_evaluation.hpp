// Evaluation of one piecewise Legendre expansion at a whole batch of times.
#pragma once

#include "../strided_doubles.hpp"
#include "../worker_pool/stoppable_pieces.hpp"
#include "piecewise_legendre.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace velk {

enum class Quantity { value, derivative };

// Batches from this size on go to the process-wide worker pool; smaller ones stay on the calling
// thread, where a hand-off could not pay for itself.
inline constexpr std::size_t parallel_batch_threshold = 2048;

// The pool cuts a batch into pieces of at most this many times, and never splits one this long or
// shorter. A hand-off costs tens of microseconds here (a worker takes its piece from another
// core's cache, and the calling thread waits for it at the end): on batches run back to back,
// halves of 2048 or 8192 times made a batch up to twice as slow as the calling thread alone,
// halves of 16384 still a fifth slower; from halves of about 24000 times on, the pool wins.
inline constexpr std::size_t pool_piece_size = 32768;

// Writes the value (or t-derivative) of the expansion with coefficients `c` at element k of
// `times` to element k of `results`, for every k. Both hold the same number of elements and are
// either the same elements (evaluation in place) or share no byte: the caller copies overlapping
// times first. Results are the same bit for bit as single-time evaluation, whichever thread
// computes them. A failure in a worker is rethrown on the calling thread. A batch whose results may
// overlap each other runs in order on the calling thread, so that the last result written to a
// place is the last one the order gives; so does every batch in a child forked after this process
// used the pool (the child has no worker threads). Between pieces of pool_piece_size times it asks
// `should_stop` (stoppable_pieces.hpp); a stopped batch leaves the results partly written.
void evaluate_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    const StridedDoubles& times, const StridedDoubles& results,
                    const StopCheck& should_stop = {});

// The same in place on a contiguous array: result k overwrites time k.
void evaluate_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    std::span<double> times, const StopCheck& should_stop = {});

// A batch evaluated in place, on the worker pool (and by the caller when it would otherwise wait),
// while the caller takes the results from the front as they come, piece by piece: so that a result
// built from them (a list of Python floats) grows while the rest is still being computed. Results
// are those of evaluate_batch bit for bit. A batch that evaluate_batch keeps on the calling thread
// is evaluated by the caller, piece by piece, the first at construction. Refuses what
// evaluate_batch refuses, at construction.
class BatchInProgress {
public:
    BatchInProgress(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    std::span<double> times);
    BatchInProgress(const BatchInProgress&) = delete;
    BatchInProgress& operator=(const BatchInProgress&) = delete;
    // Abandons the batch (the times may be freed after it).
    ~BatchInProgress();

    // Stops the batch: no piece starts after this, and it returns once no piece runs (at most the
    // pieces that workers have begun are finished first). Results not ready yet are left as they
    // are. Nothing of the batch touches the times or the coefficients after it, even if the pool's
    // task for the batch has not started yet.
    void abandon();

    // How many times from the front have their results now.
    std::size_t ready();
    // Called when no more than `seen` times from the front have their results: evaluates on this
    // thread a piece that the pool has not taken yet, or else waits until more than `seen` have.
    // Returns how many have now (after helping, possibly still `seen`).
    std::size_t wait_beyond(std::size_t seen);
    // Waits for the whole batch and rethrows a failure in one of its pieces.
    void finish();

private:
    struct State;
    std::shared_ptr<State> state_; // shared with the pool's task while it runs
};

} // namespace velk
