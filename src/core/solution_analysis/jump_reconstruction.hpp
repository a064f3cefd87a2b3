// The jumps of a field at the interval ends, the Radau reconstruction of a dG(q) solution and its
// error indicators (Makridakis and Nochetto's reconstruction; the estimator is the norm of the
// reconstruction's difference from U on each interval). With the jump [U]_i = U(t_i+) - U(t_i-) at
// t_i and U(t_0-) the initial value, on I_i
//   Û = U - [U]_i theta_i,  theta_i = (-1)^{q+1} (P_{q+1} - P_q)/2 of the local coordinate,
// so that theta_i is 1 at t_i+ and 0 at t_{i+1}-: Û(t_i+) = U(t_i-), Û(t_{i+1}-) = U(t_{i+1}-), and
// ||theta_i||^2 over I_i = h_i/8 (2/(2q + 3) + 2/(2q + 1)). One-sided values are the sums of the
// coefficients with P_j(-1) = (-1)^j and P_j(1) = 1, from -0.0 in increasing j, as field_end_values
// forms them, so a jump equals the difference of end values bit for bit. Results are row-major
// (row r of component c at out[r*m + c]); work is cut as in solution_integrals.hpp.
#pragma once

#include "solution_integrals.hpp"

#include <span>

namespace velk {

// The jumps of each component: without `initial` at t_1 ... t_{n_t - 1}, out holding
// (n_t - 1)*m doubles (none for n_t = 0); with it U(t_0+) - initial first, n_t*m doubles.
void write_jumps(const PiecewiseLegendre& space, const FieldCoefficients& c,
                 const InitialValues* initial, std::span<double> out,
                 const StopCheck& should_stop = {});

// The coefficients of Û in the space of degree q + 1 on the same partition, n_t*(q + 2) rows of m:
// modes below q as they are, mode q plus and mode q + 1 minus (-1)^{q+1} [U]_i/2.
void write_radau_reconstruction(const PiecewiseLegendre& space, const FieldCoefficients& c,
                                InitialValues initial, std::span<double> out,
                                const StopCheck& should_stop = {});

// ||theta_i|| over an interval of length h in a space of degree q: sqrt(|h| (1/(2q + 3) +
// 1/(2q + 1))/4).
double reconstruction_bubble_norm(std::uint64_t degree, double h);

// The indicators eta_i = |[U]_i| ||theta_i||, n_t of them, with |x| the Euclidean norm over the
// components.
void write_error_indicators(const PiecewiseLegendre& space, const FieldCoefficients& c,
                            InitialValues initial, std::span<double> out,
                            const StopCheck& should_stop = {});

// The same in the norm of a spatial mass matrix M: from the jumps x_i (row-major, n_t rows of m)
// and the products M x_i (component c of interval i in `weighted`, as coefficients are read),
// out[i] = sqrt(sum over c of x_i[c] (M x_i)[c]) ||theta_i||, the sum from -0.0 in increasing c;
// NaN where it is negative (an M that is not positive semidefinite).
void scale_error_indicators(const PiecewiseLegendre& space, std::span<const double> jumps,
                            const FieldCoefficients& weighted, std::span<double> out);

} // namespace velk
