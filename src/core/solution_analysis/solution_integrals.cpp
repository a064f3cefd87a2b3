#include "solution_integrals.hpp"

#include "../checked_count.hpp"
#include "../memory_limit.hpp"
#include "compensated_sum.hpp"
#include "interval_runs_in_pieces.hpp"
#include "interval_spans.hpp"

#include <memory>
#include <vector>

namespace velk {

namespace {

// Coefficient j of interval i of component comp.
struct CoefficientReader {
    const FieldCoefficients& c;
    std::uint64_t n_t;

    const double* row(std::uint64_t i, std::uint64_t j) const {
        return c.data + static_cast<std::ptrdiff_t>(i + n_t * j) * c.row_stride;
    }
    double at(std::uint64_t i, std::uint64_t j, std::uint64_t comp) const {
        return row(i, j)[static_cast<std::ptrdiff_t>(comp) * c.component_stride];
    }
};

// The weights w_j = int from -1 to xi of P_j for j = 0 ... degree.
void integrated_legendre(std::uint64_t degree, double xi, double* w) {
    // P_0 ... P_{degree + 1} at xi by the three-term recurrence.
    std::vector<double> p(degree + 2);
    p[0] = 1.0;
    if (degree + 2 > 1) {
        p[1] = xi;
    }
    for (std::uint64_t j = 1; j + 1 < degree + 2; ++j) {
        const auto jj = static_cast<double>(j);
        p[j + 1] = ((2.0 * jj + 1.0) * xi * p[j] - jj * p[j - 1]) / (jj + 1.0);
    }
    w[0] = xi + 1.0;
    for (std::uint64_t j = 1; j <= degree; ++j) {
        w[j] = (p[j + 1] - p[j - 1]) / (2.0 * static_cast<double>(j) + 1.0);
    }
}

// Adds (h/2) sum over j of (w_to[j] - w_from[j]) c_{i,j} to each component's sum.
void add_partial_interval(const CoefficientReader& read, std::uint64_t degree, std::uint64_t i,
                          double h, double from, double to, std::vector<CompensatedSum>& sums) {
    std::vector<double> upper(degree + 1);
    std::vector<double> lower(degree + 1);
    integrated_legendre(degree, to, upper.data());
    integrated_legendre(degree, from, lower.data());
    for (std::uint64_t comp = 0; comp < sums.size(); ++comp) {
        double sum = -0.0;
        for (std::uint64_t j = 0; j <= degree; ++j) {
            sum = sum + (upper[j] - lower[j]) * read.at(i, j, comp);
        }
        sums[comp].add(0.5 * h * sum);
    }
}

// Adds h_i c_{i,0} for the intervals [first, first + count) to each of the m sums: in four sums
// per component, of the intervals k = 0, 1, 2, 3 modulo four within the range (those after the
// last whole group of four in the first), added in order at the end. Four chains of additions
// instead of one; the same bits for any number of components.
void add_whole_intervals(const CoefficientReader& read, const IntervalSpans& spans,
                         std::uint64_t first, std::uint64_t count, CompensatedSum* sums,
                         std::uint64_t m) {
    constexpr std::uint64_t lanes = 4;
    const std::ptrdiff_t rs = read.c.row_stride;
    const std::uint64_t grouped = count - count % lanes;
    if (m == 1) {
        CompensatedSum lane[lanes];
        const double* c0 = read.row(first, 0);
        for (std::uint64_t k = 0; k < grouped; k += lanes) {
            for (std::uint64_t l = 0; l < lanes; ++l) {
                lane[l].add(spans.length(first + k + l) *
                            c0[static_cast<std::ptrdiff_t>(k + l) * rs]);
            }
        }
        for (std::uint64_t k = grouped; k < count; ++k) {
            lane[0].add(spans.length(first + k) * c0[static_cast<std::ptrdiff_t>(k) * rs]);
        }
        for (const CompensatedSum& part : lane) {
            sums[0].add(part);
        }
        return;
    }
    std::vector<CompensatedSum> lane(lanes * m);
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t l = k < grouped ? k % lanes : 0;
        const double h = spans.length(first + k);
        const double* row = read.row(first + k, 0);
        for (std::uint64_t comp = 0; comp < m; ++comp) {
            lane[l * m + comp].add(
                h * row[static_cast<std::ptrdiff_t>(comp) * read.c.component_stride]);
        }
    }
    for (std::uint64_t l = 0; l < lanes; ++l) {
        for (std::uint64_t comp = 0; comp < m; ++comp) {
            sums[comp].add(lane[l * m + comp]);
        }
    }
}

// The antiderivative of one component (m = 1) on intervals [first, first + count), count <= one
// block, from U(t_first) = `value`: the modes from 1 on by loops along the intervals that the
// compiler vectorises, mode 0 by the running sum. The same operations as the loop for many
// components, so the same bits.
template <class Stride>
void single_component_antiderivative(const CoefficientReader& read, Stride rs,
                                     const IntervalSpans& spans, std::uint64_t q,
                                     std::uint64_t first, std::uint64_t count, CompensatedSum value,
                                     double* out) {
    const std::uint64_t n_t = read.n_t;
    // r_j over the block for j = 0 ... q, then two rows of zeros.
    const auto ratios = std::make_unique_for_overwrite<double[]>((q + 3) * count);
    for (std::uint64_t k = (q + 1) * count; k < (q + 3) * count; ++k) {
        ratios[k] = 0.0;
    }
    for (std::uint64_t j = 0; j <= q; ++j) {
        const double* column = read.row(first, j);
        const double inverse = 1.0 / (2.0 * static_cast<double>(j) + 1.0);
        double* r = ratios.get() + j * count;
        for (std::uint64_t k = 0; k < count; ++k) {
            r[k] = column[static_cast<std::ptrdiff_t>(k) * rs] * inverse;
        }
    }
    for (std::uint64_t mode = 1; mode <= q + 1; ++mode) {
        const double* lower = ratios.get() + (mode - 1) * count;
        const double* upper = ratios.get() + (mode + 1) * count;
        double* target = out + first + mode * n_t;
        for (std::uint64_t k = 0; k < count; ++k) {
            target[k] = 0.5 * spans.length(first + k) * (lower[k] - upper[k]);
        }
    }
    const double* c0 = read.row(first, 0);
    for (std::uint64_t k = 0; k < count; ++k) {
        const double h = spans.length(first + k);
        out[first + k] = value.value() + 0.5 * h * (ratios[k] - ratios[count + k]);
        value.add(h * c0[static_cast<std::ptrdiff_t>(k) * rs]);
    }
}

} // namespace

