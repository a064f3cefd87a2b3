// Gauss-type quadrature rules on the reference interval [-1, 1]: Gauss-Legendre, Gauss-Lobatto
// and right Radau, with nodes and weights accurate to the last bit of a double for any count
// (computed in long double by Newton's method in the angle of each node, see the .cpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velk {

enum class QuadratureKind {
    gauss,   // exact to degree 2*points - 1; points >= 1
    lobatto, // both ends included; exact to degree 2*points - 3; points >= 2
    radau,   // right end included (Radau IIA); exact to degree 2*points - 2; points >= 1
};

// The largest count of points a rule is computed for: its cost grows as points^2.
inline constexpr std::uint64_t max_quadrature_points = 1000;

// The kind named `name` ("gauss", "lobatto", "radau"); a Refusal naming the three otherwise.
QuadratureKind quadrature_kind(std::string_view name);

// The smallest count of points of a kind: 2 for Lobatto, 1 otherwise.
std::uint64_t min_quadrature_points(QuadratureKind kind);

// Refuses (Refusal naming the allowed range) a count below the kind's minimum or above
// max_quadrature_points.
void check_quadrature_points(QuadratureKind kind, std::uint64_t points);

// A rule on [-1, 1], nodes ascending. `shifted[k]` is (1 + nodes[k])/2, the node's place in
// [0, 1], accurate relative to its own size also near -1 (where 1 + x cancels in x).
struct ReferenceRule {
    std::vector<long double> nodes;
    std::vector<long double> shifted;
    std::vector<long double> weights;
};

// The rule of `points` points of `kind`, after check_quadrature_points.
ReferenceRule reference_rule(QuadratureKind kind, std::uint64_t points);

} // namespace velk
