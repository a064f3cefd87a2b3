// The weights by which the degree+1 coefficients of one interval enter an expansion's t-derivative
// of any order at one local coordinate: sum_j weight_j * coefficient_j, then finish_sum.
#pragma once

#include <cmath>
#include <cstdint>

namespace velk {

struct DerivativeOrder {
    std::uint64_t order = 0;
    double h = 0.0; // the interval width T/n_t
    double factor =
        1.0; // (2/h)^order for orders from 2 on: the chain rule of xi = 2(t - t_i)/h - 1
};

// The order and its factor, (2/h)^order formed as a repeated product of 2/h (left at 1.0 for orders
// above the degree, whose weights are 0.0).
DerivativeOrder derivative_order(std::uint64_t order, double h, std::uint64_t degree);

// The order on an interval of length h: `order` itself where h is its own (every interval of a
// uniform space), else derivative_order for h.
inline DerivativeOrder on_interval(const DerivativeOrder& order, double h, std::uint64_t degree) {
    return h == order.h ? order : derivative_order(order.order, h, degree);
}

// w * factor, except that a zero weight stays zero (its sign that of w * factor for a finite factor
// of the same sign) where the factor overflowed to infinity: P_j^(k) = 0 for j < k is exact, and
// 0 * inf would make it NaN.
inline double scaled_weight(double w, double factor) {
    return w == 0.0 && std::isinf(factor) ? w * std::copysign(1.0, factor) : w * factor;
}

// One term w * x of a sum over weights: w * x, except that a zero coefficient adds a zero (signed
// as w * x would be for a finite w) where its weight overflowed to infinity: the term is exactly
// 0, and inf * 0 would make the whole sum NaN. Bit for bit w * x wherever w is finite or NaN.
inline double weighted_term(double w, double x) {
    return x == 0.0 && std::isinf(w) ? std::copysign(0.0, w) * x : w * x;
}

// Whether the factor (2/h)^order overflowed, so that weights may be infinite: sums then take their
// terms through weighted_term.
inline bool factor_overflowed(const DerivativeOrder& order) {
    return std::isinf(order.factor);
}

// Fills weights[j] for j = 0 .. degree (scratch: degree + 1 doubles of room):
//   order 0:    P_j(xi), by the recurrence of legendre_recurrence.hpp, as value_at computes it;
//   order 1:    P'_j(xi), as derivative_at computes it, unscaled (finish_sum scales the sum);
//   order k>=2: the k-th derivative of P_j at xi times (2/h)^k; the derivatives come from
//               P^(k)_{j+1} = P^(k)_{j-1} + (2j+1) P^(k-1)_j (the k-1-th derivative of the order-1
//               step P'_{j+1} = P'_{j-1} + (2j+1) P_j), which at xi = +-1 runs on integers and is
//               exact below 2^53;
//   orders above the degree: 0.0.
void modal_weights(std::uint64_t degree, const DerivativeOrder& order, double xi, double* weights,
                   double* scratch);

// The result from S = sum_j weight_j * coefficient_j (summed from -0.0 in increasing j): (S + S)/h
// for order 1, the operation order of derivative_at; S itself for every other order.
inline double finish_sum(const DerivativeOrder& order, double sum) {
    return order.order == 1 ? (sum + sum) / order.h : sum;
}

// The entries of an evaluation matrix: the weights with the factor of order 1 applied to each,
// (2 P'_j)/h, as basis_derivatives_at computes them.
void matrix_weights(std::uint64_t degree, const DerivativeOrder& order, double xi, double* weights,
                    double* scratch);

} // namespace velk
