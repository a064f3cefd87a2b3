// Integrals of a field (m expansions in one piecewise Legendre space of degree q, coefficient j of
// interval i at row i + n_t*j) and its continuous antiderivative, by the closed forms of the modal
// basis on I_i = [t_i, t_i + h_i] with local coordinate xi:
//   int over I_i of P_j = h_i for j = 0 and 0 otherwise, so int over I_i of u = h_i c_{i,0};
//   int from -1 to xi of P_0 = P_0 + P_1, of P_j = (P_{j+1} - P_{j-1})/(2j + 1) for j >= 1.
// Results are row-major: row r of component c at out[r*m + c]. Large work goes to the worker pool
// in pieces of blocks of intervals fixed by n_t alone, so that every result is the same bit for bit
// on any number of threads; between pieces it asks `should_stop` (stoppable_pieces.hpp).
#pragma once

#include "../modal_evaluation/field_evaluation.hpp"
#include "../worker_pool/stoppable_pieces.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk {

// The value of each component at the start of the span, U(t_0) = values[c*step] (step 0: one value
// for every component).
struct InitialValues {
    const double* values = nullptr;
    std::ptrdiff_t step = 0;

    double operator[](std::uint64_t c) const {
        return values[static_cast<std::ptrdiff_t>(c) * step];
    }
};

// out[c] = the integral of component c from a to b, for a and b in the span with a at or before b
// along the partition (the caller checks both). Whole intervals count h_i c_{i,0}; the interval
// that holds a, and the one that holds b, count the integral of their piece from the local
// coordinate of a (or -1) to that of b (or 1); an interval whose both ends are reached counts as
// whole. The terms are added in order of interval with a compensated sum (compensated_sum.hpp), so
// the result is within a few roundings of the exact integral of the expansion. a == b gives 0.0.
// `out` holds m doubles.
void integrate_field(const PiecewiseLegendre& space, const FieldCoefficients& c, double a, double b,
                     std::span<double> out, const StopCheck& should_stop = {});

// out[i*m + c] = h_i c_{i,0} of component c: the integral over each interval, exact to rounding.
// `out` holds n_t*m doubles.
void write_interval_integrals(const PiecewiseLegendre& space, const FieldCoefficients& c,
                              std::span<double> out, const StopCheck& should_stop = {});

// The coefficients of U(t) = initial + int from t_0 to t of u in the space of degree q + 1 on the
// same partition, n_t*(q + 2) rows of m: on I_i, with the ratios r_j = c_{i,j}/(2j + 1) (c_{i,j}
// times 1/(2j + 1) rounded once: a multiplication, where a division costs several; 0 for j > q),
//   d_0 = U(t_i) + (h_i/2)(r_0 - r_1),  d_k = (h_i/2)(r_{k-1} - r_{k+1}) for k = 1 ... q + 1,
// where U(t_i) = initial + sum over l < i of h_l c_{l,0}, a compensated running sum. So U is
// continuous to rounding and its derivative is u. `out` holds n_t*(q + 2)*m doubles.
void write_antiderivative(const PiecewiseLegendre& space, const FieldCoefficients& c,
                          InitialValues initial, std::span<double> out,
                          const StopCheck& should_stop = {});

// Refuses (StorageRefusal) the per-degree weights of a degree that the machine cannot hold:
// coefficients as a zero-stride view can describe a space of any degree.
void require_degree_weights(const PiecewiseLegendre& space);

} // namespace velk
