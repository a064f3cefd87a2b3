// The sparse evaluation matrix of a piecewise Legendre space at a batch of times.
#pragma once

#include "../sparse_matrix_tools/csr_arrays.hpp"
#include "../strided_doubles.hpp"
#include "../worker_pool/stoppable_pieces.hpp"
#include "piecewise_legendre.hpp"

#include <cstdint>

namespace velk {

// E of shape (times.count, n_t*(degree+1)) in compressed rows, with E @ c the order-th
// t-derivative at each time of the expansion with coefficients c (to rounding: evaluate_field sums
// the same products in the same order, but scales order 1 after the sum). Row k holds the
// degree+1 weights at times[k] (matrix_weights in modal_weights.hpp) in the columns i + n_t*j of
// its interval i, ascending; every entry is kept, zeros too, so that all rows have one structure:
// canonical CSR (sorted, no duplicates). Times are located as evaluate_batch locates them.
// Refuses a space without intervals if there are times, and storage beyond the machine's memory,
// before taking any or reading a time. Strided times are read where they are, a piece at a time.
// Large batches are filled on the worker pool. Between pieces of pool_piece_size times it asks
// `should_stop` (stoppable_pieces.hpp); a stopped call frees what it took and throws BatchStopped.
CsrArrays evaluation_matrix(const PiecewiseLegendre& space, std::uint64_t order,
                            const StridedDoubles& times, const StopCheck& should_stop = {});

} // namespace velk
