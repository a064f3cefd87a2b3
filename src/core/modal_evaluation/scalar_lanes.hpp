// The lane type of scalar evaluation for legendre_recurrence.hpp: one double.
#pragma once

#include <cstdint>

namespace velk {

struct ScalarLanes {
    using Lane = double;
    using Interval = std::uint64_t;

    static double splat(double x) { return x; }

    // floor(q) saturated to [0, 2^64 - 1]: truncation is the floor for positive values, and
    // anything not above 0 (negative, -0.0, NaN) gives interval 0.
    static std::uint64_t interval_of(double q, std::uint64_t last) {
        std::uint64_t index = 0;
        if (q >= 18446744073709551616.0) {
            index = UINT64_MAX;
        } else if (q > 0.0) {
            index = static_cast<std::uint64_t>(q);
        }
        return index < last ? index : last;
    }

    static double interval_as_lane(std::uint64_t interval) { return static_cast<double>(interval); }

    // A NaN passes both comparisons unchanged.
    static double clamp(double xi) {
        if (xi < -1.0) {
            return -1.0;
        }
        if (xi > 1.0) {
            return 1.0;
        }
        return xi;
    }
};

} // namespace velk
