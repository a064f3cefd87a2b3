#include "time_matrices.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "interval_blocks.hpp"

#include "../sparse_matrix_tools/csr_rows_in_pieces.hpp"

#include <algorithm>
#include <vector>

namespace velk {

namespace {

// The stored entries of the upwind block with n_t = 1 and periodic, both parts summed: row a even
// has (-1)^(a+b) - 1 = -2 for the odd b < a and 0 elsewhere; row a odd has 2 for every b >= a and
// (-1)^(a+b) + 1 = 2 for the odd b < a. With floor(a/2) odd b below a, in closed form.
std::uint64_t single_periodic_upwind_entries(std::uint64_t p) {
    using wide = unsigned __int128;
    const wide q = p / 2;
    const wide below = p % 2 == 0 ? q * q : q * (q + 1);  // sum over a <= p of floor(a/2)
    const wide odd_rows = (static_cast<wide>(p) + 1) / 2; // a = 1, 3, ...: p + 1 - a each
    const wide upper = odd_rows * p - odd_rows * (odd_rows - 1);
    const wide count = below + upper;
    if (count > UINT64_MAX) {
        throw CountOverflow("the entry count does not fit in 64 bits");
    }
    return static_cast<std::uint64_t>(count);
}

// Rows in coefficient layout: row r = i + n_t*a is test function P_a on interval i. Every matrix
// has the same number of entries in the rows i >= 1 of one degree a; row i = 0 may differ (the
// upwind coupling has no interval before it, or wraps round).
struct DegreeRows {
    std::uint64_t first;  // entries of row i = 0
    std::uint64_t others; // entries of each row i >= 1
};

DegreeRows degree_rows(const PiecewiseLegendre& space, TimeMatrix which, std::uint64_t a) {
    const std::uint64_t p = space.degree;
    switch (which) {
    case TimeMatrix::mass:
        return {1, 1};
    case TimeMatrix::derivative: {
        // b = a + 1, a + 3, ... <= p.
        const std::uint64_t count = (p - a + 1) / 2;
        return {count, count};
    }
    case TimeMatrix::stiffness: {
        // b = 1, 3, ... or 2, 4, ... <= p, none for a = 0.
        const std::uint64_t first = a % 2 == 0 ? 2 : 1;
        const std::uint64_t count = a == 0 || p < first ? 0 : (p - first) / 2 + 1;
        return {count, count};
    }
    case TimeMatrix::upwind:
    case TimeMatrix::upwind_periodic: {
        const std::uint64_t coupled = 2 * (p + 1);
        if (which == TimeMatrix::upwind) {
            return {p + 1, coupled};
        }
        if (space.n_t > 1) {
            return {coupled, coupled};
        }
        // One interval, both parts summed (single_periodic_upwind_entries): floor(a/2) odd b
        // below a, and for odd a every b >= a.
        return {a / 2 + (a % 2 == 1 ? p - a + 1 : 0), coupled};
    }
    }
    return {0, 0};
}

// Row (a, i) of the matrix, in ascending column order.
template <class Output>
void write_row(const PiecewiseLegendre& space, TimeMatrix which, std::uint64_t a, std::uint64_t i,
               Output& out) {
    const std::uint64_t p = space.degree;
    const std::uint64_t n_t = space.n_t;
    // Equal steps take the h that the kernel forms; other partitions each interval's own length.
    const PartitionTable* uneven = space.uneven.table();
    const double h = uneven != nullptr ? uneven->lengths[i] : space.T / static_cast<double>(n_t);
    switch (which) {
    case TimeMatrix::mass:
        out.put(i + n_t * a, h / static_cast<double>(2 * a + 1));
        return;
    case TimeMatrix::derivative:
        for (std::uint64_t b = a + 1; b <= p; b += 2) {
            out.put(i + n_t * b, 2.0);
        }
        return;
    case TimeMatrix::stiffness:
        if (a == 0) {
            return;
        }
        for (std::uint64_t b = a % 2 == 0 ? 2 : 1; b <= p; b += 2) {
            const auto k = static_cast<double>(a < b ? a : b);
            out.put(i + n_t * b, (2.0 * (k * (k + 1.0))) / h);
        }
        return;
    case TimeMatrix::upwind:
    case TimeMatrix::upwind_periodic: {
        const bool periodic = which == TimeMatrix::upwind_periodic;
        const double coupling = upwind_towards_previous(a);
        if (i > 0) {
            // Interval i - 1 lies just left of interval i in every degree.
            for (std::uint64_t b = 0; b <= p; ++b) {
                out.put(i - 1 + n_t * b, coupling);
                out.put(i + n_t * b, upwind_within(a, b));
            }
        } else if (!periodic) {
            for (std::uint64_t b = 0; b <= p; ++b) {
                out.put(n_t * b, upwind_within(a, b));
            }
        } else if (n_t > 1) {
            // Interval 0 takes its inflow from interval n_t - 1, the last of each degree.
            for (std::uint64_t b = 0; b <= p; ++b) {
                out.put(n_t * b, upwind_within(a, b));
                out.put(n_t - 1 + n_t * b, coupling);
            }
        } else {
            for (std::uint64_t b = 0; b <= p; ++b) {
                const double value = upwind_within(a, b) + coupling;
                if (value != 0.0) {
                    out.put(b, value);
                }
            }
        }
        return;
    }
    }
}

} // namespace

std::uint64_t time_matrix_entries(const PiecewiseLegendre& space, TimeMatrix which) {
    const std::uint64_t n = coefficient_count(space);
    const std::uint64_t p = space.degree;
    const std::uint64_t n_t = space.n_t;
    const std::uint64_t order = p + 1; // no overflow: n = n_t*(p + 1) fits, or n_t = 0
    switch (which) {
    case TimeMatrix::mass:
        return n;
    case TimeMatrix::derivative:
        // Per interval, row a has the (p - a + 1)/2 columns b = a + 1, a + 3, ... <= p.
        return checked_product(n_t, checked_product(order, order, "the entry count") / 4,
                               "the entry count");
    case TimeMatrix::stiffness: {
        // Per interval, the pairs of degrees 1..p of equal parity.
        const std::uint64_t odd = (p + 1) / 2;
        const std::uint64_t even = p / 2;
        const std::uint64_t per_interval =
            checked_sum(checked_product(odd, odd, "the entry count"),
                        checked_product(even, even, "the entry count"), "the entry count");
        return checked_product(n_t, per_interval, "the entry count");
    }
    case TimeMatrix::upwind:
    case TimeMatrix::upwind_periodic: {
        if (n_t == 0) {
            return 0;
        }
        const std::uint64_t block = checked_product(order, order, "the entry count");
        if (which == TimeMatrix::upwind_periodic && n_t == 1) {
            return single_periodic_upwind_entries(p);
        }
        const std::uint64_t blocks = which == TimeMatrix::upwind_periodic
                                         ? checked_product(n_t, 2, "the block count")
                                         : checked_product(n_t, 2, "the block count") - 1;
        return checked_product(blocks, block, "the entry count");
    }
    }
    return 0;
}

CsrArrays time_matrix(const PiecewiseLegendre& space, TimeMatrix which,
                      const StopCheck& should_stop) {
    const std::uint64_t n = coefficient_count(space);
    CsrArrays arrays = make_csr_arrays(n, n, time_matrix_entries(space, which), "the time matrix");
    if (n == 0) {
        return arrays; // no intervals: nothing to write, whatever the degree
    }
    const std::uint64_t p = space.degree;
    const std::uint64_t n_t = space.n_t;
    // The first entry of each degree's rows, and the row lengths within it; no sum exceeds the
    // entry count, which fits.
    std::vector<DegreeRows> lengths(p + 1);
    std::vector<std::uint64_t> degree_start(p + 2, 0);
    std::uint64_t longest = 0;
    for (std::uint64_t a = 0; a <= p; ++a) {
        lengths[a] = degree_rows(space, which, a);
        degree_start[a + 1] = degree_start[a] + lengths[a].first + (n_t - 1) * lengths[a].others;
        longest = std::max({longest, lengths[a].first, lengths[a].others});
    }
    const auto row_start = [&](std::uint64_t row) {
        const std::uint64_t a = row / n_t;
        const std::uint64_t i = row % n_t;
        if (a > p) {
            return degree_start[p + 1];
        }
        return degree_start[a] + (i == 0 ? 0 : lengths[a].first + (i - 1) * lengths[a].others);
    };
    write_csr_rows(arrays, longest, should_stop, row_start,
                   [&](std::uint64_t first, std::uint64_t count, auto& out) {
                       std::uint64_t a = first / n_t;
                       std::uint64_t i = first % n_t;
                       for (std::uint64_t row = 0; row < count; ++row) {
                           write_row(space, which, a, i, out);
                           out.end_row();
                           if (++i == n_t) {
                               i = 0;
                               ++a;
                           }
                       }
                   });
    return arrays;
}

} // namespace velk
