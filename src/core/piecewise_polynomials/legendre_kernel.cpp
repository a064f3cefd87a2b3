/*
 * Evaluates piecewise Legendre expansions, or the basis functions themselves, at a single time.
 * The time is first turned into an interval index and a local coordinate xi in [-1, 1];
 * recurrences then climb from P_0 and P_1 to the degree of the space. The expansion functions sum
 * those polynomials against one row of the coefficient matrix, while the basis functions write
 * them into a zeroed vector with the same layout, interval + n_t*j.
 */
#include "legendre_kernel.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "legendre_polynomials.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace velk {

namespace {

// floor(t/h) as an unsigned index, saturating: below 0 and NaN give 0, 2^64 and above give 2^64-1.
std::uint64_t saturating_index(double q) {
    // Written as a negation so that NaN lands here too; converting NaN or a value outside the
    // 64-bit range to an integer is undefined, hence both tests before the cast.
    if (!(q > 0.0)) {
        return 0;
    }
    if (q >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(q);
}

// Checks just the row and the highest column about to be read, so a matrix with fewer than n_t
// rows passes while the time falls in a row it has.
void check_shape(const CoefficientMatrix& c, std::uint64_t interval, std::uint64_t degree) {
    if (interval >= c.rows) {
        fail("coefficient matrix has " + std::to_string(c.rows) + " rows, row " +
             std::to_string(interval) + " was asked for");
    }
    if (degree >= c.cols) {
        fail("coefficient matrix has " + std::to_string(c.cols) + " columns, column " +
             std::to_string(degree) + " was asked for");
    }
}

std::vector<double> zeroed_basis_vector(const PiecewiseLegendre& space) {
    return std::vector<double>(coefficient_count(space), 0.0);
}

} // namespace

std::uint64_t coefficient_count(const PiecewiseLegendre& space) {
    return checked_product(space.n_t, checked_sum(space.degree, 1, "degree + 1"),
                           "n_t*(degree + 1)");
}

Location locate(const PiecewiseLegendre& space, double t) {
    if (space.n_t == 0) {
        throw Refusal(no_interval_refusal);
    }
    const double h = space.T / static_cast<double>(space.n_t);
    const std::uint64_t index = saturating_index(std::floor(t / h));
    // The cap puts t = T and later times in the last interval. With T = 1 and n_t = 4, t = 0.6
    // gives index 2 and xi = 2*(0.6 - 0.625)/0.25 = -0.2; t = 2 gives index 8, capped to 3, and xi
    // = 9, clamped to 1.
    const std::uint64_t interval = index < space.n_t - 1 ? index : space.n_t - 1;
    const double left = static_cast<double>(interval) * h;
    // The AVX2 batch loop repeats these operations in this order to get identical bits, so
    // rearranging them here would break that match.
    const double right = h + left;
    double xi = (2.0 * (t - (left + right) / 2.0)) / (right - left);
    // A NaN fails both comparisons and stays NaN, so it reaches the result.
    if (xi < -1.0) {
        xi = -1.0;
    } else if (xi > 1.0) {
        xi = 1.0;
    }
    return {interval, xi};
}

double value_at(const PiecewiseLegendre& space, double t, const CoefficientMatrix& c) {
    const Location at = locate(space, t);
    check_shape(c, at.interval, space.degree);
    const double* row = c.data + at.interval;
    const double xi = at.xi;
    // The accumulator starts at -0.0 so that the first term passes unchanged, signed zero included.
    double sum = -0.0 + 1.0 * row[0];
    double p_km1 = 1.0;
    double p_k = xi;
    for (std::uint64_t j = 1; j <= space.degree; ++j) {
        // P_1 is already in p_k, so the recurrence starts at j = 2: for xi = -0.2 it gives P_2 =
        // (3*0.04 - 1)/2 = -0.44.
        if (j >= 2) {
            const double p_next = legendre_next(j - 1, xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        sum = sum + p_k * row[c.rows * j];
    }
    return sum;
}

double derivative_at(const PiecewiseLegendre& space, double t, const CoefficientMatrix& c) {
    const Location at = locate(space, t);
    check_shape(c, at.interval, space.degree);
    const double* row = c.data + at.interval;
    const double xi = at.xi;
    // g_j = dP_j/dxi; the j = 0 term 0*C(i, 0) is kept so that a non-finite C(i, 0) shows.
    double sum = -0.0 + 0.0 * row[0];
    double p_km1 = 1.0; // P_{j-2}
    double p_k = xi;    // P_{j-1}
    double g_km1 = 0.0; // g_{j-2}
    double g_k = 1.0;   // g_{j-1}
    for (std::uint64_t j = 1; j <= space.degree; ++j) {
        if (j >= 2) {
            // g_j from g_{j-2} and P_{j-1}; then advance P to P_j for the next step.
            const double g_next = legendre_derivative_next(j - 1, p_k, g_km1);
            g_km1 = g_k;
            g_k = g_next;
            const double p_next = legendre_next(j - 1, xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        sum = sum + g_k * row[c.rows * j];
    }
    const double h = space.T / static_cast<double>(space.n_t);
    // Chain rule: xi runs over a length of 2 while t runs over h, so dxi/dt = 2/h.
    return (sum + sum) / h;
}

std::vector<double> basis_values_at(const PiecewiseLegendre& space, double t) {
    const Location at = locate(space, t);
    std::vector<double> values = zeroed_basis_vector(space);
    double p_km1 = 1.0;
    double p_k = at.xi;
    // With n_t = 4, degree 2 and interval 2, entries 2, 6 and 10 of the 12 are set.
    values[at.interval] = 1.0;
    for (std::uint64_t j = 1; j <= space.degree; ++j) {
        if (j >= 2) {
            const double p_next = legendre_next(j - 1, at.xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        values[at.interval + space.n_t * j] = p_k;
    }
    return values;
}

std::vector<double> basis_derivatives_at(const PiecewiseLegendre& space, double t) {
    const Location at = locate(space, t);
    std::vector<double> values = zeroed_basis_vector(space);
    const double h = space.T / static_cast<double>(space.n_t);
    double p_km1 = 1.0;
    double p_k = at.xi;
    double g_km1 = 0.0;
    double g_k = 1.0;
    // P_0 has derivative zero, but dividing still yields NaN when h is zero or NaN.
    values[at.interval] = 0.0 / h;
    for (std::uint64_t j = 1; j <= space.degree; ++j) {
        if (j >= 2) {
            const double g_next = legendre_derivative_next(j - 1, p_k, g_km1);
            g_km1 = g_k;
            g_k = g_next;
            const double p_next = legendre_next(j - 1, at.xi, p_k, p_km1);
            p_km1 = p_k;
            p_k = p_next;
        }
        values[at.interval + space.n_t * j] = (2.0 * g_k) / h;
    }
    return values;
}

} // namespace velk
