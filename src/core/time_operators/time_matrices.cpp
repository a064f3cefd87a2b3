#include "time_matrices.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "interval_blocks.hpp"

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

// Writes rows one after another: put(column, value) in ascending column order, then end_row().
// Never beyond the entries counted beforehand: a count that disagreed with the writer would be an
// internal failure, not a write past the arrays.
template <class Index>
struct RowWriter {
    Index* indptr;
    Index* indices;
    double* data;
    Index capacity;
    Index next = 0;
    std::uint64_t row = 0;

    void put(std::uint64_t column, double value) {
        if (next == capacity) [[unlikely]] {
            fail("time matrix: more entries than counted");
        }
        indices[next] = static_cast<Index>(column);
        data[next] = value;
        ++next;
    }
    void end_row() { indptr[++row] = next; }
};

template <class Index>
void write_matrix(const PiecewiseLegendre& space, TimeMatrix which, RowWriter<Index>& out) {
    const std::uint64_t p = space.degree;
    const std::uint64_t n_t = space.n_t;
    const double h = space.T / static_cast<double>(n_t);
    out.indptr[0] = 0;
    // Rows in coefficient layout: all intervals of degree a, then of degree a + 1.
    for (std::uint64_t a = 0; a <= p; ++a) {
        switch (which) {
        case TimeMatrix::mass: {
            const double value = h / static_cast<double>(2 * a + 1);
            for (std::uint64_t i = 0; i < n_t; ++i) {
                out.put(i + n_t * a, value);
                out.end_row();
            }
            break;
        }
        case TimeMatrix::derivative:
            for (std::uint64_t i = 0; i < n_t; ++i) {
                for (std::uint64_t b = a + 1; b <= p; b += 2) {
                    out.put(i + n_t * b, 2.0);
                }
                out.end_row();
            }
            break;
        case TimeMatrix::stiffness: {
            // One value per column degree b, the same on every interval.
            std::vector<double> values(p + 1);
            for (std::uint64_t b = 0; b <= p; ++b) {
                const auto k = static_cast<double>(a < b ? a : b);
                values[b] = (2.0 * (k * (k + 1.0))) / h;
            }
            const std::uint64_t first = a == 0 ? p + 1 : (a % 2 == 0 ? 2 : 1);
            for (std::uint64_t i = 0; i < n_t; ++i) {
                for (std::uint64_t b = first; b <= p; b += 2) {
                    out.put(i + n_t * b, values[b]);
                }
                out.end_row();
            }
            break;
        }
        case TimeMatrix::upwind:
        case TimeMatrix::upwind_periodic: {
            const bool periodic = which == TimeMatrix::upwind_periodic;
            const double coupling = upwind_towards_previous(a);
            for (std::uint64_t i = 0; i < n_t; ++i) {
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
                out.end_row();
            }
            break;
        }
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

CsrArrays time_matrix(const PiecewiseLegendre& space, TimeMatrix which) {
    const std::uint64_t n = coefficient_count(space);
    CsrArrays arrays = make_csr_arrays(n, n, time_matrix_entries(space, which), "the time matrix");
    if (n == 0) {
        return arrays; // no intervals: nothing to write, whatever the degree
    }
    with_csr_indices(arrays, [&](auto& indptr, auto& indices) {
        using Index = typename std::decay_t<decltype(indptr)>::value_type;
        RowWriter<Index> out{indptr.data(), indices.data(), arrays.data.data(),
                             static_cast<Index>(arrays.data.size())};
        write_matrix(space, which, out);
        check_equal(static_cast<std::uint64_t>(out.next), arrays.data.size(),
                    "time matrix entries written");
    });
    return arrays;
}

} // namespace velk
