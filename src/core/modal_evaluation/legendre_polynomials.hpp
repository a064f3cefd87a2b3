// Classical (unnormalised) Legendre polynomials by their three-term recurrence
// (legendre_recurrence.hpp), in the one operation order that every caller shares, so that P_j(1) =
// 1 and P_j(-1) = (-1)^j exactly.
#pragma once

#include "legendre_recurrence.hpp"
#include "scalar_lanes.hpp"

#include <cstdint>

namespace velk {

// P_degree(x), running the recurrence upward from P_0 = 1 and P_1 = x.
inline double legendre_value(std::uint64_t degree, double x) {
    double value = 1.0;
    steps::for_each_legendre_value<ScalarLanes>(degree, x,
                                                [&](std::uint64_t, double p) { value = p; });
    return value;
}

} // namespace velk
