#include "batch_evaluation.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace velk {

namespace {

template <class Evaluate>
void evaluate_range(std::span<double> times, Evaluate evaluate) {
    for (double& t : times) {
        t = evaluate(t);
    }
}

template <class Evaluate>
void evaluate_all(std::span<double> times, Evaluate evaluate) {
    if (times.size() < parallel_batch_threshold) {
        evaluate_range(times, evaluate);
        return;
    }
    // oneTBB's one process-wide arena; it carries an exception thrown by a worker back here.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, times.size(), 1024),
                      [&](const tbb::blocked_range<std::size_t>& piece) {
                          evaluate_range(times.subspan(piece.begin(), piece.size()), evaluate);
                      });
}

} // namespace

void evaluate_batch(const PiecewiseLegendre& space, const CoefficientMatrix& c, Quantity quantity,
                    std::span<double> times) {
    if (quantity == Quantity::value) {
        evaluate_all(times, [&](double t) { return value_at(space, t, c); });
    } else {
        evaluate_all(times, [&](double t) { return derivative_at(space, t, c); });
    }
}

} // namespace velk
