// Classical (unnormalised) Legendre polynomials by their three-term recurrence, in the one
// operation order that every caller shares, so that P_j(1) = 1 and P_j(-1) = (-1)^j exactly.
#pragma once

#include <cstdint>

namespace velk {

// P_{k+1}(x) = ((2k+1)*x*P_k - k*P_{k-1}) / (k+1), for k >= 1, with 2k+1 formed as (k+k)+1.
inline double legendre_next(std::uint64_t k, double x, double p_k, double p_km1) {
    const double kd = static_cast<double>(k);
    return ((((kd + kd) + 1.0) * x) * p_k - p_km1 * kd) / (kd + 1.0);
}

// P'_{k+1} = P'_{k-1} + (2k+1)*P_k: exact at x = +-1 and free of any division by x*x - 1.
inline double legendre_derivative_next(std::uint64_t k, double p_k, double dp_km1) {
    const double kd = static_cast<double>(k);
    return dp_km1 + ((kd + kd) + 1.0) * p_k;
}

// P_degree(x), running the recurrence upward from P_0 = 1 and P_1 = x.
inline double legendre_value(std::uint64_t degree, double x) {
    if (degree == 0) {
        return 1.0;
    }
    double p_km1 = 1.0;
    double p_k = x;
    for (std::uint64_t k = 1; k < degree; ++k) {
        const double p_next = legendre_next(k, x, p_k, p_km1);
        p_km1 = p_k;
        p_k = p_next;
    }
    return p_k;
}

} // namespace velk
