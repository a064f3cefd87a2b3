// The entries of the time matrices within one interval, in closed form, on the reference interval
// [-1, 1] with P_j(1) = 1 and P_j(-1) = (-1)^j (a, b: degrees of the test and trial functions).
// The global matrices (time_matrices.cpp) and the interval-by-interval solvers (time_stepping/)
// both take their blocks from here.
#pragma once

#include <cstdint>

namespace velk {

constexpr double sign_of_power(std::uint64_t k) {
    return k % 2 == 0 ? 1.0 : -1.0;
}

// int P_b P_a dt over an interval of length h, divided by h: 1/(2a + 1) where a = b
// (A-S 22.2.10).
constexpr double mass_within(std::uint64_t a, std::uint64_t b) {
    return a == b ? 1.0 / static_cast<double>(2 * a + 1) : 0.0;
}

// int P_b' P_a dt over one interval (independent of its length): 2 where b > a and a + b is odd.
constexpr double derivative_within(std::uint64_t a, std::uint64_t b) {
    return b > a && (a + b) % 2 == 1 ? 2.0 : 0.0;
}

// The upwind block of one interval: int P_b' P_a dt + P_b(-1) P_a(-1), which is 1 where b >= a
// and (-1)^(a+b) where b < a.
constexpr double upwind_within(std::uint64_t a, std::uint64_t b) {
    return b >= a ? 1.0 : sign_of_power(a + b);
}

// The upwind entry of row a towards the previous interval: -P_a(-1) P_b(1) = -(-1)^a.
constexpr double upwind_towards_previous(std::uint64_t a) {
    return -sign_of_power(a);
}

} // namespace velk
