// The L2 projection between piecewise Legendre spaces on any two partitions of one span, given by
// their ends: computed piece by piece on the common refinement of both partitions.
#pragma once

#include "../sparse_matrix_tools/csr_arrays.hpp"
#include "../worker_pool/stoppable_pieces.hpp"

#include <cstdint>
#include <span>

namespace velk {

// One side of a transfer: the degree and the n_t + 1 ends of its intervals, strictly increasing.
struct TransferSide {
    std::uint64_t degree = 0;
    std::span<const double> ends;
};

// The matrix R of shape (target n, source n), n = n_t*(degree + 1) in coefficient layout, with R c
// the L2 projection onto `target` of the expansion c of `source`: entry (I + N_t a, i + N_s b) =
// (2a + 1)/h_I * int over the piece [l, r] = I and i of P_b(xi_i(t)) P_a(xi_I(t)) dt, for every
// pair of intervals that overlap in more than a point. In canonical form (columns ascending in a
// row); an entry is left out where it is exactly 0 (orthogonality where one interval holds the
// other, parity where the piece is centred in it) or rounding noise (below the rounding of the
// terms it sums: a vanishing integral such as P_2 over either half of its interval).
// On each piece, P_b(xi_i) = sum_c S(b, c) P_c(zeta) and P_a(xi_I) alike
// (legendre_reexpansion.hpp), from the piece's place within each interval (alpha, beta, from
// differences of the ends, each rounded relative to its own size); so an entry is the projection
// for these ends to within a few units of rounding of the block's scale:
//   target interval inside the source one (I within i): S_i(b, a);
//   source inside target (i within I, beta = h_i/h_I):  (2a + 1) beta S_I(a, b)/(2b + 1);
//   the same interval:                                   1 where a = b;
//   otherwise (beta = (r - l)/h_I):   (2a + 1) beta sum_c S_I(a, c) S_i(b, c)/(2c + 1).
// So where target contains source (its ends among target's, degree at least source's) the
// function is kept to rounding, and restriction after prolongation is the identity to rounding.
// Equal degrees up to 5 run with the degree known when compiling. For equal degrees up to 16,
// target intervals that lie inside one source interval (as in every refinement) or are made of a
// few whole ones (as in the restriction back) get their blocks in batches, several re-expansions
// computed side by side with the same operations as one at a time. Other pieces take their block
// from the two made last where they sit alike (equal steps, midpoint halves).
// Preconditions (an internal failure otherwise): at least 2 ends each, the same first and last
// end. Refuses storage beyond the machine's memory (StorageRefusal). O(N_s + N_t) pieces, in runs
// of target intervals on the worker pool where there are several, each run walked twice: to count
// its entries, then to write them where the counts put them, so that no blocks are stored in
// between; `should_stop` is asked between runs (run_pieces, stoppable_pieces.hpp).
CsrArrays transfer_on_ends(const TransferSide& source, const TransferSide& target,
                           const StopCheck& should_stop = {});

} // namespace velk
