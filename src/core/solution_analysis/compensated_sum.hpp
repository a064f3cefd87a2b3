// A running sum that carries the rounding error of each addition (compensated summation with
// Knuth's branch-free two-sum), so that integrals over a million intervals and the antiderivative's
// values at the interval ends stay within a few roundings of the exact sums instead of growing with
// the count.
#pragma once

#include <cmath>
#include <cstdint>

namespace velk {

struct CompensatedSum {
    double sum = 0.0;
    double carry = 0.0;

    // Two-sum: the rounding error of sum + x, exact in binary floating point whichever of the two
    // is larger in magnitude, without a branch; only the one addition to `sum` is on the chain
    // from one term to the next.
    void add(double x) {
        const double t = sum + x;
        const double x_part = t - sum;
        carry += (sum - (t - x_part)) + (x - x_part);
        sum = t;
    }
    void add(const CompensatedSum& other) {
        add(other.sum);
        carry += other.carry;
    }
    // The sum rounded once; an infinite or NaN sum as it is (its carry is then NaN).
    double value() const { return std::isfinite(sum) ? sum + carry : sum; }
};

} // namespace velk
