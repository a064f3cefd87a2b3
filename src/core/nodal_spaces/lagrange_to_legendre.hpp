// Change of basis from piecewise Lagrange (nodal) coefficients to piecewise Legendre coefficients.
#pragma once

#include "../sparse_matrix_tools/compressed_row_matrix.hpp"
#include "lagrange_basis.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velk {

// The matrix M with c = M*y: y holds the nodal coefficients of `basis` (degree p, n_t intervals,
// continuous or periodic, N nodes), c the Legendre coefficients in coefficient layout, the
// coefficient of P_a on interval u at row a*n_t + u. Shape ((p + 1)*n_t) x N. Each row holds the
// p + 1 coefficients of one interval, zeros included; with periodic and n_t = 1 the two entries on
// column 0 are summed and stored even when the sum is 0.0. Only the counts and periodicity of
// `basis` are read. Runs check_lagrange_to_legendre first (with no bytes of the caller's); an
// internal failure where the Vandermonde matrix of the reference nodes is singular to working
// precision, as it is for the equispaced nodes from degree 60 on.
CompressedRowMatrix lagrange_to_legendre(const LagrangeBasis& basis);

// S(k, a), the coefficient of P_a in the Lagrange polynomial of reference node k, at k*(p + 1) + a:
// the values that lagrange_to_legendre stores, bit for bit; nothing where lagrange_to_legendre
// fails on a singular Vandermonde matrix. Requires 1 <= degree and (degree + 1)^2 within 64 bits.
std::optional<std::vector<double>> legendre_coefficients_of_lagrange_nodes(std::uint64_t degree);

// The checks of the change of basis, in their stated order, before any point or entry is made: for
// a periodic basis degree >= 1, then n_t >= 1 (Refusal); the point count (CountOverflow); degree 0
// (an internal failure); (p + 1)^2, n_t*p and n_t*(p + 1) (CountOverflow); the storage of the
// n_t*(p + 1)^2 triplets that M is assembled from, with `caller_bytes_per_entry` more per entry
// that the caller keeps (StorageRefusal naming `what`).
void check_lagrange_to_legendre(std::uint64_t degree, std::uint64_t n_t, bool periodic,
                                std::uint64_t caller_bytes_per_entry, std::string_view what);

} // namespace velk
