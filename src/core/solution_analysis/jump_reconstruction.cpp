#include "jump_reconstruction.hpp"

#include "../failure.hpp"
#include "interval_blocks.hpp"
#include "interval_spans.hpp"

#include <cmath>
#include <vector>

namespace velk {

namespace {

// One-sided values of interval i for components [0, m): at the left end (sign (-1)^j) or the
// right end.
struct EndValues {
    const FieldCoefficients& c;
    std::uint64_t n_t;
    std::uint64_t degree;

    double at(std::uint64_t i, std::uint64_t comp, bool left) const {
        const double* base = c.data + static_cast<std::ptrdiff_t>(i) * c.row_stride +
                             static_cast<std::ptrdiff_t>(comp) * c.component_stride;
        const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(n_t) * c.row_stride;
        double sum = -0.0;
        for (std::uint64_t j = 0; j <= degree; ++j) {
            const double weight = left && j % 2 == 1 ? -1.0 : 1.0;
            sum = sum + weight * base[static_cast<std::ptrdiff_t>(j) * step];
        }
        return sum;
    }

    // [U] at t_i: U(t_i+) - U(t_{i-1} at its right end), or - initial for i = 0.
    double jump(std::uint64_t i, std::uint64_t comp, const InitialValues* initial) const {
        const double before = i == 0 ? (*initial)[comp] : at(i - 1, comp, false);
        return at(i, comp, true) - before;
    }
};

} // namespace

void write_jumps(const PiecewiseLegendre& space, const FieldCoefficients& c,
                 const InitialValues* initial, std::span<double> out,
                 const StopCheck& should_stop) {
    const std::uint64_t m = c.components;
    const std::uint64_t n_t = space.n_t;
    if (n_t == 0 || m == 0) {
        return;
    }
    const EndValues ends{c, n_t, space.degree};
    // Row r of the result is the jump at t_{r + skip}.
    const std::uint64_t skip = initial != nullptr ? 0 : 1;
    analysis::for_each_block(n_t - skip, m, should_stop,
                             [&](std::uint64_t, std::uint64_t first, std::uint64_t n) {
                                 for (std::uint64_t r = first; r < first + n; ++r) {
                                     for (std::uint64_t comp = 0; comp < m; ++comp) {
                                         out[r * m + comp] = ends.jump(r + skip, comp, initial);
                                     }
                                 }
                             });
}

void write_radau_reconstruction(const PiecewiseLegendre& space, const FieldCoefficients& c,
                                InitialValues initial, std::span<double> out,
                                const StopCheck& should_stop) {
    const std::uint64_t m = c.components;
    const std::uint64_t n_t = space.n_t;
    const std::uint64_t q = space.degree;
    if (n_t == 0 || m == 0) {
        return;
    }
    require_degree_weights(space);
    const EndValues ends{c, n_t, q};
    // (-1)^{q+1}/2: theta's coefficients are +-1/2 of it.
    const double half_sign = q % 2 == 0 ? -0.5 : 0.5;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(n_t) * c.row_stride;
    const std::uint64_t row_step = n_t * m;
    analysis::for_each_block(
        n_t, m, should_stop, [&](std::uint64_t, std::uint64_t first, std::uint64_t n) {
            for (std::uint64_t i = first; i < first + n; ++i) {
                for (std::uint64_t comp = 0; comp < m; ++comp) {
                    const double* source = c.data + static_cast<std::ptrdiff_t>(i) * c.row_stride +
                                           static_cast<std::ptrdiff_t>(comp) * c.component_stride;
                    double* target = out.data() + i * m + comp;
                    for (std::uint64_t j = 0; j < q; ++j) {
                        target[j * row_step] = source[static_cast<std::ptrdiff_t>(j) * step];
                    }
                    const double shift = half_sign * ends.jump(i, comp, &initial);
                    target[q * row_step] = source[static_cast<std::ptrdiff_t>(q) * step] + shift;
                    target[(q + 1) * row_step] = -shift;
                }
            }
        });
}

double reconstruction_bubble_norm(std::uint64_t degree, double h) {
    const double q = static_cast<double>(degree);
    return std::sqrt(std::fabs(h) * ((1.0 / (2.0 * q + 3.0) + 1.0 / (2.0 * q + 1.0)) / 4.0));
}

void write_error_indicators(const PiecewiseLegendre& space, const FieldCoefficients& c,
                            InitialValues initial, std::span<double> out,
                            const StopCheck& should_stop) {
    const std::uint64_t m = c.components;
    const std::uint64_t n_t = space.n_t;
    const IntervalSpans spans = interval_spans(space);
    const EndValues ends{c, n_t, space.degree};
    analysis::for_each_block(
        n_t, m, should_stop, [&](std::uint64_t, std::uint64_t first, std::uint64_t n) {
            for (std::uint64_t i = first; i < first + n; ++i) {
                double squared = 0.0;
                for (std::uint64_t comp = 0; comp < m; ++comp) {
                    const double jump = ends.jump(i, comp, &initial);
                    squared = squared + jump * jump;
                }
                out[i] =
                    std::sqrt(squared) * reconstruction_bubble_norm(space.degree, spans.length(i));
            }
        });
}

void scale_error_indicators(const PiecewiseLegendre& space, std::span<const double> jumps,
                            const FieldCoefficients& weighted, std::span<double> out) {
    const std::uint64_t m = weighted.components;
    check_equal(jumps.size(), space.n_t * m, "jumps of the error indicators");
    check_equal(out.size(), space.n_t, "error indicators");
    const IntervalSpans spans = interval_spans(space);
    for (std::uint64_t i = 0; i < space.n_t; ++i) {
        const double* row = weighted.data + static_cast<std::ptrdiff_t>(i) * weighted.row_stride;
        double squared = -0.0;
        for (std::uint64_t comp = 0; comp < m; ++comp) {
            squared =
                squared + jumps[i * m + comp] *
                              row[static_cast<std::ptrdiff_t>(comp) * weighted.component_stride];
        }
        out[i] = std::sqrt(squared) * reconstruction_bubble_norm(space.degree, spans.length(i));
    }
}

} // namespace velk
