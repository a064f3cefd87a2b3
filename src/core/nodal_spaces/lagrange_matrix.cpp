#include "lagrange_matrix.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../sparse_matrix_tools/csr_rows_in_pieces.hpp"
#include "lagrange_basis.hpp"
#include "lagrange_to_legendre.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velk {

CsrArrays lagrange_matrix(std::uint64_t degree, std::uint64_t n_t, bool periodic,
                          const StopCheck& should_stop) {
    if (degree == 0) {
        throw Refusal("lagrange_matrix needs degree >= 1: a Lagrange space of degree 0 has no "
                      "nodes at the interval ends");
    }
    if (periodic) {
        refuse_invalid_periodic(degree, n_t == 0, periodic_interval_refusal);
    }
    const std::uint64_t p = degree;
    const std::uint64_t order = checked_sum(p, 1, "degree + 1");
    const std::uint64_t nodes = lagrange_point_count(degree, n_t, periodic);
    const std::uint64_t rows = checked_product(n_t, order, "n_t*(degree + 1)");
    // With n_t = 1 and periodic the first and last node are one: p entries per row.
    const std::uint64_t per_row = periodic && n_t == 1 ? p : order;
    const std::uint64_t entries = checked_product(rows, per_row, "the entry count");
    // The Vandermonde matrix of the equispaced nodes is singular to working precision from degree
    // 60 on; beyond this its O(degree^3) inversion is not even tried.
    constexpr std::uint64_t highest_degree_tried = 200;
    const std::optional<std::vector<double>> table =
        degree <= highest_degree_tried ? legendre_coefficients_of_lagrange_nodes(degree)
                                       : std::nullopt;
    if (!table) {
        throw Refusal("lagrange_matrix: degree " + std::to_string(degree) +
                      " is too high for equispaced Lagrange nodes, whose Vandermonde matrix "
                      "cannot be inverted in double precision from about degree 60 on; use a "
                      "lower degree");
    }
    const std::vector<double>& s = *table;
    CsrArrays arrays = make_csr_arrays(rows, nodes, entries, "the change-of-basis matrix");
    if (rows == 0) {
        return arrays;
    }
    // Row a*n_t + u: Legendre degree a on interval u.
    const auto write_row = [&](std::uint64_t a, std::uint64_t u, auto& out) {
        const bool wraps = periodic && u == n_t - 1;
        if (wraps && n_t == 1) {
            // Nodes 0 and p are both node 0: their sum, as the triplet route sums them.
            out.put(0, s[a] + s[p * order + a]);
            for (std::uint64_t k = 1; k < p; ++k) {
                out.put(k, s[k * order + a]);
            }
        } else if (wraps) {
            // The last node is node 0, the smallest column.
            out.put(0, s[p * order + a]);
            for (std::uint64_t k = 0; k < p; ++k) {
                out.put(u * p + k, s[k * order + a]);
            }
        } else {
            for (std::uint64_t k = 0; k <= p; ++k) {
                out.put(u * p + k, s[k * order + a]);
            }
        }
    };
    write_csr_rows(
        arrays, per_row, should_stop, [&](std::uint64_t row) { return row * per_row; },
        [&](std::uint64_t first, std::uint64_t count, auto& out) {
            std::uint64_t a = first / n_t;
            std::uint64_t u = first % n_t;
            for (std::uint64_t row = 0; row < count; ++row) {
                write_row(a, u, out);
                out.end_row();
                if (++u == n_t) {
                    u = 0;
                    ++a;
                }
            }
        });
    return arrays;
}

} // namespace velk
