// Evaluation of one piecewise Legendre expansion at a whole batch of times.
#pragma once

#include "legendre_kernel.hpp"

#include <cstddef>
#include <span>

namespace velk {

enum class Quantity { value, derivative };

// Batches from this size on go to the process-wide worker pool; smaller ones stay on the calling
// thread, where a hand-off could not pay for itself.
inline constexpr std::size_t parallel_batch_threshold = 2048;

// Replaces every time in `times` by the value (or t-derivative) of the expansion with coefficients
// `c` at that time: result k overwrites time k, so the batch needs no second array. Results are
// the same bit for bit as single-time evaluation, whichever thread computes them. A failure in
// a worker is rethrown on the calling thread. In a child forked after this process used the pool,
// every batch runs on the calling thread (the child has no worker threads).
void evaluate_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    std::span<double> times);

} // namespace velk
