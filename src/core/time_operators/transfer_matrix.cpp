#include "transfer_matrix.hpp"

#include "../checked_count.hpp"
#include "../memory_limit.hpp"
#include "gauss_quadrature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace velk {

namespace {

using real = long double;

// P_0 .. P_degree at x, by the kernel's recurrence in long double.
void legendre_values(std::uint64_t degree, real x, real* values) {
    values[0] = 1;
    if (degree >= 1) {
        values[1] = x;
    }
    for (std::uint64_t k = 1; k < degree; ++k) {
        const auto kk = static_cast<real>(k);
        values[k + 1] = ((2 * kk + 1) * x * values[k] - kk * values[k - 1]) / (kk + 1);
    }
}

// One period of the overlap pattern. In units where a target interval is `target_length` long and
// a source interval `source_length` (coprime), the pattern repeats after target_length *
// source_length units: source_length target intervals and target_length source intervals.
struct OverlapPattern {
    std::uint64_t target_length;
    std::uint64_t source_length;
    // For local target interval I, its blocks start at blocks[first_block[I]] and belong to the
    // local source intervals first_source[I], first_source[I] + 1, ...
    std::vector<std::uint64_t> first_block;
    std::vector<std::uint64_t> first_source;
    std::vector<double> blocks; // each (target p + 1) x (source p + 1), row a, column b
};

// Local coordinate on [left, left + length] of the point `centre2/2 + half*zeta`, where all but
// zeta are integers of the unit grid: (centre2 - 2 left - length + 2 half zeta) / length.
struct AffineCoordinate {
    real offset; // (centre2 - 2 left - length) / length, exact numerator
    real slope;  // 2 half / length = (r - l)/length
    bool whole;  // the overlap is the whole interval: the coordinate is zeta itself
};

AffineCoordinate coordinate_on(unsigned __int128 l, unsigned __int128 r, unsigned __int128 left,
                               std::uint64_t length) {
    const auto numerator = static_cast<__int128>(l + r) - static_cast<__int128>(2 * left + length);
    return {static_cast<real>(numerator), static_cast<real>(r - l),
            l == left && r == left + length};
}

real apply(const AffineCoordinate& c, real zeta, std::uint64_t length) {
    return c.whole ? zeta : (c.offset + c.slope * zeta) / static_cast<real>(length);
}

OverlapPattern overlap_pattern(const PiecewiseLegendre& source, const PiecewiseLegendre& target) {
    const std::uint64_t g = std::gcd(source.n_t, target.n_t);
    OverlapPattern pattern;
    pattern.target_length = source.n_t / g;
    pattern.source_length = target.n_t / g;
    const std::uint64_t ps = source.degree;
    const std::uint64_t pt = target.degree;
    const std::uint64_t block_size = checked_product(pt + 1, ps + 1, "the transfer block");
    const std::uint64_t a_len = pattern.target_length;
    const std::uint64_t b_len = pattern.source_length;
    // Source intervals per period a_len, target ones b_len: at most a_len + b_len - 1 pairs.
    const std::uint64_t pairs = checked_sum(a_len, b_len, "the overlapping intervals") - 1;
    require_memory(pairs, checked_product(block_size, 8, "the transfer block"),
                   "the blocks of the transfer matrix");

    const ReferenceRule rule = reference_rule(QuadratureKind::gauss, (ps + pt) / 2 + 1);
    const std::size_t q_count = rule.nodes.size();
    std::vector<real> p_source(ps + 1);
    std::vector<real> p_target(pt + 1);
    // For each node pair (zeta, -zeta) and the middle one: the products P_b(xi_s) P_a(xi_t),
    // summed pairwise first, so that odd integrands over a centred interval give exactly 0.
    std::vector<real> sums(block_size);
    std::vector<real> magnitudes(block_size); // sums of |terms|: the scale of the rounding errors
    std::vector<real> left_products(block_size);
    std::vector<real> left_magnitudes(block_size);
    // Below this share of its terms' magnitudes an integral is rounding noise, from cancellation in
    // an integral that is zero (such as P_0 against P_2((x - 1)/2), zero without any symmetry): it
    // is stored as zero, the value it has to the accuracy of its terms.
    const real noise =
        8 * static_cast<real>(ps + pt + q_count + 8) * std::numeric_limits<real>::epsilon();

    pattern.first_block.reserve(b_len + 1);
    pattern.first_source.reserve(b_len);
    pattern.blocks.reserve(pairs * block_size);
    for (std::uint64_t target_i = 0; target_i < b_len; ++target_i) {
        pattern.first_block.push_back(pattern.blocks.size() / block_size);
        const unsigned __int128 t_left = static_cast<unsigned __int128>(target_i) * a_len;
        const unsigned __int128 t_right = t_left + a_len;
        const std::uint64_t first = static_cast<std::uint64_t>(t_left / b_len);
        pattern.first_source.push_back(first);
        for (std::uint64_t source_i = first;
             static_cast<unsigned __int128>(source_i) * b_len < t_right; ++source_i) {
            const unsigned __int128 s_left = static_cast<unsigned __int128>(source_i) * b_len;
            const unsigned __int128 s_right = s_left + b_len;
            const unsigned __int128 l = t_left > s_left ? t_left : s_left;
            const unsigned __int128 r = t_right < s_right ? t_right : s_right;
            const AffineCoordinate on_target = coordinate_on(l, r, t_left, a_len);
            const AffineCoordinate on_source = coordinate_on(l, r, s_left, b_len);
            std::fill(sums.begin(), sums.end(), 0.0L);
            std::fill(magnitudes.begin(), magnitudes.end(), 0.0L);
            for (std::size_t q = 0; q < (q_count + 1) / 2; ++q) {
                const std::size_t mirror = q_count - 1 - q;
                // The node at -zeta (index q) and at +zeta (mirror), or the middle one alone.
                for (int side = 0; side < (q == mirror ? 1 : 2); ++side) {
                    const real zeta = rule.nodes[side == 0 ? q : mirror];
                    legendre_values(ps, apply(on_source, zeta, b_len), p_source.data());
                    legendre_values(pt, apply(on_target, zeta, a_len), p_target.data());
                    for (std::uint64_t a = 0; a <= pt; ++a) {
                        for (std::uint64_t b = 0; b <= ps; ++b) {
                            const real product = p_source[b] * p_target[a];
                            const std::uint64_t e = a * (ps + 1) + b;
                            if (side == 0) {
                                left_products[e] = product;
                                left_magnitudes[e] = std::fabs(product);
                            } else {
                                left_products[e] += product;
                                left_magnitudes[e] += std::fabs(product);
                            }
                        }
                    }
                }
                for (std::uint64_t e = 0; e < block_size; ++e) {
                    sums[e] += rule.weights[q] * left_products[e];
                    magnitudes[e] += rule.weights[q] * left_magnitudes[e];
                }
            }
            // Where one interval holds the other, P of the lower degree on the outer one is a
            // polynomial of that degree on the inner one, orthogonal to the higher P there.
            const bool target_inside = on_target.whole;
            const bool source_inside = on_source.whole;
            const real scale = static_cast<real>(r - l) / (2 * static_cast<real>(a_len));
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    const bool vanishes = (target_inside && source_inside) ? a != b
                                          : target_inside                  ? b < a
                                          : source_inside                  ? a < b
                                                                           : false;
                    double value = 0.0;
                    if (target_inside && source_inside) {
                        value = a == b ? 1.0 : 0.0;
                    } else if (!vanishes && std::fabs(sums[a * (ps + 1) + b]) >
                                                noise * magnitudes[a * (ps + 1) + b]) {
                        value = static_cast<double>((2 * static_cast<real>(a) + 1) * scale *
                                                    sums[a * (ps + 1) + b]);
                    }
                    pattern.blocks.push_back(value);
                }
            }
        }
    }
    pattern.first_block.push_back(pattern.blocks.size() / block_size);
    return pattern;
}

} // namespace

