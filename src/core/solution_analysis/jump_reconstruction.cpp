/*
 * Computes how far a piecewise polynomial field jumps at the interval ends and derives two things
 * from those jumps: a continuous reconstruction one degree higher, and one error indicator per
 * interval. The writers cut the intervals into blocks, and within a block one component takes a
 * loop over whole columns while several components go value by value through EndValues, with the
 * same operations in the same order. A block recomputes the right-end value just before it instead
 * of taking it from its neighbour, so blocks share no results and may run in any order. Scaling by
 * a mass matrix starts from jumps already written.
 */
#include "jump_reconstruction.hpp"

#include "../failure.hpp"
#include "interval_runs_in_pieces.hpp"
#include "interval_spans.hpp"

#include <array>
#include <cmath>
#include <vector>

namespace velk {

namespace {

// One-sided values of interval i for components [0, m): at the left end (sign (-1)^j) or the
// right end.
struct EndValues {
    // Held by reference, so the coefficients must outlive this object and the blocks that use it.
    const FieldCoefficients& c;
    std::uint64_t n_t;
    std::uint64_t degree;

    // Mode j of interval i sits in row i + n_t*j, so the modes of one interval are n_t rows apart:
    // with n_t = 5, interval 2 reads rows 2, 7, 12 and so on. At the right end each P_j is 1 and
    // the value is the plain sum; at the left end the odd modes change sign, so coefficients 3, 1
    // give 2 on the left and 4 on the right.
    double at(std::uint64_t i, std::uint64_t comp, bool left) const {
        const double* base = c.data + static_cast<std::ptrdiff_t>(i) * c.row_stride +
                             static_cast<std::ptrdiff_t>(comp) * c.component_stride;
        const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(n_t) * c.row_stride;
        // Starting from -0.0 leaves the first term as it is, sign of zero included; from +0.0 a
        // lone coefficient of -0.0 would come out as +0.0.
        double sum = -0.0;
        for (std::uint64_t j = 0; j <= degree; ++j) {
            const double weight = left && j % 2 == 1 ? -1.0 : 1.0;
            sum = sum + weight * base[static_cast<std::ptrdiff_t>(j) * step];
        }
        return sum;
    }

