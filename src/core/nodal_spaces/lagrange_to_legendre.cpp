#include "lagrange_to_legendre.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../memory_limit.hpp"
#include "../modal_evaluation/legendre_polynomials.hpp"
#include "../sparse_matrix_tools/block_grid.hpp"

// The same inverse on every processor: Eigen's vector kernels for ARM fuse multiplications and
// additions (NEON's fused multiply-add, which -ffp-contract=off does not reach), and so changed
// its last bits there. Its scalar code gives what its SSE2 kernels give on x86-64, bit for bit
// (scripts/test_aarch64.sh compares the two processors). This is the only file that uses Eigen.
#define EIGEN_DONT_VECTORIZE
#include <Eigen/Dense>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace velk {

namespace {

// S(k, a): the coefficient of P_a in the Lagrange polynomial of reference node x_k. Fixed tables
// for p = 1 and 2; for larger p the inverse of V(j, i) = P_j(x_i), since V^-1 maps values at the
// nodes to Legendre coefficients. The tables hold the exact values (S(1, 1) = 0.0 for p = 2),
// which a computed inverse would only approximate. Nothing where V is singular to working
// precision. Requires 1 <= p and (p + 1)^2 within 64 bits.
std::optional<Eigen::MatrixXd> legendre_coefficients_of_lagrange_polynomials(std::uint64_t p) {
    const auto order = static_cast<Eigen::Index>(p + 1);
    if (p == 1) {
        Eigen::MatrixXd s(2, 2);
        s << 0.5, -0.5, //
            0.5, 0.5;
        return s;
    }
    if (p == 2) {
        const double sixth = 1.0 / 6.0;
        const double third = 1.0 / 3.0;
        const double two_thirds = 2.0 / 3.0;
        Eigen::MatrixXd s(3, 3);
        s << sixth, -0.5, third,          //
            two_thirds, 0.0, -two_thirds, //
            sixth, 0.5, third;
        return s;
    }

    const std::vector<double> nodes = reference_nodes(p);
    Eigen::MatrixXd vandermonde(order, order);
    for (Eigen::Index i = 0; i < order; ++i) {
        const double x = nodes[static_cast<std::size_t>(i)];
        // One upward pass of the recurrence per node gives every P_j(x_i).
        steps::for_each_legendre_value<ScalarLanes>(p, x, [&](std::uint64_t j, double value) {
            vandermonde(static_cast<Eigen::Index>(j), i) = value;
        });
    }
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(vandermonde);
    if (!lu.isInvertible()) {
        return std::nullopt;
    }
    return Eigen::MatrixXd(lu.inverse());
}

constexpr const char* singular_vandermonde =
    "Failed to invert Vandermonde matrix for Lagrange to Legendre conversion.";

// The rows of Legendre degree a: row u holds S(k, a) at the column of local node k of interval u,
// every value added, zeros too.
CompressedRowMatrix legendre_degree_block(const LagrangeBasis& basis, const Eigen::MatrixXd& s,
                                          std::uint64_t a, std::uint64_t entry_count) {
    const std::uint64_t p = basis.degree;
    TripletMatrix triplets{basis.n_t, basis.points.size()};
    triplets.reserve(entry_count);
    for (std::uint64_t u = 0; u < basis.n_t; ++u) {
        for (std::uint64_t k = 0; k <= p; ++k) {
            triplets.add_entry(u, global_node(basis, u, k),
                               s(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(a)));
        }
    }
    return to_compressed_rows(std::move(triplets));
}

// n_t*(p + 1)^2, the largest count if that overflows, after the checks of the counts.
std::uint64_t entry_count(std::uint64_t p, std::uint64_t n_t) {
    if (p == 0) {
        fail("Lagrange to Legendre conversion not meaningful for degree 0");
    }
    const std::uint64_t order = checked_sum(p, 1, "degree + 1");
    checked_product(order, order, "(degree + 1)^2"); // the entries of S, and its index range
    checked_product(n_t, p, "n_t*degree");           // the node numbers
    // The entries of one block, and the row count of the result.
    const std::uint64_t block_entries = checked_product(n_t, order, "n_t*(degree + 1)");
    return saturating_product(block_entries, order);
}

} // namespace

std::optional<std::vector<double>> legendre_coefficients_of_lagrange_nodes(std::uint64_t degree) {
    const std::optional<Eigen::MatrixXd> inverse =
        legendre_coefficients_of_lagrange_polynomials(degree);
    if (!inverse) {
        return std::nullopt;
    }
    const Eigen::MatrixXd& s = *inverse;
    std::vector<double> table(static_cast<std::size_t>(s.size()));
    for (Eigen::Index k = 0; k < s.rows(); ++k) {
        for (Eigen::Index a = 0; a < s.cols(); ++a) {
            table[static_cast<std::size_t>(k * s.cols() + a)] = s(k, a);
        }
    }
    return table;
}

void check_lagrange_to_legendre(std::uint64_t degree, std::uint64_t n_t, bool periodic,
                                std::uint64_t caller_bytes_per_entry, std::string_view what) {
    if (periodic) {
        refuse_invalid_periodic(degree, n_t == 0, periodic_interval_refusal);
    }
    lagrange_point_count(degree, n_t, periodic);
    require_memory(entry_count(degree, n_t), sparse_result_bytes_per_entry + caller_bytes_per_entry,
                   what);
}

CompressedRowMatrix lagrange_to_legendre(const LagrangeBasis& basis) {
    // All of it up front, so that a matrix too large for the machine is refused at once.
    check_lagrange_to_legendre(basis.degree, basis.n_t, basis.periodic, 0,
                               "the entries of the change-of-basis matrix");
    const std::uint64_t p = basis.degree;
    const std::uint64_t order = p + 1;
    const std::uint64_t block_entries = basis.n_t * order;

    const std::optional<Eigen::MatrixXd> inverse = legendre_coefficients_of_lagrange_polynomials(p);
    if (!inverse) {
        fail(singular_vandermonde);
    }
    const Eigen::MatrixXd& s = *inverse;
    std::vector<CompressedRowMatrix> blocks;
    blocks.reserve(order);
    for (std::uint64_t a = 0; a <= p; ++a) {
        blocks.push_back(legendre_degree_block(basis, s, a, block_entries));
    }
    const BlockGrid grid = make_block_grid(
        order, 1,
        [&](std::uint64_t a, std::uint64_t) -> const CompressedRowMatrix& { return blocks[a]; });
    return assemble_block_grid(grid);
}

} // namespace velk
