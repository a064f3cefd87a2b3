#include "gauss_quadrature.hpp"

#include "../failure.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

// Accuracy. Near an end of [-1, 1] a node x lies within about 1/points^2 of it, and its weight
// depends on 1 - x^2 (or 1 + x): a node held as x alone, even in long double, loses that
// difference to cancellation (about 10 ulps of a double at 200 points). Each node is therefore
// held by its angle phi from the nearer end, x = +-cos(phi), with y = 1 - cos(phi) = 2 sin^2(phi/2)
// accurate relative to its own size, and the Legendre polynomials are evaluated at 1 - y by their
// recurrence rewritten in y and in the differences E_k = P_k - P_(k-1), which never forms 1 - y:
//     E_(k+1) = (k E_k - (2k + 1) y P_k) / (k + 1),   P_(k+1) = P_k + E_(k+1).
// Newton's method runs in phi, in long double, from the asymptotic positions of the zeros of the
// Jacobi polynomials that each rule's nodes are (Szego, Orthogonal Polynomials, 8.9), and the
// weights come from closed forms in y, P_n and P_(n-1):
//     Gauss:   w = 2 (1 - x^2) / (n P_(n-1)(x))^2             (Abramowitz-Stegun 25.4.29)
//     Lobatto: w = 2 / (n (n - 1) P_(n-1)(x)^2), ends 2 / (n (n - 1))         (25.4.32)
//     Radau:   w = (1 + x) / (n^2 P_(n-1)(x)^2), right end 2 / n^2  (25.4.31, mirrored)
// with (1 - x^2) P_k'(x) = k (P_(k-1)(x) - x P_k(x)) = k (y P_k - E_k) for the derivatives.

