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

// Two doubles in one vector register (SSE2 on x86-64, NEON on ARM): every lane is rounded as the
// scalar operation on the same operands rounds it, and nothing is fused (the build turns
// contraction off), so lane k of a pair computation gives the bits of the scalar one.
typedef double DoublePair __attribute__((vector_size(2 * sizeof(double))));

// Two CompensatedSums side by side, one per lane: the same additions, the same bits, in half the
// instructions.
struct CompensatedPair {
    DoublePair sum{};
    DoublePair carry{};

    void add(DoublePair x) {
        const DoublePair t = sum + x;
        const DoublePair x_part = t - sum;
        carry += (sum - (t - x_part)) + (x - x_part);
        sum = t;
    }
    CompensatedSum lane(int k) const { return {sum[k], carry[k]}; }
    // Whether both sums are finite: then so was every sum before them (an infinite or NaN sum
    // stays so under addition), and value() was sum + carry all along.
    bool finite() const {
        const DoublePair zero = sum - sum; // 0 exactly for a finite sum, NaN otherwise
        return zero[0] == 0.0 && zero[1] == 0.0;
    }
};

} // namespace velk
