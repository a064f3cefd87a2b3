// Prolongation of piecewise Lagrange coefficients from a coarse partition of [0, 1] to a fine one.
#pragma once

#include "../sparse_matrix_tools/compressed_row_matrix.hpp"
#include "lagrange_basis.hpp"

#include <cstdint>
#include <string_view>

namespace velk {

// The matrix P that maps the nodal coefficients of `coarse` (degree p, nt_coarse intervals of
// [0, 1], continuous or periodic) to those of the interpolant of the same degree on nt_fine equal
// intervals with the same periodicity: entry (v, g) is coarse basis function g at fine node v.
// Rows: nt_fine*p + 1 (nt_fine*p when periodic); columns: the coarse node count. Only the counts
// and periodicity of `coarse` are read, not its coordinates. The partitions need not be nested.
// Exact zeros are not stored; in a periodic matrix with one coarse interval the two values that
// fall on column 0 are summed. Runs check_lagrange_prolongation first (with no bytes of the
// caller's).
CompressedRowMatrix lagrange_prolongation(const LagrangeBasis& coarse, std::uint64_t nt_fine);

// The checks of the prolongation, in their stated order, before any point or entry is made: for a
// periodic basis degree >= 1, then positive interval counts (Refusal); the coarse point count
// (CountOverflow); degree 0, nt_coarse 0, nt_fine 0 (internal failures); the fine node count and
// the column numbers (CountOverflow); the storage of rows*(p + 1) entries, the most the matrix can
// have, with `caller_bytes_per_entry` more per entry that the caller keeps (StorageRefusal naming
// `what`).
void check_lagrange_prolongation(std::uint64_t degree, std::uint64_t nt_coarse,
                                 std::uint64_t nt_fine, bool periodic,
                                 std::uint64_t caller_bytes_per_entry, std::string_view what);

inline constexpr const char* periodic_prolongation_interval_refusal =
    "Periodic Lagrange prolongation requires positive interval counts";

} // namespace velk