namespace velk {

namespace {

using real = long double;

constexpr real pi = 3.141592653589793238462643383279502884L;

// P_n, E_n, P_(n-1) and E_(n-1) at x = 1 - y, for n >= 1 (E_0 is taken as 0).
struct NearEndValues {
    real p = 1;
    real e = 0;
    real p_before = 1;
    real e_before = 0;
};

NearEndValues legendre_near_end(std::uint64_t n, real y) {
    NearEndValues v{1 - y, -y, 1, 0};
    for (std::uint64_t k = 1; k < n; ++k) {
        const real kk = static_cast<real>(k);
        const real e_next = (kk * v.e - (2 * kk + 1) * y * v.p) / (kk + 1);
        v.p_before = v.p;
        v.e_before = v.e;
        v.p += e_next;
        v.e = e_next;
    }
    return v;
}

// 1 - cos(phi), accurate for small phi.
real one_minus_cos(real phi) {
    const real s = std::sin(phi / 2);
    return 2 * s * s;
}

// Runs Newton's method on phi with `step(phi)` (the Newton correction, subtracted) until the
// correction is far below the last bit of a long double, then two steps more for safety.
template <class Step>
real newton_angle(real phi, Step&& step) {
    int settled = 0;
    int iteration = 0;
    for (; iteration < 100 && settled < 2; ++iteration) {
        const real correction = step(phi);
        phi -= correction;
        if (std::fabs(correction) <= 1e-12L * phi) {
            ++settled;
        }
    }
    return phi;
}

struct Node {
    real x;
    real shifted; // (1 + x)/2
    real weight;
};

// A node at angle phi from the right end (x = 1 - y), or from the left end (x = -(1 - y)).
Node node_from_right(real y, real weight) {
    return {1 - y, 1 - y / 2, weight};
}
Node node_from_left(real y, real weight) {
    return {y - 1, y / 2, weight};
}

// The node at angle phi from the right end and its mirror image, both from y = 1 - cos(phi): the
// mirror's (1 + x)/2 is y/2, exact, where 1 - (1 - y/2) would keep only the long double's absolute
// accuracy near the left end (up to 2 ulps of the node in double at 200 points).
void add_mirrored(std::vector<Node>& nodes, real y, real weight) {
    nodes.push_back(node_from_right(y, weight));
    nodes.push_back(node_from_left(y, weight));
}

std::vector<Node> gauss_nodes(std::uint64_t n) {
    const real nn = static_cast<real>(n);
    std::vector<Node> nodes;
    for (std::uint64_t k = 1; k <= n / 2; ++k) {
        const real guess = (4 * static_cast<real>(k) - 1) * pi / (4 * nn + 2);
        const real phi = newton_angle(guess, [&](real a) {
            const real y = one_minus_cos(a);
            const NearEndValues v = legendre_near_end(n, y);
            // d P_n(cos a)/da = -sin(a) P_n'(x) = -n (y P_n - E_n) / sin(a)
            return -v.p * std::sin(a) / (nn * (y * v.p - v.e));
        });
        const real y = one_minus_cos(phi);
        const NearEndValues v = legendre_near_end(n, y);
        const real scaled = nn * v.p_before;
        add_mirrored(nodes, y, 2 * y * (2 - y) / (scaled * scaled));
    }
    if (n % 2 == 1) {
        const real scaled = nn * legendre_near_end(n, 1).p_before;
        nodes.push_back({0, 0.5L, 2 / (scaled * scaled)});
    }
    return nodes;
}

std::vector<Node> lobatto_nodes(std::uint64_t n) {
    // The interior nodes are the zeros of P_m' (m = n - 1), where (1 - x^2) P_m' = m (y P_m - E_m).
    const std::uint64_t m = n - 1;
    const real mm = static_cast<real>(m);
    const real end_weight = 2 / (mm * (mm + 1));
    std::vector<Node> nodes;
    add_mirrored(nodes, 0, end_weight);
    for (std::uint64_t j = 1; j <= (n - 2) / 2; ++j) {
        const real guess = (static_cast<real>(j) + 0.25L) * pi / (mm + 0.5L);
        const real phi = newton_angle(guess, [&](real a) {
            const real y = one_minus_cos(a);
            const NearEndValues v = legendre_near_end(m, y);
            // d/da (y P_m - E_m) = (m + 1) P_m sin(a), from Legendre's equation.
            return (y * v.p - v.e) / ((mm + 1) * v.p * std::sin(a));
        });
        const real y = one_minus_cos(phi);
        const real p = legendre_near_end(m, y).p;
        add_mirrored(nodes, y, end_weight / (p * p));
    }
    if (n % 2 == 1) {
        const real p = legendre_near_end(m, 1).p;
        nodes.push_back({0, 0.5L, end_weight / (p * p)});
    }
    return nodes;
}

std::vector<Node> radau_nodes(std::uint64_t n) {
    // The interior nodes are the zeros of (P_n - P_(n-1)) / (1 - x), which is 0 at x = 1 too.
    const real nn = static_cast<real>(n);
    const real n_squared = nn * nn;
    std::vector<Node> nodes;
    nodes.push_back({1, 1, 2 / n_squared});
    for (std::uint64_t k = 1; k < n; ++k) {
        const real theta = (static_cast<real>(k) + 0.25L) * pi / nn;
        // (1 - x^2) P_k'(x) in y: k (y P_k - E_k).
        auto slopes = [&](real y, const NearEndValues& v) {
            return std::pair{nn * (y * v.p - v.e), (nn - 1) * (y * v.p_before - v.e_before)};
        };
        if (theta <= pi / 2) {
            // x = 1 - y: Newton on E_n / y.
            const real phi = newton_angle(theta, [&](real a) {
                const real y = one_minus_cos(a);
                const NearEndValues v = legendre_near_end(n, y);
                const auto [c, c_before] = slopes(y, v);
                const real sine = std::sin(a);
                const real e_slope = -(c - c_before) / sine; // d E_n / da
                return v.e * y / (e_slope * y - v.e * sine);
            });
            const real y = one_minus_cos(phi);
            const real p_before = legendre_near_end(n, y).p_before;
            nodes.push_back(node_from_right(y, (2 - y) / (n_squared * p_before * p_before)));
        } else {
            // x = -(1 - y): P_k(x) = (-1)^k P_k(1 - y), so the zeros are those of
            // P_n(1 - y) + P_(n-1)(1 - y).
            const real phi = newton_angle(pi - theta, [&](real a) {
                const real y = one_minus_cos(a);
                const NearEndValues v = legendre_near_end(n, y);
                const auto [c, c_before] = slopes(y, v);
                return -(v.p + v.p_before) * std::sin(a) / (c + c_before);
            });
            const real y = one_minus_cos(phi);
            const real p_before = legendre_near_end(n, y).p_before;
            nodes.push_back(node_from_left(y, y / (n_squared * p_before * p_before)));
        }
    }
    return nodes;
}

} // namespace

QuadratureKind quadrature_kind(std::string_view name) {
    if (name == "gauss") {
        return QuadratureKind::gauss;
    }
    if (name == "lobatto") {
        return QuadratureKind::lobatto;
    }
    if (name == "radau") {
        return QuadratureKind::radau;
    }
    throw Refusal("argument 'kind': must be 'gauss', 'lobatto' or 'radau', got '" +
                  std::string(name) + "'");
}

std::uint64_t min_quadrature_points(QuadratureKind kind) {
    return kind == QuadratureKind::lobatto ? 2 : 1;
}

void check_quadrature_points(QuadratureKind kind, std::uint64_t points) {
    const std::uint64_t least = min_quadrature_points(kind);
    if (points < least || points > max_quadrature_points) {
        const char* name = kind == QuadratureKind::gauss     ? "gauss"
                           : kind == QuadratureKind::lobatto ? "lobatto"
                                                             : "radau";
        throw Refusal("argument 'points': must be from " + std::to_string(least) + " to " +
                      std::to_string(max_quadrature_points) + " for kind '" + name + "', got " +
                      std::to_string(points));
    }
}

ReferenceRule reference_rule(QuadratureKind kind, std::uint64_t points) {
    check_quadrature_points(kind, points);
    std::vector<Node> nodes = kind == QuadratureKind::gauss     ? gauss_nodes(points)
                              : kind == QuadratureKind::lobatto ? lobatto_nodes(points)
                                                                : radau_nodes(points);
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.x < b.x; });
    ReferenceRule rule;
    rule.nodes.reserve(nodes.size());
    rule.shifted.reserve(nodes.size());
    rule.weights.reserve(nodes.size());
    for (const Node& node : nodes) {
        rule.nodes.push_back(node.x);
        rule.shifted.push_back(node.shifted);
        rule.weights.push_back(node.weight);
    }
    return rule;
}

} // namespace velk
