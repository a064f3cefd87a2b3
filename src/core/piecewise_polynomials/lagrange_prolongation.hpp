// Prolongation of piecewise Lagrange coefficients from a coarse partition of [0, 1] to a fine one.
#pragma once

#include "../sparse_matrix_tools/compressed_row_matrix.hpp"
#include "lagrange_basis.hpp"

#include <cstdint>

namespace velk {

// The matrix P that maps the nodal coefficients of `coarse` (degree p, nt_coarse intervals of
// [0, 1], continuous or periodic) to those of the interpolant of the same degree on nt_fine equal
// intervals with the same periodicity: entry (v, g) is coarse basis function g at fine node v.
// Rows: nt_fine*p + 1 (nt_fine*p when periodic); columns: the coarse node count. Only the counts
// and periodicity of `coarse` are read, not its coordinates. The partitions need not be nested.
// Exact zeros are not stored; in a periodic matrix with one coarse interval the two values that
// fall on column 0 are summed. Internal failures, in this order: degree 0, nt_coarse 0, nt_fine 0.
// Throws CountOverflow when nt_fine*p + 1 or nt_coarse*p does not fit in 64 bits, StorageRefusal
// when the entries may need more than the machine's memory.
CompressedRowMatrix lagrange_prolongation(const LagrangeBasis& coarse, std::uint64_t nt_fine);

// The most entries that matrix can have for a coarse basis of this degree, interval count and
// periodicity, rows*(p + 1) (the largest count if that overflows), after the same internal
// failures and CountOverflow checks. Needs no basis, so that callers can check it first.
std::uint64_t lagrange_prolongation_entry_bound(std::uint64_t degree, std::uint64_t nt_coarse,
                                                std::uint64_t nt_fine, bool periodic);

} // namespace velk
