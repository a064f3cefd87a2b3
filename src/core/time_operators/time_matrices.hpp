// The time matrices of a piecewise Legendre space in closed form, written straight into the arrays
// of compressed sparse rows. Rows are test functions, columns trial functions, both in coefficient
// layout: basis function P_j on interval i at index i + n_t*j. Every matrix is n x n with
// n = n_t*(degree + 1), in canonical form (columns ascending within a row, no duplicates), and
// holds exactly the entries that its formula does not make zero. h is the length of interval i:
// T / n_t as the kernel forms it for equal steps, the stored length of each interval otherwise
// (derivative and upwind do not depend on it). On the reference interval, with P_j(1) = 1,
// P_j(-1) = (-1)^j:
//   mass:       int P_b P_a dt = h/(2a + 1) where a = b (A-S 22.2.10);
//   derivative: int P_b' P_a dt = 2 where b > a and a + b is odd (P_b' is a sum of the
//               P_a of opposite parity below b, each with factor 2a + 1);
//   stiffness:  int P_b' P_a' dt = (2/h) k(k + 1), k = min(a, b), where a + b is even and k >= 1;
//   upwind:     the dG(p) operator: int u' v dt + (u(t_i+) - u(t_i-)) v(t_i+) on each interval i:
//               1 where b >= a and (-1)^(a+b) where b < a within the interval, -(-1)^a towards
//               interval i - 1 (none for interval 0, or interval n_t - 1 when periodic; with
//               n_t = 1 periodic the two fall on one block and are summed, zeros dropped).
#pragma once

#include "../modal_evaluation/piecewise_legendre.hpp"
#include "../sparse_matrix_tools/csr_arrays.hpp"
#include "../worker_pool/stoppable_pieces.hpp"

#include <cstdint>

namespace velk {

enum class TimeMatrix { mass, derivative, stiffness, upwind, upwind_periodic };

// The number of entries that `which` stores for `space` (CountOverflow beyond 64 bits).
std::uint64_t time_matrix_entries(const PiecewiseLegendre& space, TimeMatrix which);

// The matrix, after refusing its storage where the machine lacks it (StorageRefusal). Rows are
// written in pieces, on the worker pool where they are many, asking `should_stop` between pieces
// (stoppable_pieces.hpp): a stopped call frees what it took and throws BatchStopped.
CsrArrays time_matrix(const PiecewiseLegendre& space, TimeMatrix which,
                      const StopCheck& should_stop = {});

} // namespace velk
