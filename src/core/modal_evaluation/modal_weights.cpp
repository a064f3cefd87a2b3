#include "modal_weights.hpp"

#include "legendre_recurrence.hpp"
#include "scalar_lanes.hpp"

#include <algorithm>
#include <utility>

namespace velk {

DerivativeOrder derivative_order(std::uint64_t order, double h, std::uint64_t degree) {
    DerivativeOrder d{order, h, 1.0};
    // Beyond the degree the weights are 0.0 and take no factor.
    if (order >= 2 && order <= degree) {
        const double step = 2.0 / h;
        for (std::uint64_t k = 0; k < order; ++k) {
            d.factor *= step;
        }
    }
    return d;
}

void modal_weights(std::uint64_t degree, const DerivativeOrder& order, double xi, double* weights,
                   double* scratch) {
    if (order.order > degree) {
        std::fill(weights, weights + degree + 1, 0.0);
        return;
    }
    steps::for_each_legendre_value<ScalarLanes>(degree, xi,
                                                [&](std::uint64_t j, double p) { weights[j] = p; });
    if (order.order == 0) {
        return;
    }
    // Level k from level k - 1: the derivative of order k of P_0 is 0, of P_1 is 1 for k = 1 and 0
    // beyond; for order 1 these are the steps of for_each_legendre_derivative, operand for operand.
    double* below = weights;
    double* level = scratch;
    for (std::uint64_t k = 1; k <= order.order; ++k) {
        level[0] = 0.0;
        if (degree >= 1) {
            level[1] = k == 1 ? 1.0 : 0.0;
        }
        for (std::uint64_t j = 2; j <= degree; ++j) {
            level[j] = steps::legendre_derivative_next(j - 1, below[j - 1], level[j - 2]);
        }
        std::swap(below, level);
    }
    if (order.order >= 2) {
        for (std::uint64_t j = 0; j <= degree; ++j) {
            below[j] = scaled_weight(below[j], order.factor);
        }
    }
    if (below != weights) {
        std::copy(below, below + degree + 1, weights);
    }
}

void matrix_weights(std::uint64_t degree, const DerivativeOrder& order, double xi, double* weights,
                    double* scratch) {
    modal_weights(degree, order, xi, weights, scratch);
    if (order.order == 1) {
        for (std::uint64_t j = 0; j <= degree; ++j) {
            weights[j] = (2.0 * weights[j]) / order.h;
        }
    }
}

} // namespace velk
