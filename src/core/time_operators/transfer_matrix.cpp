#include "transfer_matrix.hpp"

#include "../checked_count.hpp"
#include "../memory_limit.hpp"
#include "../sparse_matrix_tools/csr_rows_in_pieces.hpp"
#include "gauss_quadrature.hpp"
#include "partition_transfer.hpp"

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

// Multiplications of the integrals per piece of rows, and from which a pair's block goes to the
// pool: a pair of intervals of degree 999 takes about two seconds on one thread (a row of it about
// two milliseconds), so its rows are the pieces.
constexpr std::uint64_t piece_work = 65536;
constexpr std::uint64_t pool_work = 262144;

// What the integrals of one pair of overlapping intervals need: the Gauss rule on the overlap, and
// the Legendre values of both degrees at its nodes, degree-major (P_b at node q at b*q_count + q),
// rewritten for each pair.
struct PairIntegrals {
    const ReferenceRule& rule;
    std::uint64_t ps;
    std::uint64_t pt;
    real noise;
    std::vector<real> source_values;
    std::vector<real> target_values;
    std::vector<real> at_node;

    PairIntegrals(const ReferenceRule& r, std::uint64_t source_degree, std::uint64_t target_degree)
        : rule(r), ps(source_degree), pt(target_degree),
          // Below this share of its terms' magnitudes an integral is rounding noise, from
          // cancellation in an integral that is zero (such as P_0 against P_2((x - 1)/2), zero
          // without any symmetry): it is stored as zero, the value it has to the accuracy of its
          // terms.
          noise(8 * static_cast<real>(ps + pt + r.nodes.size() + 8) *
                std::numeric_limits<real>::epsilon()),
          source_values((ps + 1) * r.nodes.size()), target_values((pt + 1) * r.nodes.size()),
          at_node(std::max(ps, pt) + 1) {}

    std::uint64_t work() const { return (pt + 1) * (ps + 1) * rule.nodes.size(); }

    // The (pt + 1) x (ps + 1) block of the pair, row a, column b, at `block`.
    void write_block(const AffineCoordinate& on_source, std::uint64_t b_len,
                     const AffineCoordinate& on_target, std::uint64_t a_len, real scale,
                     double* block, const StopCheck& should_stop) {
        const std::size_t q_count = rule.nodes.size();
        for (std::size_t q = 0; q < q_count; ++q) {
            const real zeta = rule.nodes[q];
            legendre_values(ps, apply(on_source, zeta, b_len), at_node.data());
            for (std::uint64_t b = 0; b <= ps; ++b) {
                source_values[b * q_count + q] = at_node[b];
            }
            legendre_values(pt, apply(on_target, zeta, a_len), at_node.data());
            for (std::uint64_t a = 0; a <= pt; ++a) {
                target_values[a * q_count + q] = at_node[a];
            }
        }
        // Where one interval holds the other, P of the lower degree on the outer one is a
        // polynomial of that degree on the inner one, orthogonal to the higher P there.
        const bool target_inside = on_target.whole;
        const bool source_inside = on_source.whole;
        const std::uint64_t row_work = (ps + 1) * q_count;
        run_pieces(pt + 1, std::max<std::uint64_t>(1, piece_work / row_work), work() >= pool_work,
                   should_stop, [&](std::uint64_t first, std::uint64_t rows) {
                       for (std::uint64_t a = first; a < first + rows; ++a) {
                           for (std::uint64_t b = 0; b <= ps; ++b) {
                               const bool vanishes = (target_inside && source_inside) ? a != b
                                                     : target_inside                  ? b < a
                                                     : source_inside                  ? a < b
                                                                                      : false;
                               double value = 0.0;
                               if (target_inside && source_inside) {
                                   value = a == b ? 1.0 : 0.0;
                               } else if (!vanishes) {
                                   value = integral(a, b, scale);
                               }
                               block[a * (ps + 1) + b] = value;
                           }
                       }
                   });
    }