CsrArrays transfer_matrix(const PiecewiseLegendre& source, const PiecewiseLegendre& target) {
    const std::uint64_t rows = coefficient_count(target);
    const std::uint64_t columns = coefficient_count(source);
    if (source.n_t == 0 || target.n_t == 0) {
        // Nothing to project from or onto: the zero matrix, whose row pointers come written.
        return make_csr_arrays(rows, columns, 0, "the transfer matrix");
    }
    // The Gauss rule for the products of both degrees.
    const unsigned __int128 degree_sum =
        static_cast<unsigned __int128>(source.degree) + target.degree;
    if (degree_sum / 2 + 1 > max_quadrature_points) {
        throw Refusal("transfer_matrix: the sum of both degrees may be at most " +
                      std::to_string(2 * max_quadrature_points - 1) + ", got " +
                      std::to_string(source.degree) + " + " + std::to_string(target.degree));
    }
    const OverlapPattern pattern = overlap_pattern(source, target);
    const std::uint64_t ps = source.degree;
    const std::uint64_t pt = target.degree;
    const std::uint64_t b_len = pattern.source_length;
    const std::uint64_t periods = target.n_t / b_len;

    // Entries of row a of local target interval I in one period, then in all.
    std::vector<std::uint64_t> row_entries(b_len * (pt + 1), 0);
    std::uint64_t period_entries = 0;
    for (std::uint64_t local = 0; local < b_len; ++local) {
        for (std::uint64_t block = pattern.first_block[local];
             block < pattern.first_block[local + 1]; ++block) {
            const double* values = pattern.blocks.data() + block * (pt + 1) * (ps + 1);
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    row_entries[local * (pt + 1) + a] += values[a * (ps + 1) + b] != 0.0 ? 1 : 0;
                }
            }
        }
    }
    for (const std::uint64_t count : row_entries) {
        period_entries += count;
    }
    CsrArrays arrays = make_csr_arrays(
        rows, columns, checked_product(period_entries, periods, "the transfer matrix's entries"),
        "the transfer matrix");
    with_csr_indices(arrays, [&](auto& indptr, auto& indices) {
        using Index = typename std::decay_t<decltype(indptr)>::value_type;
        double* data = arrays.data.data();
        Index next = 0;
        std::uint64_t row = 0;
        indptr[0] = 0;
        for (std::uint64_t a = 0; a <= pt; ++a) {
            for (std::uint64_t period = 0; period < periods; ++period) {
                const std::uint64_t source_offset = period * pattern.target_length;
                for (std::uint64_t local = 0; local < b_len; ++local) {
                    const std::uint64_t first_block = pattern.first_block[local];
                    const std::uint64_t blocks = pattern.first_block[local + 1] - first_block;
                    const std::uint64_t first_source = source_offset + pattern.first_source[local];
                    // Columns i + N_s b ascend with b first, then with i.
                    for (std::uint64_t b = 0; b <= ps; ++b) {
                        for (std::uint64_t k = 0; k < blocks; ++k) {
                            const double value =
                                pattern.blocks[((first_block + k) * (pt + 1) + a) * (ps + 1) + b];
                            if (value != 0.0) {
                                indices[next] =
                                    static_cast<Index>(first_source + k + source.n_t * b);
                                data[next] = value;
                                ++next;
                            }
                        }
                    }
                    indptr[++row] = next;
                }
            }
        }
        check_equal(static_cast<std::uint64_t>(next), arrays.data.size(),
                    "transfer matrix entries written");
    });
    return arrays;
}

} // namespace velk
