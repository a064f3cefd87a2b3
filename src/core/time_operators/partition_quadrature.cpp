/*
 * Places a reference rule on every interval of a partition, and turns samples at each interval's
 * Gauss points into Legendre coefficients. Both tasks first prepare one small set of numbers, the
 * rounded nodes and half weights or the projection table, which the pieces then share and only
 * read. A piece is a range of intervals, or of pairs of interval and column, and writes only its
 * own output entries, so pieces need no order and no lock. For the projection, project_samples
 * checks sizes and builds the table, project_all sets the piece size, and project_units does the
 * sums.
 */
#include "partition_quadrature.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace velk {

namespace {

// Work (nodes written, or multiplications of the projection) from which a call goes to the pool,
// and the work of one piece: tens of microseconds, as for batches of times.
constexpr std::uint64_t pool_work = 262144;
constexpr std::uint64_t piece_work = 65536;

} // namespace

void write_partition_quadrature(const PiecewiseLegendre& space, const ReferenceRule& rule,
                                std::span<double> nodes, std::span<double> weights,
                                const StopCheck& should_stop) {
    const std::size_t points = rule.nodes.size();
    check_equal(nodes.size(), space.n_t * points, "quadrature nodes on the partition");
    check_equal(weights.size(), space.n_t * points, "quadrature weights on the partition");
    std::vector<double> shifted(points);
    std::vector<double> halved(points);
    for (std::size_t k = 0; k < points; ++k) {
        shifted[k] = static_cast<double>(rule.shifted[k]);
        halved[k] = static_cast<double>(rule.weights[k] / 2);
    }
    // Null means equal steps, where h alone gives every interval; otherwise the table's ends and
    // lengths are used and h is not.
    const PartitionTable* uneven = space.uneven.table();
    const double h = space.T / static_cast<double>(space.n_t);
    // Whole intervals per piece: a rule of 5 points gives 65536 / 5 = 13107. The lower bound of 1
    // keeps a piece from being empty for a rule of more than 65536 points.
    const std::uint64_t per_piece = std::max<std::uint64_t>(1, piece_work / points);
    run_pieces(space.n_t, per_piece, nodes.size() >= pool_work, should_stop,
               [&](std::uint64_t first, std::uint64_t count) {
                   if (uneven == nullptr) {
                       for (std::uint64_t i = first; i < first + count; ++i) {
                           // Formed from i rather than by adding h repeatedly, so rounding does
                           // not build up and the nodes do not depend on where a piece starts.
                           const double left = static_cast<double>(i) * h;
                           double* node = nodes.data() + i * points;
                           double* weight = weights.data() + i * points;
                           for (std::size_t k = 0; k < points; ++k) {
                               node[k] = left + h * shifted[k];
                               weight[k] = h * halved[k];
                           }
                       }
                       return;
                   }
                   for (std::uint64_t i = first; i < first + count; ++i) {
                       const double left = uneven->ends[i];
                       const double right = uneven->ends[i + 1];
                       const double length = uneven->lengths[i];
                       double* node = nodes.data() + i * points;
                       double* weight = weights.data() + i * points;
                       for (std::size_t k = 0; k < points; ++k) {
                           // left + length may round past the right end, which a node at s = 1
                           // takes as it is.
                           node[k] = shifted[k] == 1.0
                                         ? right
                                         : std::min(left + length * shifted[k], right);
                           weight[k] = length * halved[k];
                       }
                   }
               });
}

void check_projection_degree(std::uint64_t degree) {
    // Degree p needs p + 1 points, hence >= here. The test also has to come before degree + 1 is
    // formed, which would wrap to 0 for the largest integer.
    if (degree >= max_quadrature_points) {
        throw Refusal("project: the degree may be at most " +
                      std::to_string(max_quadrature_points - 1) + ", got " +
                      std::to_string(degree));
    }
}

std::vector<double> projection_table(std::uint64_t degree) {
    check_projection_degree(degree);
    const std::uint64_t order = degree + 1;
    const ReferenceRule rule = reference_rule(QuadratureKind::gauss, order);
    std::vector<double> table(order * order);
    for (std::uint64_t k = 0; k < order; ++k) {
        const long double x = rule.nodes[k];
        const long double half_weight = rule.weights[k] / 2;
        long double before = 1;
        long double value = 1;
        for (std::uint64_t j = 0; j < order; ++j) {
            if (j == 1) {
                before = 1;
                value = x;
            } else if (j >= 2) {
                // Legendre recurrence with jj = j - 1: value holds P_(j-1) and before P_(j-2). For
                // j = 2 and x = 0.5 it gives (3 * 0.5 * 0.5 - 1) / 2 = -0.125.
                const auto jj = static_cast<long double>(j - 1);
                const long double next = ((2 * jj + 1) * x * value - jj * before) / (jj + 1);
                before = value;
                value = next;
            }
            // For degree 1 (nodes ±0.577, weights 1) row 0 is 0.5, 0.5, the mean of the samples,
            // and row 1 holds ±0.866.
            table[j * order + k] =
                static_cast<double>((2 * static_cast<long double>(j) + 1) * half_weight * value);
        }
    }
    return table;
}