void require_degree_weights(const PiecewiseLegendre& space) {
    require_memory(checked_sum(space.degree, 3, "degree + 3"), 4 * sizeof(double),
                   "the weights of the degree + 2 Legendre polynomials");
}

void integrate_field(const PiecewiseLegendre& space, const FieldCoefficients& c, double a, double b,
                     std::span<double> out, const StopCheck& should_stop) {
    const std::uint64_t m = c.components;
    for (double& value : out) {
        value = 0.0;
    }
    if (space.n_t == 0 || m == 0 || a == b) {
        return;
    }
    require_degree_weights(space);
    const IntervalSpans spans = interval_spans(space);
    const CoefficientReader read{c, space.n_t};
    const Location from = locate_in_spans(spans, a);
    const Location to = locate_in_spans(spans, b);
    // b at the left end of its interval reaches nothing of it.
    std::uint64_t last = to.interval;
    double last_xi = to.xi;
    if (last_xi == -1.0 && last > from.interval) {
        --last;
        last_xi = 1.0;
    }
    std::vector<CompensatedSum> sums(m);
    if (from.interval == last) {
        add_partial_interval(read, space.degree, last, spans.length(last), from.xi, last_xi, sums);
    } else {
        // Whole intervals [whole_first, whole_end), in blocks summed apart and then in order.
        const std::uint64_t whole_first = from.xi == -1.0 ? from.interval : from.interval + 1;
        const std::uint64_t whole_end = last_xi == 1.0 ? last + 1 : last;
        if (whole_first != from.interval) {
            add_partial_interval(read, space.degree, from.interval, spans.length(from.interval),
                                 from.xi, 1.0, sums);
        }
        const std::uint64_t whole = whole_end - whole_first;
        std::vector<CompensatedSum> blocks(analysis::block_count(whole) * m);
        analysis::for_each_block(whole, m, should_stop,
                                 [&](std::uint64_t block, std::uint64_t first, std::uint64_t n) {
                                     add_whole_intervals(read, spans, whole_first + first, n,
                                                         blocks.data() + block * m, m);
                                 });
        for (std::uint64_t block = 0; block < analysis::block_count(whole); ++block) {
            for (std::uint64_t comp = 0; comp < m; ++comp) {
                sums[comp].add(blocks[block * m + comp]);
            }
        }
        if (whole_end == last) {
            add_partial_interval(read, space.degree, last, spans.length(last), -1.0, last_xi, sums);
        }
    }
    for (std::uint64_t comp = 0; comp < m; ++comp) {
        out[comp] = sums[comp].value();
    }
}

