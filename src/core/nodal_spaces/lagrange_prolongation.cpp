#include "lagrange_prolongation.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../memory_limit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace velk {

namespace {

// Barycentric weights w_i = 1 / prod_{j != i} (x_i - x_j), the product taken from 1.0 with j
// ascending (Berrut and Trefethen, "Barycentric Lagrange Interpolation", 2004).
std::vector<double> barycentric_weights(const std::vector<double>& nodes) {
    std::vector<double> weights(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        double product = 1.0;
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            if (j != i) {
                product *= nodes[i] - nodes[j];
            }
        }
        weights[i] = 1.0 / product;
    }
    return weights;
}

// The values at xi of the Lagrange polynomials on `nodes`, into `values`: exactly 1.0 and 0.0 when
// xi lies within 1e-14 of a node, else the second (true) barycentric form, which divides each
// term by the sum rather than multiplying by its inverse.
void lagrange_values(double xi, const std::vector<double>& nodes,
                     const std::vector<double>& weights, std::vector<double>& values) {
    std::fill(values.begin(), values.end(), 0.0);
    for (std::size_t c = 0; c < nodes.size(); ++c) {
        if (std::abs(xi - nodes[c]) < 1e-14) {
            values[c] = 1.0;
            return;
        }
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        values[j] = weights[j] / (xi - nodes[j]);
        sum += values[j];
    }
    for (double& value : values) {
        value /= sum;
    }
}

// The coarse node that fine node v lies on, if any: v/(nt_fine*p) = g/(nt_coarse*p) exactly when
// v*nt_coarse = g*nt_fine, that is when nt_fine divides v*nt_coarse (formed in 128 bits, where
// it cannot overflow).
std::optional<std::uint64_t> coinciding_coarse_node(std::uint64_t v, std::uint64_t nt_coarse,
                                                    std::uint64_t nt_fine) {
    const unsigned __int128 product = static_cast<unsigned __int128>(v) * nt_coarse;
    if (product % nt_fine != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(product / nt_fine);
}

// floor(s) as a count: 0 for negative s, saturated at the largest count.
std::uint64_t floor_to_count(double s) {
    const double floored = std::floor(s);
    if (!(floored > 0.0)) {
        return 0;
    }
    if (floored >= 18446744073709551616.0) { // 2^64
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(floored);
}

std::uint64_t lagrange_prolongation_row_count(std::uint64_t p, std::uint64_t nt_coarse,
                                              std::uint64_t nt_fine, bool periodic) {
    if (p == 0) {
        fail("Lagrange prolongation requires polynomial degree at least 1");
    }
    if (nt_coarse == 0) {
        fail("Lagrange prolongation requires at least one coarse interval");
    }
    if (nt_fine == 0) {
        fail("Lagrange prolongation requires at least one fine interval");
    }
    const std::uint64_t fine_span = checked_product(nt_fine, p, "nt_fine*degree");
    const std::uint64_t nrows =
        periodic ? fine_span : checked_sum(fine_span, 1, "nt_fine*degree + 1");
    // Bound the columns B*p + c (B < nt_coarse, c <= p) and the p + 1 reference nodes.
    checked_product(nt_coarse, p, "nt_coarse*degree");
    checked_sum(p, 1, "degree + 1");
    return nrows;
}

// The most entries the matrix can have, rows*(p + 1), after the checks of the row count.
std::uint64_t entry_bound(std::uint64_t p, std::uint64_t nt_coarse, std::uint64_t nt_fine,
                          bool periodic) {
    return saturating_product(lagrange_prolongation_row_count(p, nt_coarse, nt_fine, periodic),
                              p + 1);
}

} // namespace

void check_lagrange_prolongation(std::uint64_t degree, std::uint64_t nt_coarse,
                                 std::uint64_t nt_fine, bool periodic,
                                 std::uint64_t caller_bytes_per_entry, std::string_view what) {
    if (periodic) {
        refuse_invalid_periodic(degree, nt_coarse == 0 || nt_fine == 0,
                                periodic_prolongation_interval_refusal);
    }
    lagrange_point_count(degree, nt_coarse, periodic);
    require_memory(entry_bound(degree, nt_coarse, nt_fine, periodic),
                   sparse_result_bytes_per_entry + caller_bytes_per_entry, what);
}

CompressedRowMatrix lagrange_prolongation(const LagrangeBasis& coarse, std::uint64_t nt_fine) {
    const std::uint64_t p = coarse.degree;
    const std::uint64_t nt_coarse = coarse.n_t;
    const std::uint64_t nrows =
        lagrange_prolongation_row_count(p, nt_coarse, nt_fine, coarse.periodic);
    const std::uint64_t fine_span = coarse.periodic ? nrows : nrows - 1;
    // All of it up front, so that a matrix too large for the machine is refused at once instead of
    // after growing its triplets to the limit.
    check_lagrange_prolongation(p, nt_coarse, nt_fine, coarse.periodic, 0,
                                "the entries of the prolongation matrix");

    const std::vector<double> nodes = reference_nodes(p);
    const std::vector<double> weights = barycentric_weights(nodes);
    std::vector<double> values(nodes.size());

    const double fine_span_d = static_cast<double>(fine_span);
    const double nt_coarse_d = static_cast<double>(nt_coarse);
    const std::uint64_t ncols = coarse.points.size();
    TripletMatrix triplets{nrows, ncols};
    triplets.reserve(entry_bound(p, nt_coarse, nt_fine, coarse.periodic));
    for (std::uint64_t v = 0; v < nrows; ++v) {
        // A fine node on a coarse node copies its value: decided exactly, since the rounded
        // local coordinate below misses the node by more than any fixed tolerance once the counts
        // grow.
        if (const std::optional<std::uint64_t> g = coinciding_coarse_node(v, nt_coarse, nt_fine)) {
            triplets.add_entry(v, coarse.periodic ? *g % ncols : *g, 1.0);
            continue;
        }
        // The fine node's coordinate in coarse intervals; the far end of a continuous partition
        // (s = nt_coarse) goes to the last interval, an interior interval end to its right.
        const double s = (static_cast<double>(v) / fine_span_d) * nt_coarse_d;
        std::uint64_t interval = floor_to_count(s);
        if (interval >= nt_coarse) {
            interval = nt_coarse - 1;
        }
        const double xi = 2.0 * (s - static_cast<double>(interval)) - 1.0;
        lagrange_values(xi, nodes, weights, values);
        for (std::uint64_t c = 0; c <= p; ++c) {
            if (values[c] != 0.0) { // NaN is kept
                triplets.add_entry(v, global_node(coarse, interval, c), values[c]);
            }
        }
    }
    return to_compressed_rows(std::move(triplets));
}

} // namespace velk
