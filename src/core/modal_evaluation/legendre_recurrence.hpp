// The steps of Legendre evaluation, written once for any lane type: a double, or a vector of
// doubles with GCC's vector extensions, whose operators act on each lane as the scalar operator
// acts on a double, with the same rounding. Every caller (single times, the batch loops, the
// change of basis) runs these, so that all round alike, bit for bit.
//
// `Lanes` describes the lane type: `Lane`, `Interval` (an interval index per lane), and
//   static Lane splat(double);                        // every lane x
//   static Interval interval_of(Lane q, uint64 last);  // min(floor(q) saturated to [0, 2^64),
//   last) static Lane interval_as_lane(Interval);            // the index as a double, exactly
//   static Lane clamp(Lane xi);                        // to [-1, 1], NaN unchanged
//
// Only templates live here: the AVX2 loop compiles them for its vector lanes with AVX2 enabled.
#pragma once

#include <cstdint>

namespace velk::steps {

// P_{k+1}(x) = ((2k+1)*x*P_k - k*P_{k-1}) / (k+1), for k >= 1, with 2k+1 formed as (k+k)+1.
template <class Lane>
[[gnu::always_inline]] inline Lane legendre_next(std::uint64_t k, Lane x, Lane p_k, Lane p_km1) {
    const double kd = static_cast<double>(k);
    return ((((kd + kd) + 1.0) * x) * p_k - p_km1 * kd) / (kd + 1.0);
}

// P'_{k+1} = P'_{k-1} + (2k+1)*P_k: exact at x = +-1 and free of any division by x*x - 1.
template <class Lane>
[[gnu::always_inline]] inline Lane legendre_derivative_next(std::uint64_t k, Lane p_k,
                                                            Lane dp_km1) {
    const double kd = static_cast<double>(k);
    return dp_km1 + ((kd + kd) + 1.0) * p_k;
}

// Calls visit(j, P_j(xi)) for j = 0 .. degree in increasing j, running the recurrence once.
template <class Lanes, class Visit>
[[gnu::always_inline]] inline void for_each_legendre_value(std::uint64_t degree,
                                                           typename Lanes::Lane xi, Visit&& visit) {
    using Lane = typename Lanes::Lane;
    visit(std::uint64_t{0}, Lanes::splat(1.0));
    Lane p_km1 = Lanes::splat(1.0);
    Lane p_k = xi;
    for (std::uint64_t j = 1; j <= degree; ++j) {
        if (j >= 2) {
            const Lane p_next = legendre_next(j - 1, xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        visit(j, p_k);
    }
}

// Calls visit(j, P'_j(xi)) for j = 0 .. degree in increasing j (P'_0 = 0, P'_1 = 1).
template <class Lanes, class Visit>
[[gnu::always_inline]] inline void
for_each_legendre_derivative(std::uint64_t degree, typename Lanes::Lane xi, Visit&& visit) {
    using Lane = typename Lanes::Lane;
    visit(std::uint64_t{0}, Lanes::splat(0.0));
    Lane p_km1 = Lanes::splat(1.0); // P_{j-2}
    Lane p_k = xi;                  // P_{j-1}
    Lane g_km1 = Lanes::splat(0.0); // P'_{j-2}
    Lane g_k = Lanes::splat(1.0);   // P'_{j-1}
    for (std::uint64_t j = 1; j <= degree; ++j) {
        if (j >= 2) {
            const Lane g_next = legendre_derivative_next(j - 1, p_k, g_km1);
            g_km1 = g_k;
            g_k = g_next;
            const Lane p_next = legendre_next(j - 1, xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        visit(j, g_k);
    }
}

// Sum of P_j(xi)*coefficient(j) over j = 0 .. degree in increasing j, from -0.0 (so that the first
// term passes unchanged, signed zero included).
template <class Lanes, class Coefficient>
[[gnu::always_inline]] inline typename Lanes::Lane
expansion_value(std::uint64_t degree, typename Lanes::Lane xi, Coefficient&& coefficient) {
    using Lane = typename Lanes::Lane;
    Lane sum = Lanes::splat(-0.0);
    for_each_legendre_value<Lanes>(
        degree, xi, [&](std::uint64_t j, Lane p) { sum = sum + p * coefficient(j); });
    return sum;
}

// (S + S)/h with S the sum of P'_j(xi)*coefficient(j) over j = 0 .. degree, from -0.0; the j = 0
// term 0*coefficient(0) is kept so that a non-finite coefficient shows.
// `h` is a double, or lanes of each lane's own interval length.
template <class Lanes, class Length, class Coefficient>
[[gnu::always_inline]] inline typename Lanes::Lane
expansion_derivative(std::uint64_t degree, typename Lanes::Lane xi, Length h,
                     Coefficient&& coefficient) {
    using Lane = typename Lanes::Lane;
    Lane sum = Lanes::splat(-0.0);
    for_each_legendre_derivative<Lanes>(
        degree, xi, [&](std::uint64_t j, Lane g) { sum = sum + g * coefficient(j); });
    return (sum + sum) / h;
}

} // namespace velk::steps
