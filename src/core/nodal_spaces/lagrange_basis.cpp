/*
 * Counts, checks and builds equispaced node sets. make_lagrange_basis passes through
 * check_lagrange_points, which takes its count from lagrange_point_count, before it reserves
 * storage, and then fills the points interval by interval. append_equispaced does the node
 * arithmetic both there and in reference_nodes.
 */
#include "lagrange_basis.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../memory_limit.hpp"

namespace velk {

namespace {

// Appends the nodes k = first .. last of [a, b] split into p equal parts, in the operation order
// that every caller relies on bit for bit.
void append_equispaced(std::vector<double>& out, double a, double b, std::uint64_t p,
                       std::uint64_t first, std::uint64_t last) {
    const double width = b - a;
    const double parts = static_cast<double>(p);
    for (std::uint64_t k = first; k <= last; ++k) {
        // The product comes before the division: on [-1, 1] with p = 4, k = 3 gives (3*2)/4 - 1 =
        // 0.5, and k = p gives exactly 1.
        out.push_back((static_cast<double>(k) * width) / parts + a);
    }
}

} // namespace

void refuse_invalid_periodic(std::uint64_t degree, bool any_count_zero, const char* n_t_refusal) {
    if (degree == 0) {
        throw Refusal(periodic_degree_refusal);
    }
    if (any_count_zero) {
        throw Refusal(n_t_refusal);
    }
}

std::uint64_t lagrange_point_count(std::uint64_t degree, std::uint64_t n_t, bool periodic) {
    const std::uint64_t interior = checked_product(n_t, degree, "n_t*degree");
    return periodic ? interior : checked_sum(interior, 1, "n_t*degree + 1");
}

std::uint64_t check_lagrange_points(std::uint64_t degree, std::uint64_t n_t, bool periodic,
                                    std::uint64_t caller_bytes_each, std::string_view what) {
    if (periodic) {
        refuse_invalid_periodic(degree, n_t == 0, periodic_interval_refusal);
    }
    const std::uint64_t count = lagrange_point_count(degree, n_t, periodic);
    require_memory(count, sizeof(double) + caller_bytes_each, what);
    return count;
}

LagrangeBasis make_lagrange_basis(std::uint64_t degree, std::uint64_t n_t, double T,
                                  bool periodic) {
    const std::uint64_t count =
        check_lagrange_points(degree, n_t, periodic, 0, "the Lagrange points");

    LagrangeBasis basis{{}, degree, n_t, periodic};
    basis.points.reserve(count);
    if (degree > 0) {
        // A continuous basis may have n_t = 0: the loop then does not run, h goes unused and T is
        // the only point.
        const double h = T / static_cast<double>(n_t);
        for (std::uint64_t i = 0; i < n_t; ++i) {
            const double a = static_cast<double>(i) * h;
            // Stops at degree - 1 because the right end is node 0 of the next interval and would
            // be stored twice. T = 2, n_t = 2, degree 2 gives 0, 0.5, 1, 1.5 here. The guard on
            // degree keeps the subtraction from wrapping.
            append_equispaced(basis.points, a, h + a, degree, 0, degree - 1);
        }
    }
    if (!periodic) {
        // T is stored as given, since the rounded h + a of the last interval may differ from it.
        basis.points.push_back(T);
    }
    return basis;
}

std::vector<double> reference_nodes(std::uint64_t degree) {
    std::vector<double> nodes;
    nodes.reserve(degree + 1);
    append_equispaced(nodes, -1.0, 1.0, degree, 0, degree);
    return nodes;
}

} // namespace velk
