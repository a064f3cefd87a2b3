// Piecewise Lagrange node sets of degree p on [0, T] cut into n_t equal intervals, continuous or
// periodic, and their global node numbering.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velk {

// Node coordinates in global order: local node k of interval i is node i*p + k (modulo n_t*p when
// periodic). A continuous basis has n_t*p + 1 nodes, its last being T itself; a periodic one has
// n_t*p, the node at T being node 0. Periodic bases have degree >= 1 and n_t >= 1.
struct LagrangeBasis {
    std::vector<double> points;
    std::uint64_t degree = 0;
    std::uint64_t n_t = 0;
    bool periodic = false;
};

// n_t*p + 1 (continuous) or n_t*p (periodic); throws CountOverflow when it does not fit in 64 bits.
std::uint64_t lagrange_point_count(std::uint64_t degree, std::uint64_t n_t, bool periodic);

// The checks of the Lagrange points, in their stated order: a periodic basis needs degree >= 1,
// then n_t >= 1 (Refusal); the point count must fit in 64 bits (CountOverflow); the points, with
// `caller_bytes_each` more bytes per point that the caller keeps for them, must fit in the
// machine's memory (StorageRefusal naming `what`). Returns the point count.
std::uint64_t check_lagrange_points(std::uint64_t degree, std::uint64_t n_t, bool periodic,
                                    std::uint64_t caller_bytes_each, std::string_view what);

// The nodes of interval i, for k < p, are x = (k*(b_i - a_i))/p + a_i with a_i = i*h, b_i = h + a_i
// and h = T/n_t, evaluated in exactly that order; a continuous basis ends with T as given.
// Runs check_lagrange_points first (with no bytes of the caller's).
LagrangeBasis make_lagrange_basis(std::uint64_t degree, std::uint64_t n_t, double T, bool periodic);

// The p + 1 equispaced nodes of [-1, 1], x_k = (k*(1 - (-1)))/p + (-1), ends exact. degree >= 1.
std::vector<double> reference_nodes(std::uint64_t degree);

// Global index of local node k (0 <= k <= p) of interval i.
inline std::uint64_t global_node(const LagrangeBasis& basis, std::uint64_t interval,
                                 std::uint64_t local) {
    const std::uint64_t index = interval * basis.degree + local;
    return basis.periodic ? index % (basis.n_t * basis.degree) : index;
}

// The refusals of every producer that builds a periodic basis; `n_t_refusal` is the producer's text
// for a zero interval count.
void refuse_invalid_periodic(std::uint64_t degree, bool any_count_zero, const char* n_t_refusal);

inline constexpr const char* periodic_degree_refusal =
    "Periodic Lagrange bases require polynomial degree at least 1";
inline constexpr const char* periodic_interval_refusal =
    "Periodic Lagrange bases require at least one interval";

} // namespace velk
