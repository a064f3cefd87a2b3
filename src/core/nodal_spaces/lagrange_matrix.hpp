// The change of basis from piecewise Lagrange to piecewise Legendre coefficients, written straight
// into the arrays of compressed sparse rows.
#pragma once

#include "../sparse_matrix_tools/csr_arrays.hpp"
#include "../worker_pool/stoppable_pieces.hpp"

#include <cstdint>

namespace velk {

// The matrix of lagrange_to_legendre (same shape ((p + 1) n_t) x N, same entries bit for bit,
// explicit zeros and the summed entry of a periodic basis with n_t = 1 included, same order):
// row a n_t + u holds S(k, a) at the column of local node k of interval u. Refuses degree 0
// (Refusal, before the periodic checks, which it shares with lagrange_to_legendre), a degree
// whose Vandermonde matrix lagrange_to_legendre fails to invert (Refusal, before any storage is
// taken) and storage beyond the machine's memory. Rows are written in pieces, on the worker pool
// where they are many, asking `should_stop` between pieces (stoppable_pieces.hpp): a stopped call
// frees what it took and throws BatchStopped.
CsrArrays lagrange_matrix(std::uint64_t degree, std::uint64_t n_t, bool periodic,
                          const StopCheck& should_stop = {});

} // namespace velk
