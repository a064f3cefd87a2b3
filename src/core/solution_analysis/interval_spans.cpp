#include "interval_spans.hpp"

#include <algorithm>

namespace velk {

Location locate_in_spans(const IntervalSpans& spans, double t) {
    const bool rising = !(spans.finish() < spans.start());
    const auto at_or_before = [&](double end) { return rising ? end <= t : end >= t; };
    // Bisection for the last i in [0, n_t) with t_i at or before t (interval 0 if none is).
    std::uint64_t low = 0;
    std::uint64_t high = spans.count;
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (at_or_before(spans.end(middle))) {
            low = middle;
        } else {
            high = middle;
        }
    }
    const double xi = 2.0 * ((t - spans.end(low)) / spans.length(low)) - 1.0;
    return {low, std::clamp(xi, -1.0, 1.0), spans.length(low)};
}

} // namespace velk
