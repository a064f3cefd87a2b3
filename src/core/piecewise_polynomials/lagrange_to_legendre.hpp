// Change of basis from piecewise Lagrange (nodal) coefficients to piecewise Legendre coefficients.
#pragma once

#include "../sparse_matrix_tools/compressed_row_matrix.hpp"
#include "lagrange_basis.hpp"

namespace velk {

// The matrix M with c = M*y: y holds the nodal coefficients of `basis` (degree p, n_t intervals,
// continuous or periodic, N nodes), c the Legendre coefficients in coefficient layout, the
// coefficient of P_a on interval u at row a*n_t + u. Shape ((p + 1)*n_t) x N. Each row holds the
// p + 1 coefficients of one interval, zeros included; with periodic and n_t = 1 the two entries on
// column 0 are summed and stored even when the sum is 0.0. Only the counts and periodicity of
// `basis` are read. Internal failures: degree 0, and (never for equispaced nodes in practice) a
// singular Vandermonde matrix. Throws CountOverflow when a count does not fit in 64 bits,
// StorageRefusal when the entries need more than the machine's memory.
CompressedRowMatrix lagrange_to_legendre(const LagrangeBasis& basis);

// The number of triplets that M is assembled from for degree p and n_t intervals, n_t*(p + 1)^2
// (the largest count if that overflows), after the same internal failure for degree 0 and the same
// CountOverflow checks. Needs no basis, so that callers can check it first.
std::uint64_t lagrange_to_legendre_entry_count(std::uint64_t degree, std::uint64_t n_t);

} // namespace velk
