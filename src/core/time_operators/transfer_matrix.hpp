// The L2 projection between two piecewise Legendre spaces on the same span, of any degrees and
// partitions: prolongation (coarse to fine) and restriction (fine to coarse) for multigrid in
// time in the modal basis.
#pragma once

#include "../modal_evaluation/piecewise_legendre.hpp"
#include "../sparse_matrix_tools/csr_arrays.hpp"
#include "../worker_pool/stoppable_pieces.hpp"

namespace velk {

// The matrix R of shape (target n, source n) with R c the L2 projection onto `target` of the
// expansion c of `source`: entry (I + N_t a, i + N_s b) = (2a + 1)/h_t * int over I and i of
// P_b P_a dt, for target interval I and source interval i that overlap in more than a point.
// Every such pair's entries are kept except those that come out exactly 0.0: the ones that
// vanish by orthogonality where one interval holds the other (and the odd ones where it sits in
// its middle) are exactly 0.0 here. Where `target` contains `source` (N_t a multiple of N_s, degree
// at least the source's) the result is exact to rounding, and restriction after prolongation is
// the identity to rounding. The integrals use Gauss rules in long double in a unit of length
// in which both partitions have integer ends, so that their geometry is exact; the pattern of
// overlaps repeats gcd(N_t, N_s) times and is computed once. T takes no part (the caller sees
// that both spaces share it); refuses degrees beyond the Gauss rules (Refusal) and storage beyond
// the machine's memory (StorageRefusal). The integrals go pair by pair of intervals, the rows of a
// large pair's block in pieces on the worker pool, and the rows of the matrix in pieces, asking
// `should_stop` in between (stoppable_pieces.hpp): a stopped call frees what it took and throws
// BatchStopped.
// Where either space has uneven steps, the same projection on the pieces of both partitions
// (partition_transfer.hpp, in runs on the pool that ask `should_stop` in between); the spans must
// be the same (see same_span; an internal failure otherwise: callers refuse first).
CsrArrays transfer_matrix(const PiecewiseLegendre& source, const PiecewiseLegendre& target,
                          const StopCheck& should_stop = {});

// Whether two partitions have the same first and the same last end.
bool same_span(const TimePartition& a, const TimePartition& b);

} // namespace velk
