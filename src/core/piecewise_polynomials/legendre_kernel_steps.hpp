// The steps of one evaluation, inline so that batch loops run them without calls: locating t, and
// summing an expansion or its derivative on the located interval. The degree is a template
// argument where it is small, so that the recurrence unrolls and divisions by powers of two become
// the (exact) multiplications they equal; `dynamic_degree` runs the same steps for any degree.
#pragma once

#include "../failure.hpp"
#include "legendre_kernel.hpp"
#include "legendre_polynomials.hpp"

#include <cstdint>

namespace velk::kernel {

inline constexpr int dynamic_degree = -1;

// What every evaluation in a space needs, computed once: h = T/n_t is the same double that each
// evaluation would compute afresh.
struct Prepared {
    std::uint64_t degree;
    std::uint64_t n_t;
    double h;
};

inline Prepared prepare(const PiecewiseLegendre& space) {
    return {space.degree, space.n_t, space.T / static_cast<double>(space.n_t)};
}

// Without intervals there is nowhere to evaluate.
inline void require_intervals(const Prepared& s) {
    if (s.n_t == 0) [[unlikely]] {
        throw Refusal(no_interval_refusal);
    }
}

// Precondition: n_t >= 1.
inline Location locate(const Prepared& s, double t) {
    // floor(t/h) saturated to [0, 2^64 - 1]: truncation is the floor for positive values, and
    // anything not above 0 (negative, -0.0, NaN) gives interval 0.
    const double q = t / s.h;
    std::uint64_t index = 0;
    if (q >= 18446744073709551616.0) {
        index = UINT64_MAX;
    } else if (q > 0.0) {
        index = static_cast<std::uint64_t>(q);
    }
    const std::uint64_t last_interval = s.n_t - 1;
    const std::uint64_t interval = index < last_interval ? index : last_interval;
    const double left = static_cast<double>(interval) * s.h;
    const double right = s.h + left;
    double xi = (2.0 * (t - (left + right) / 2.0)) / (right - left);
    // Clamped; a NaN passes both comparisons unchanged.
    if (xi < -1.0) {
        xi = -1.0;
    } else if (xi > 1.0) {
        xi = 1.0;
    }
    return {interval, xi};
}

template <int Degree>
inline std::uint64_t degree_of(const Prepared& s) {
    return Degree == dynamic_degree ? s.degree : static_cast<std::uint64_t>(Degree);
}

// Calls visit(j, P_j(xi)) for j = 0 .. degree in increasing j, running the recurrence once.
template <int Degree, class Visit>
inline void for_each_legendre_value(const Prepared& s, double xi, Visit&& visit) {
    const std::uint64_t degree = degree_of<Degree>(s);
    visit(std::uint64_t{0}, 1.0);
    double p_km1 = 1.0;
    double p_k = xi;
    for (std::uint64_t j = 1; j <= degree; ++j) {
        if (j >= 2) {
            const double p_next = legendre_next(j - 1, xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        visit(j, p_k);
    }
}

// Calls visit(j, P'_j(xi)) for j = 0 .. degree in increasing j (P'_0 = 0, P'_1 = 1).
template <int Degree, class Visit>
inline void for_each_legendre_derivative(const Prepared& s, double xi, Visit&& visit) {
    const std::uint64_t degree = degree_of<Degree>(s);
    visit(std::uint64_t{0}, 0.0);
    double p_km1 = 1.0; // P_{j-2}
    double p_k = xi;    // P_{j-1}
    double g_km1 = 0.0; // P'_{j-2}
    double g_k = 1.0;   // P'_{j-1}
    for (std::uint64_t j = 1; j <= degree; ++j) {
        if (j >= 2) {
            const double g_next = legendre_derivative_next(j - 1, p_k, g_km1);
            g_km1 = g_k;
            g_k = g_next;
            const double p_next = legendre_next(j - 1, xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        visit(j, g_k);
    }
}

// Sum of P_j(xi)*row[stride*j] over j = 0 .. degree in increasing j, from -0.0 (so that the
// first term passes unchanged, signed zero included).
template <int Degree>
inline double expansion_value(const Prepared& s, const double* row, std::uint64_t stride,
                              double xi) {
    double sum = -0.0;
    for_each_legendre_value<Degree>(
        s, xi, [&](std::uint64_t j, double p) { sum = sum + p * row[stride * j]; });
    return sum;
}

// (S + S)/h with S the sum of P'_j(xi)*row[stride*j] over j = 0 .. degree, from -0.0; the j = 0
// term 0*row[0] is kept so that a non-finite coefficient shows.
template <int Degree>
inline double expansion_derivative(const Prepared& s, const double* row, std::uint64_t stride,
                                   double xi) {
    double sum = -0.0;
    for_each_legendre_derivative<Degree>(
        s, xi, [&](std::uint64_t j, double g) { sum = sum + g * row[stride * j]; });
    return (sum + sum) / s.h;
}

// Calls `run` with the degree as a template argument where one is compiled for it.
template <class Run>
inline auto with_degree(std::uint64_t degree, Run&& run) {
    switch (degree) {
    case 0:
        return run.template operator()<0>();
    case 1:
        return run.template operator()<1>();
    case 2:
        return run.template operator()<2>();
    case 3:
        return run.template operator()<3>();
    case 4:
        return run.template operator()<4>();
    case 5:
        return run.template operator()<5>();
    case 6:
        return run.template operator()<6>();
    case 7:
        return run.template operator()<7>();
    case 8:
        return run.template operator()<8>();
    default:
        return run.template operator()<dynamic_degree>();
    }
}

} // namespace velk::kernel