    // (2a + 1) * scale * the Gauss sum of P_b P_a, or 0 where that is rounding noise. Each node
    // pair (zeta, -zeta) and the middle one are summed first, so that odd integrands over a
    // centred interval give exactly 0.
    double integral(std::uint64_t a, std::uint64_t b, real scale) const {
        const std::size_t q_count = rule.nodes.size();
        const real* source = source_values.data() + b * q_count;
        const real* target = target_values.data() + a * q_count;
        real sum = 0;
        real magnitude = 0; // the sum of |terms|: the scale of the rounding errors
        for (std::size_t q = 0; q < (q_count + 1) / 2; ++q) {
            const std::size_t mirror = q_count - 1 - q;
            real pair = source[q] * target[q];
            real pair_magnitude = std::fabs(pair);
            if (mirror != q) {
                const real product = source[mirror] * target[mirror];
                pair += product;
                pair_magnitude += std::fabs(product);
            }
            sum += rule.weights[q] * pair;
            magnitude += rule.weights[q] * pair_magnitude;
        }
        if (!(std::fabs(sum) > noise * magnitude)) {
            return 0.0;
        }
        return static_cast<double>((2 * static_cast<real>(a) + 1) * scale * sum);
    }
};

OverlapPattern overlap_pattern(const PiecewiseLegendre& source, const PiecewiseLegendre& target,
                               const StopCheck& should_stop) {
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
    PairIntegrals integrals(rule, ps, pt);
    // Small pairs go one after another, with a stop check every piece_work of them.
    std::uint64_t unchecked_work = 0;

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
            unchecked_work += integrals.work();
            if (unchecked_work >= piece_work) {
                unchecked_work = 0;
                if (should_stop && should_stop()) {
                    throw BatchStopped();
                }
            }
            const unsigned __int128 s_left = static_cast<unsigned __int128>(source_i) * b_len;
            const unsigned __int128 s_right = s_left + b_len;
            const unsigned __int128 l = t_left > s_left ? t_left : s_left;
            const unsigned __int128 r = t_right < s_right ? t_right : s_right;
            const real scale = static_cast<real>(r - l) / (2 * static_cast<real>(a_len));
            pattern.blocks.resize(pattern.blocks.size() + block_size);
            integrals.write_block(coordinate_on(l, r, s_left, b_len), b_len,
                                  coordinate_on(l, r, t_left, a_len), a_len, scale,
                                  pattern.blocks.data() + pattern.blocks.size() - block_size,
                                  should_stop);
        }
    }
    pattern.first_block.push_back(pattern.blocks.size() / block_size);
    return pattern;
}

std::span<const double> ends_of(const TimePartition& partition, std::vector<double>& written) {
    if (const PartitionTable* table = partition.table()) {
        return table->ends;
    }
    require_memory(partition.interval_count() + 1, sizeof(double), "the ends of a partition");
    written.resize(partition.interval_count() + 1);
    partition.write_ends(written);
    return written;
}

// Spaces of which one or both have uneven steps: on the ends of both partitions.
CsrArrays transfer_on_partitions(const PiecewiseLegendre& source, const PiecewiseLegendre& target,
                                 const StopCheck& should_stop) {
    const TimePartition from = partition_of(source);
    const TimePartition to = partition_of(target);
    if (!same_span(from, to)) {
        fail("transfer_matrix: the spaces lie on different spans");
    }
    const std::uint64_t rows = coefficient_count(target);
    const std::uint64_t columns = coefficient_count(source);
    if (source.n_t == 0 || target.n_t == 0) {
        return make_csr_arrays(rows, columns, 0, "the transfer matrix");
    }
    // A uniform side's ends are written out as breakpoints gives them.
    std::vector<double> source_written;
    std::vector<double> target_written;
    const std::span<const double> source_ends = ends_of(from, source_written);
    const std::span<const double> target_ends = ends_of(to, target_written);
    return transfer_on_ends({source.degree, source_ends}, {target.degree, target_ends},
                            should_stop);
}

} // namespace

bool same_span(const TimePartition& a, const TimePartition& b) {
    return a.start() == b.start() && a.end() == b.end();
}