void write_interval_integrals(const PiecewiseLegendre& space, const FieldCoefficients& c,
                              std::span<double> out, const StopCheck& should_stop) {
    const std::uint64_t m = c.components;
    const IntervalSpans spans = interval_spans(space);
    const CoefficientReader read{c, space.n_t};
    analysis::for_each_block(
        space.n_t, m, should_stop, [&](std::uint64_t, std::uint64_t first, std::uint64_t n) {
            for (std::uint64_t i = first; i < first + n; ++i) {
                const double h = spans.length(i);
                const double* row = read.row(i, 0);
                double* target = out.data() + i * m;
                for (std::uint64_t comp = 0; comp < m; ++comp) {
                    target[comp] = h * row[static_cast<std::ptrdiff_t>(comp) * c.component_stride];
                }
            }
        });
}

void write_antiderivative(const PiecewiseLegendre& space, const FieldCoefficients& c,
                          InitialValues initial, std::span<double> out,
                          const StopCheck& should_stop) {
    const std::uint64_t m = c.components;
    const std::uint64_t n_t = space.n_t;
    const std::uint64_t q = space.degree;
    if (n_t == 0 || m == 0) {
        return;
    }
    require_degree_weights(space);
    const IntervalSpans spans = interval_spans(space);
    const CoefficientReader read{c, n_t};
    // U at the start of each block: the blocks' sums of h_i c_{i,0}, then their running sum from
    // the initial values, in block order.
    const std::uint64_t blocks = analysis::block_count(n_t);
    std::vector<CompensatedSum> starts(blocks * m);
    analysis::for_each_block(
        n_t, m, should_stop, [&](std::uint64_t block, std::uint64_t first, std::uint64_t n) {
            add_whole_intervals(read, spans, first, n, starts.data() + block * m, m);
        });
    std::vector<CompensatedSum> running(m);
    for (std::uint64_t comp = 0; comp < m; ++comp) {
        running[comp].add(initial[comp]);
    }
    for (std::uint64_t block = 0; block < blocks; ++block) {
        for (std::uint64_t comp = 0; comp < m; ++comp) {
            const CompensatedSum own = starts[block * m + comp];
            starts[block * m + comp] = running[comp];
            running[comp].add(own);
        }
    }
    const std::uint64_t out_n_t = n_t; // rows of the degree q + 1 space: i + n_t*k
    analysis::for_each_block(
        n_t, m, should_stop, [&](std::uint64_t block, std::uint64_t first, std::uint64_t n) {
            if (m == 1) {
                analysis::with_row_stride(c.row_stride, [&](auto rs) {
                    single_component_antiderivative(read, rs, spans, q, first, n, starts[block],
                                                    out.data());
                });
                return;
            }
            std::vector<double> ratios(q + 3, 0.0);
            std::vector<double> inverses(q + 1);
            for (std::uint64_t j = 0; j <= q; ++j) {
                inverses[j] = 1.0 / (2.0 * static_cast<double>(j) + 1.0);
            }
            std::vector<CompensatedSum> value(
                starts.begin() + static_cast<std::ptrdiff_t>(block * m),
                starts.begin() + static_cast<std::ptrdiff_t>((block + 1) * m));
            for (std::uint64_t i = first; i < first + n; ++i) {
                const double h = spans.length(i);
                const double half = 0.5 * h;
                for (std::uint64_t comp = 0; comp < m; ++comp) {
                    for (std::uint64_t j = 0; j <= q; ++j) {
                        ratios[j] = read.at(i, j, comp) * inverses[j];
                    }
                    double* target = out.data() + i * m + comp;
                    const std::uint64_t row_step = out_n_t * m;
                    target[0] = value[comp].value() + half * (ratios[0] - ratios[1]);
                    for (std::uint64_t k = 1; k <= q + 1; ++k) {
                        target[k * row_step] = half * (ratios[k - 1] - ratios[k + 1]);
                    }
                    value[comp].add(h * read.at(i, 0, comp));
                }
            }
        });
}

} // namespace velk