    // [U] at t_i: U(t_i+) - U(t_{i-1} at its right end), or - initial for i = 0.
    double jump(std::uint64_t i, std::uint64_t comp, const InitialValues* initial) const {
        // The initial value is dereferenced for i = 0 alone, so a null pointer is allowed as long
        // as the caller starts at interval 1.
        const double before = i == 0 ? (*initial)[comp] : at(i - 1, comp, false);
        return at(i, comp, true) - before;
    }
};

// Where a pass over the columns also copies them: column j < columns to target + j*step.
struct ColumnCopy {
    // Points at the output row of the block's first interval in column 0, not at the start of the
    // whole result.
    double* target = nullptr;
    std::uint64_t columns = 0;
    std::uint64_t step = 0;
};

// The jumps of one component (m = 1) at t_first ... t_{first + count - 1}, count <= one block, by
// loops along the intervals that the compiler vectorises; the same operations as EndValues, so
// the same bits. `right` is scratch for as many doubles. The same pass copies the columns that
// `copy` names, so that each is read once.
template <class Stride>
void single_component_jumps(const EndValues& ends, Stride rs, std::uint64_t first,
                            std::uint64_t count, const InitialValues* initial, double* jumps,
                            double* right, const ColumnCopy& copy) {
    const FieldCoefficients& c = ends.c;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(ends.n_t) * c.row_stride;
    // The same -0.0 start as in EndValues::at, needed for the bits to agree.
    for (std::uint64_t k = 0; k < count; ++k) {
        jumps[k] = -0.0;
        right[k] = -0.0;
    }
    // Both one-sided values of every interval of the block, one column after the other.
    for (std::uint64_t j = 0; j <= ends.degree; ++j) {
        // Applies to the left-end sum collected in jumps; the right-end sum takes the coefficient
        // unweighted.
        const double weight = j % 2 == 1 ? -1.0 : 1.0;
        const double* column = c.data + static_cast<std::ptrdiff_t>(first) * c.row_stride +
                               static_cast<std::ptrdiff_t>(j) * step;
        if (j < copy.columns) {
            double* target = copy.target + j * copy.step;
            for (std::uint64_t k = 0; k < count; ++k) {
                const double x = column[static_cast<std::ptrdiff_t>(k) * rs];
                jumps[k] = jumps[k] + weight * x;
                right[k] = right[k] + x;
                target[k] = x;
            }
            continue;
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            const double x = column[static_cast<std::ptrdiff_t>(k) * rs];
            jumps[k] = jumps[k] + weight * x;
            right[k] = right[k] + x;
        }
    }
    // The right end of the interval before the block, or the initial value at t_0.
    const double before = first == 0 ? (*initial)[0] : ends.at(first - 1, 0, false);
    // Until here jumps[k] holds the left-end value of interval first + k; its jump subtracts the
    // right-end value of the interval before, which is right[k - 1]. Index 0 has no such neighbour
    // in the block and is left to the step below: for count = 3 the loop visits k = 2, then 1.
    // With count = 0 or 1 it does not run.
    for (std::uint64_t k = count; k-- > 1;) {
        jumps[k] = jumps[k] - right[k - 1];
    }
    if (count > 0) {
        jumps[0] = jumps[0] - before;
    }
}

// Picks the stride type once per block, outside the loops, so that contiguous columns get the
// version with a constant stride of 1.
void single_component_jumps(const EndValues& ends, std::uint64_t first, std::uint64_t count,
                            const InitialValues* initial, double* jumps, double* right,
                            const ColumnCopy& copy = {}) {
    analysis::with_row_stride(ends.c.row_stride, [&](auto rs) {
        single_component_jumps(ends, rs, first, count, initial, jumps, right, copy);
    });
}

using BlockValues = std::array<double, analysis::block_intervals>;

} // namespace

void write_jumps(const PiecewiseLegendre& space, const FieldCoefficients& c,
                 const InitialValues* initial, std::span<double> out,
                 const StopCheck& should_stop) {
    const std::uint64_t m = c.components;
    const std::uint64_t n_t = space.n_t;
    // Without initial values skip is 1, and n_t - skip would wrap around for n_t = 0, so the empty
    // case has to leave first.
    if (n_t == 0 || m == 0) {
        return;
    }
    const EndValues ends{c, n_t, space.degree};
    // Row r of the result is the jump at t_{r + skip}.
    const std::uint64_t skip = initial != nullptr ? 0 : 1;
    // For n_t = 5 without initial values there are 4 rows, and row 0 is the jump at t_1. Blocks
    // count rows of the result, so the interval index is the row plus skip.
    analysis::for_each_block(n_t - skip, m, should_stop,
                             [&](std::uint64_t, std::uint64_t first, std::uint64_t n) {
                                 if (m == 1) {
                                     // Scratch for the right-end values, left uninitialised: a
                                     // block has at most block_intervals rows, and just the first
                                     // n entries are set and read.
                                     BlockValues before;
                                     single_component_jumps(ends, first + skip, n, initial,
                                                            out.data() + first, before.data());
                                     return;
                                 }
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
    // Input columns follow the caller's stride, while the output is dense with n_t*m doubles per
    // mode, so the two steps differ in general.
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(n_t) * c.row_stride;
    const std::uint64_t row_step = n_t * m;
    analysis::for_each_block(
        n_t, m, should_stop, [&](std::uint64_t, std::uint64_t first, std::uint64_t n) {
            if (m == 1) {
                BlockValues jumps;
                BlockValues before;
                // Modes below q copied in the pass that forms the jumps.
                single_component_jumps(ends, first, n, &initial, jumps.data(), before.data(),
                                       {out.data() + first, q, row_step});
                analysis::with_row_stride(c.row_stride, [&](auto rs) {
                    const double* source = c.data +
                                           static_cast<std::ptrdiff_t>(first) * c.row_stride +
                                           static_cast<std::ptrdiff_t>(q) * step;
                    // The output must not overlap the coefficients: a later block still reads the
                    // original mode q of the interval before it, through EndValues::at.
                    double* mode_q = out.data() + first + q * row_step;
                    double* mode_next = mode_q + row_step;
                    for (std::uint64_t k = 0; k < n; ++k) {
                        // Example for q = 0: a value of 5 after 3 has jump 2 and shift -1, so mode
                        // 0 becomes 4 and mode 1 becomes 1. That gives 4 - 1 = 3 at the left end,
                        // the value before the jump, and 4 + 1 = 5 at the right end, unchanged.
                        const double shift = half_sign * jumps[k];
                        mode_q[k] = source[static_cast<std::ptrdiff_t>(k) * rs] + shift;
                        mode_next[k] = -shift;
                    }
                });
                return;
            }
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

// From the integral of P_j squared over [-1, 1], 2/(2j + 1), with both coefficients +-1/2 and the
// factor h/2 of the change of variable; the cross term vanishes by orthogonality. For q = 0 and h
// = 3 it is sqrt(3 * (1/3 + 1)/4) = 1. The absolute value admits the negative lengths of a
// partition that runs downwards from 0.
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
            // One length per interval: its norm again only where it changes.
            double length = spans.length(first);
            double bubble = reconstruction_bubble_norm(space.degree, length);
            if (m == 1) {
                BlockValues jumps;
                BlockValues before;
                single_component_jumps(ends, first, n, &initial, jumps.data(), before.data());
                for (std::uint64_t k = 0; k < n; ++k) {
                    // On a uniform partition the norm formed at the start of the block serves all
                    // of it; on an uneven one, equal neighbouring lengths share it.
                    if (spans.length(first + k) != length) {
                        length = spans.length(first + k);
                        bubble = reconstruction_bubble_norm(space.degree, length);
                    }
                    // Squares and takes the root, as the sum over components below does, rather
                    // than using the absolute value, which could round differently.
                    out[first + k] = std::sqrt(0.0 + jumps[k] * jumps[k]) * bubble;
                }
                return;
            }
            for (std::uint64_t i = first; i < first + n; ++i) {
                if (spans.length(i) != length) {
                    length = spans.length(i);
                    bubble = reconstruction_bubble_norm(space.degree, length);
                }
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

// Runs serially over all intervals. The jumps need the layout write_jumps gives with initial
// values, one row for every interval including the first, and weighted must have a matching row i
// for each of them.
void scale_error_indicators(const PiecewiseLegendre& space, std::span<const double> jumps,
                            const FieldCoefficients& weighted, std::span<double> out) {
    const std::uint64_t m = weighted.components;
    check_equal(jumps.size(), space.n_t * m, "jumps of the error indicators");
    check_equal(out.size(), space.n_t, "error indicators");
    const IntervalSpans spans = interval_spans(space);
    for (std::uint64_t i = 0; i < space.n_t; ++i) {
        const double* row = weighted.data + static_cast<std::ptrdiff_t>(i) * weighted.row_stride;
        // For jumps (1, 2) and products (2, 4) the sum is 2 + 8 = 10, and the indicator is
        // sqrt(10) times the norm of theta_i. No clamping takes place, so a sum that rounds to
        // slightly below zero also yields NaN.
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
