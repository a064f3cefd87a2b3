// A Legendre polynomial on a part of its interval, written again in the Legendre basis of that
// part: P_b(alpha + beta x) = sum over c <= b of S(b, c) P_c(x), for the affine map x -> alpha +
// beta x of [-1, 1] onto the part. The transfer between two partitions is made of these tables.
#pragma once

#include <cmath>
#include <cstdint>

namespace velk {

// Fills s[b*(degree + 1) + c] with S(b, c) for b, c <= degree (0 where c > b), and m alike with
// the same recurrence run on absolute values: a bound on the size of the terms that each S(b, c)
// sums, so that |computed - exact| <= (a few units of rounding)*(b + 1)*m(b, c).
// The recurrence is the three-term one of P_b with y = alpha + beta x, and x P_c =
// ((c + 1) P_(c+1) + c P_(c-1))/(2c + 1) (A-S 22.7.10), so that
//   S(b + 1, c) = ((2b + 1) (alpha S(b, c) + beta (c/(2c - 1) S(b, c - 1) +
//                 (c + 1)/(2c + 3) S(b, c + 1))) - b S(b - 1, c))/(b + 1).
// With alpha exactly 0 (a part centred in the interval) the entries of odd b + c are exactly 0.
template <class Real>
void legendre_reexpansion(std::uint64_t degree, Real alpha, Real beta, Real* s, Real* m) {
    const std::uint64_t order = degree + 1;
    for (std::uint64_t e = 0; e < order * order; ++e) {
        s[e] = 0;
        m[e] = 0;
    }
    s[0] = 1;
    m[0] = 1;
    if (degree == 0) {
        return;
    }
    const Real abs_alpha = std::fabs(alpha);
    const Real abs_beta = std::fabs(beta);
    s[order] = alpha;
    s[order + 1] = beta;
    m[order] = abs_alpha;
    m[order + 1] = abs_beta;
    for (std::uint64_t b = 1; b < degree; ++b) {
        const Real* now = s + b * order;
        const Real* before = s + (b - 1) * order;
        const Real* now_m = m + b * order;
        const Real* before_m = m + (b - 1) * order;
        Real* next = s + (b + 1) * order;
        Real* next_m = m + (b + 1) * order;
        const auto bb = static_cast<Real>(b);
        for (std::uint64_t c = 0; c <= b + 1; ++c) {
            const auto cc = static_cast<Real>(c);
            Real shifted = 0;   // x times the expansion of P_b, at P_c
            Real shifted_m = 0; // the same on absolute values
            if (c >= 1) {
                const Real weight = cc / (2 * cc - 1);
                shifted += weight * now[c - 1];
                shifted_m += weight * now_m[c - 1];
            }
            if (c + 1 <= b) {
                const Real weight = (cc + 1) / (2 * cc + 3);
                shifted += weight * now[c + 1];
                shifted_m += weight * now_m[c + 1];
            }
            const Real y = c <= b ? alpha * now[c] + beta * shifted : beta * shifted;
            const Real y_m = c <= b ? abs_alpha * now_m[c] + abs_beta * shifted_m
                                    : abs_beta * shifted_m;
            const Real lower = c <= b - 1 ? bb * before[c] : Real(0);
            const Real lower_m = c <= b - 1 ? bb * before_m[c] : Real(0);
            next[c] = ((2 * bb + 1) * y - lower) / (bb + 1);
            next_m[c] = ((2 * bb + 1) * y_m + lower_m) / (bb + 1);
        }
    }
}

} // namespace velk
