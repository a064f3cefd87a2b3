/*
 * Evaluates a piecewise Legendre expansion, or its whole basis, at one time t. Each evaluation
 * takes a prepared form of the space, refuses one without intervals, and locates the interval and
 * local coordinate of t. Expansions then check the coefficient matrix and read a single row of it,
 * while the basis functions fill one row of an otherwise zero vector. No state is kept between
 * calls.
 */
#include "piecewise_legendre.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../memory_limit.hpp"
#include "evaluation_steps.hpp"
#include "legendre_polynomials.hpp"

#include <string>

namespace velk {

namespace {

// Both arguments are zero-based indices, so equality with the count already fails: interval 3
// needs at least 4 rows. A larger matrix passes; the strides and the data pointer are not
// examined.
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
    // Comes before the allocation, so that an oversized space is refused by name instead of
    // failing inside the vector.
    check_basis_values(space, 0, "the values of every basis function");
    return std::vector<double>(coefficient_count(space), 0.0);
}

} // namespace

std::uint64_t coefficient_count(const PiecewiseLegendre& space) {
    // The inner sum is checked too: a degree of 2^64 - 1 would otherwise wrap to 0 and give a
    // count of 0.
    return checked_product(space.n_t, checked_sum(space.degree, 1, "degree + 1"),
                           "n_t*(degree + 1)");
}

void check_basis_values(const PiecewiseLegendre& space, std::uint64_t caller_bytes_each,
                        std::string_view what) {
    require_memory(coefficient_count(space), sizeof(double) + caller_bytes_each, what);
}

Location locate(const PiecewiseLegendre& space, double t) {
    const kernel::PreparedSpace prepared = kernel::prepare(space);
    kernel::require_intervals(prepared);
    return kernel::locate(prepared, t);
}

// Prepares the space anew on each call; for many times, prepare once and call the overload below.
double value_at(const PiecewiseLegendre& space, double t, const CoefficientMatrix& c) {
    return value_at(kernel::prepare(space), t, c);
}

double derivative_at(const PiecewiseLegendre& space, double t, const CoefficientMatrix& c) {
    return derivative_at(kernel::prepare(space), t, c);
}

double value_at(const kernel::PreparedSpace& prepared, double t, const CoefficientMatrix& c) {
    kernel::require_intervals(prepared);
    const Location at = kernel::locate(prepared, t);
    check_shape(c, at.interval, prepared.degree);
    // The run-time degree becomes a template argument here. The pointer starts at the interval's
    // row and column_stride leads from degree to degree: in coefficient layout with 4 rows,
    // interval 2 reads data[2], data[6], data[10].
    return kernel::with_degree(prepared.degree, [&]<int Degree>() {
        return kernel::expansion_value<Degree>(prepared, c.data + at.interval * c.row_stride,
                                               c.column_stride, at.xi);
    });
}

double derivative_at(const kernel::PreparedSpace& prepared, double t, const CoefficientMatrix& c) {
    kernel::require_intervals(prepared);
    const Location at = kernel::locate(prepared, t);
    check_shape(c, at.interval, prepared.degree);
    // Takes at.h, the length of the located interval, since intervals of an uneven partition
    // differ in length.
    return kernel::with_degree(prepared.degree, [&]<int Degree>() {
        return kernel::expansion_derivative<Degree>(prepared, c.data + at.interval * c.row_stride,
                                                    c.column_stride, at.xi, at.h);
    });
}

std::vector<double> basis_values_at(const PiecewiseLegendre& space, double t) {
    const kernel::PreparedSpace prepared = kernel::prepare(space);
    kernel::require_intervals(prepared);
    const Location at = kernel::locate(prepared, t);
    // Only degree + 1 entries are overwritten: with n_t = 3, degree 2 and interval 1, those at 1,
    // 4 and 7.
    std::vector<double> values = zeroed_basis_vector(space);
    kernel::for_each_legendre_value<kernel::dynamic_degree>(
        prepared, at.xi,
        [&](std::uint64_t j, double p) { values[at.interval + space.n_t * j] = p; });
    return values;
}

std::vector<double> basis_derivatives_at(const PiecewiseLegendre& space, double t) {
    const kernel::PreparedSpace prepared = kernel::prepare(space);
    kernel::require_intervals(prepared);
    const Location at = kernel::locate(prepared, t);
    std::vector<double> values = zeroed_basis_vector(space);
    // The factor 2/h of the chain rule, applied to each entry: d_j = (2*P'_j)/h, with h the length
    // of the interval.
    kernel::for_each_legendre_derivative<kernel::dynamic_degree>(
        prepared, at.xi,
        [&](std::uint64_t j, double g) { values[at.interval + space.n_t * j] = (2.0 * g) / at.h; });
    return values;
}

} // namespace velk