CsrArrays transfer_matrix(const PiecewiseLegendre& source, const PiecewiseLegendre& target,
                          const StopCheck& should_stop) {
    if (!source.uneven.is_uniform() || !target.uneven.is_uniform()) {
        return transfer_on_partitions(source, target, should_stop);
    }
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
    const OverlapPattern pattern = overlap_pattern(source, target, should_stop);
    const std::uint64_t ps = source.degree;
    const std::uint64_t pt = target.degree;
    const std::uint64_t b_len = pattern.source_length;
    const std::uint64_t periods = target.n_t / b_len;

    // Where the entries of row a of local target interval I start within the rows of degree a of
    // one period (I = 0 .. b_len: the last is the period's count), and where those of degree a
    // start in the matrix.
    std::vector<std::uint64_t> period_start((pt + 1) * (b_len + 1), 0);
    std::uint64_t longest = 0;
    for (std::uint64_t a = 0; a <= pt; ++a) {
        std::uint64_t* start = period_start.data() + a * (b_len + 1);
        for (std::uint64_t local = 0; local < b_len; ++local) {
            std::uint64_t count = 0;
            for (std::uint64_t block = pattern.first_block[local];
                 block < pattern.first_block[local + 1]; ++block) {
                const double* values = pattern.blocks.data() + (block * (pt + 1) + a) * (ps + 1);
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    count += values[b] != 0.0 ? 1 : 0;
                }
            }
            start[local + 1] = start[local] + count;
            longest = std::max(longest, count);
        }
    }
    std::vector<std::uint64_t> degree_start(pt + 2, 0);
    for (std::uint64_t a = 0; a <= pt; ++a) {
        degree_start[a + 1] = checked_sum(degree_start[a],
                                          checked_product(period_start[a * (b_len + 1) + b_len],
                                                          periods, "the transfer matrix's entries"),
                                          "the transfer matrix's entries");
    }
    CsrArrays arrays = make_csr_arrays(rows, columns, degree_start[pt + 1], "the transfer matrix");
    // Row I + N_t a: target interval I = period*b_len + local, test function P_a.
    const auto row_start = [&](std::uint64_t row) {
        const std::uint64_t a = row / target.n_t;
        if (a > pt) {
            return degree_start[pt + 1];
        }
        const std::uint64_t period = row % target.n_t / b_len;
        const std::uint64_t local = row % target.n_t % b_len;
        const std::uint64_t* start = period_start.data() + a * (b_len + 1);
        return degree_start[a] + period * start[b_len] + start[local];
    };
    // Row I + N_t a of target interval I = period*b_len + local.
    const auto write_row = [&](std::uint64_t a, std::uint64_t period, std::uint64_t local,
                               auto& out) {
        const std::uint64_t first_block = pattern.first_block[local];
        const std::uint64_t blocks = pattern.first_block[local + 1] - first_block;
        const std::uint64_t first_source =
            period * pattern.target_length + pattern.first_source[local];
        // Columns i + N_s b ascend with b first, then with i.
        for (std::uint64_t b = 0; b <= ps; ++b) {
            for (std::uint64_t k = 0; k < blocks; ++k) {
                const double value =
                    pattern.blocks[((first_block + k) * (pt + 1) + a) * (ps + 1) + b];
                if (value != 0.0) {
                    out.put(first_source + k + source.n_t * b, value);
                }
            }
        }
    };
    write_csr_rows(arrays, longest, should_stop, row_start,
                   [&](std::uint64_t first, std::uint64_t count, auto& out) {
                       std::uint64_t a = first / target.n_t;
                       std::uint64_t period = first % target.n_t / b_len;
                       std::uint64_t local = first % target.n_t % b_len;
                       for (std::uint64_t row = 0; row < count; ++row) {
                           write_row(a, period, local, out);
                           out.end_row();
                           if (++local == b_len) {
                               local = 0;
                               if (++period == periods) {
                                   period = 0;
                                   ++a;
                               }
                           }
                       }
                   });
    return arrays;
}

} // namespace velk