namespace {

// Columns of the samples times the table, one unit (interval i, column c) at i*m + c for units
// [first, first + count), for a degree known when compiling (the common ones) or not (Order = 0).
template <std::size_t Order>
void project_units(const PiecewiseLegendre& space, const SampleMatrix& samples,
                   const std::vector<double>& table, std::span<double> out, std::uint64_t first,
                   std::uint64_t count) {
    const std::uint64_t order = Order != 0 ? Order : space.degree + 1;
    const std::uint64_t n_t = space.n_t;
    const std::uint64_t m = samples.columns;
    // Only one of the two buffers is used: the array for a fixed order, with no allocation, or the
    // vector. The size 1 for Order = 0 is a placeholder.
    std::array<double, Order != 0 ? Order : 1> fixed{};
    std::vector<double> dynamic(Order != 0 ? 0 : order);
    double* f = Order != 0 ? fixed.data() : dynamic.data();
    // Unit by unit without a division each: column c of interval i, then the next.
    std::uint64_t i = first / m;
    // With m = 3 and first = 7, the piece starts at i = 2, c = 1. m is not 0 here, since
    // project_samples returns early on an empty output.
    std::uint64_t c = first % m;
    for (std::uint64_t unit = 0; unit < count; ++unit) {
        const double* column = samples.data + static_cast<std::ptrdiff_t>(c) * samples.column_step;
        // The samples may lie far apart in memory, and each is needed for every j, so they are
        // gathered once into adjacent places.
        for (std::uint64_t k = 0; k < order; ++k) {
            f[k] = column[static_cast<std::ptrdiff_t>(i * order + k) * samples.row_step];
        }
        for (std::uint64_t j = 0; j < order; ++j) {
            const double* row = table.data() + j * order;
            double sum = row[0] * f[0];
            for (std::uint64_t k = 1; k < order; ++k) {
                sum += row[k] * f[k];
            }
            // With n_t = 4 and m = 2, coefficient j = 2 of interval 1, column 1 goes to (1 + 4 *
            // 2) * 2 + 1 = 19.
            out[(i + n_t * j) * m + c] = sum;
        }
        if (++c == m) {
            c = 0;
            ++i;
        }
    }
}

template <std::size_t Order>
void project_all(const PiecewiseLegendre& space, const SampleMatrix& samples,
                 const std::vector<double>& table, std::span<double> out,
                 const StopCheck& should_stop) {
    const std::uint64_t order = space.degree + 1;
    const std::uint64_t work = order * order; // per unit; order <= max_quadrature_points
    const std::uint64_t units = space.n_t * samples.columns;
    // Order 3 costs 9 multiplications a unit, so a piece has 65536 / 9 = 7281 units; above order
    // 256 the quotient is 0 and a piece is one unit.
    run_pieces(units, std::max<std::uint64_t>(1, piece_work / work),
               saturating_product(units, work) >= pool_work, should_stop,
               [&](std::uint64_t first, std::uint64_t count) {
                   project_units<Order>(space, samples, table, out, first, count);
               });
}

} // namespace

void project_samples(const PiecewiseLegendre& space, const SampleMatrix& samples,
                     std::span<double> out, const StopCheck& should_stop) {
    const std::uint64_t order = space.degree + 1;
    check_equal(samples.rows, space.n_t * order, "samples for the projection");
    check_equal(out.size(), samples.rows * samples.columns, "coefficients of the projection");
    // Returns before the table is built, so the degree is not checked when there are no intervals
    // or no columns.
    if (out.empty()) {
        return;
    }
    const std::vector<double> table = projection_table(space.degree);
    // Each case must pass its own number: project_units takes a nonzero Order in place of degree +
    // 1 for its loops and its steps through the table. Orders above 8 use the run-time loop.
    switch (order) {
    case 1:
        return project_all<1>(space, samples, table, out, should_stop);
    case 2:
        return project_all<2>(space, samples, table, out, should_stop);
    case 3:
        return project_all<3>(space, samples, table, out, should_stop);
    case 4:
        return project_all<4>(space, samples, table, out, should_stop);
    case 5:
        return project_all<5>(space, samples, table, out, should_stop);
    case 6:
        return project_all<6>(space, samples, table, out, should_stop);
    case 7:
        return project_all<7>(space, samples, table, out, should_stop);
    case 8:
        return project_all<8>(space, samples, table, out, should_stop);
    default:
        return project_all<0>(space, samples, table, out, should_stop);
    }
}

} // namespace velk
