// The intervals of a space's partition as the analysis of a solution reads them: the ends t_0 < ...
// < t_{n_t} and the lengths h_i of I_i = [t_i, t_{i+1}]. Every formula of solution_analysis/ takes
// its ends and lengths from here, so that a partition of any intervals is one change, in
// interval_spans().
#pragma once

#include "../modal_evaluation/piecewise_legendre.hpp"

#include <cstdint>

namespace velk {

struct IntervalSpans {
    std::uint64_t count = 0; // n_t
    double h = 0.0;
    double T = 0.0;

    // t_i for i = 0 ... n_t: i*h below n_t and T last, the doubles the evaluation kernel forms.
    double end(std::uint64_t i) const { return i < count ? static_cast<double>(i) * h : T; }
    // h_i: T/n_t for every interval, the h that the kernel and the time matrices use.
    double length(std::uint64_t) const { return h; }
    double start() const { return end(0); }
    double finish() const { return end(count); }
};

// The spans of a space of n_t equal intervals on [0, T].
inline IntervalSpans interval_spans(const PiecewiseLegendre& space) {
    return {space.n_t, space.T / static_cast<double>(space.n_t), space.T};
}

// The interval that holds t and its local coordinate in [-1, 1]: the last interval whose left end
// t_i is at or before t along the partition (from t_0 towards t_{n_t}, so that a negative T, which
// runs from 0 down to T, is read the same way), with xi = 2 (t - t_i)/h_i - 1 clamped to [-1, 1].
// So xi is -1 exactly at t = t_i. t must lie in the span (checked by the caller); n_t >= 1.
Location locate_in_spans(const IntervalSpans& spans, double t);

} // namespace velk
