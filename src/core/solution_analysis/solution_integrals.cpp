#include "solution_integrals.hpp"

#include "../checked_count.hpp"
#include "../memory_limit.hpp"
#include "../modal_evaluation/batch_loop_avx2.hpp"
#include "compensated_lanes_avx2.hpp"
#include "compensated_sum.hpp"
#include "interval_runs_in_pieces.hpp"
#include "interval_spans.hpp"

#include <algorithm>
#include <type_traits>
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

// h_i as the loops along the intervals read it: one h for all on a uniform partition, the table's
// otherwise. A type of its own for each, so that the uniform loops keep h in a register.
struct UniformLengths {
    double h;
    double operator[](std::uint64_t) const { return h; }
};
struct TableLengths {
    const double* lengths;
    double operator[](std::uint64_t i) const { return lengths[i]; }
};

template <class Run>
void with_lengths(const IntervalSpans& spans, const Run& run) {
    if (spans.lengths != nullptr) {
        run(TableLengths{spans.lengths});
    } else {
        run(UniformLengths{spans.h});
    }
}

// 1/(2j + 1), rounded once.
double inverse_odd(std::uint64_t j) {
    return 1.0 / (2.0 * static_cast<double>(j) + 1.0);
}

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

// The four lanes of add_whole_intervals for one component over k below `grouped` (a multiple of
// 4), column 0 at c0 (row stride rs): in one AVX2 vector where the column is contiguous and the
// processor has AVX2, else lanes 0 and 1 in one pair and 2 and 3 in another. The same additions
// either way.
template <class Stride, class Lengths>
void add_four_lanes(const double* c0, Stride rs, Lengths length, std::uint64_t first,
                    std::uint64_t grouped, CompensatedSum (&lane)[4]) {
#if VELK_AVX2_LOOP
    if constexpr (std::is_same_v<Stride, std::integral_constant<std::ptrdiff_t, 1>>) {
        if (simd::avx2_available()) {
            if constexpr (std::is_same_v<Lengths, TableLengths>) {
                analysis::add_four_lanes_avx2(c0, length.lengths + first, 0.0, grouped, lane);
            } else {
                analysis::add_four_lanes_avx2(c0, nullptr, length.h, grouped, lane);
            }
            return;
        }
    }
#endif
    const auto at = [&](std::uint64_t k) { return c0[static_cast<std::ptrdiff_t>(k) * rs]; };
    CompensatedPair low;  // lanes 0, 1
    CompensatedPair high; // lanes 2, 3
    for (std::uint64_t k = 0; k < grouped; k += 4) {
        const std::uint64_t i = first + k;
        low.add(DoublePair{length[i], length[i + 1]} * DoublePair{at(k), at(k + 1)});
        high.add(DoublePair{length[i + 2], length[i + 3]} * DoublePair{at(k + 2), at(k + 3)});
    }
    lane[0] = low.lane(0);
    lane[1] = low.lane(1);
    lane[2] = high.lane(0);
    lane[3] = high.lane(1);
}

// add_whole_intervals for one component, column 0 at c0 (row stride rs).
template <class Stride, class Lengths>
void single_component_whole_intervals(const double* c0, Stride rs, Lengths length,
                                      std::uint64_t first, std::uint64_t count,
                                      CompensatedSum& total) {
    const std::uint64_t grouped = count - count % 4;
    CompensatedSum lane[4];
    add_four_lanes(c0, rs, length, first, grouped, lane);
    for (std::uint64_t k = grouped; k < count; ++k) {
        lane[0].add(length[first + k] * c0[static_cast<std::ptrdiff_t>(k) * rs]);
    }
    for (const CompensatedSum& part : lane) {
        total.add(part);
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
    if (m == 1) {
        analysis::with_row_stride(rs, [&](auto stride) {
            with_lengths(spans, [&](auto length) {
                single_component_whole_intervals(read.row(first, 0), stride, length, first, count,
                                                 sums[0]);
            });
        });
        return;
    }
    const std::uint64_t grouped = count - count % lanes;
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

// The antiderivative of one component (m = 1) on the blocks [first_block, end_block), from U at
// the start of each block (`starts`, indexed by block). Modes 1 ... q + 1 straight from the
// columns by loops along the intervals that the compiler vectorises; mode 0 by the running sums,
// up to four whole blocks side by side (in one AVX2 vector, or in pairs of lanes), so that several
// chains of additions run at once instead of one. The same operations as the loop for many
// components, so the same bits.
template <class Stride, class Lengths>
class SingleComponentAntiderivative {
public:
    SingleComponentAntiderivative(const CoefficientReader& read, Stride rs, Lengths length,
                                  std::uint64_t q, const CompensatedSum* starts, double* out)
        : read_(read), rs_(rs), length_(length), q_(q), starts_(starts), out_(out) {}

    void run(std::uint64_t first_block, std::uint64_t end_block) const {
        // Four blocks at a time: the higher modes in one stretch of the columns (longer streams
        // for the prefetcher), then mode 0 while columns 0 and 1 are still in the cache.
        for (std::uint64_t b = first_block; b < end_block; b += 4) {
            const std::uint64_t end = std::min<std::uint64_t>(b + 4, end_block);
            higher_modes(first(b), first(end - 1) + count(end - 1));
            // Whole blocks in two pairs of lanes, or in one where a run ends with two or three;
            // a short last block alone.
            const std::uint64_t whole_end =
                count(end - 1) == analysis::block_intervals ? end : end - 1;
            std::uint64_t next = b;
            if (whole_end - next == 4) {
                first_mode_side_by_side<2>(next);
                next += 4;
            } else if (whole_end - next >= 2) {
                first_mode_side_by_side<1>(next);
                next += 2;
            }
            for (; next < end; ++next) {
                first_mode(next);
            }
        }
    }

private:
    std::uint64_t first(std::uint64_t block) const { return block * analysis::block_intervals; }
    std::uint64_t count(std::uint64_t block) const {
        return std::min(analysis::block_intervals, read_.n_t - first(block));
    }
    double at(const double* column, std::uint64_t k) const {
        return column[static_cast<std::ptrdiff_t>(k) * rs_];
    }

    // d_k = (h_i/2)(r_{k-1} - r_{k+1}) for k = 1 ... q + 1 on intervals [start, end), with
    // r_{k+1} = 0 above q (r - 0.0 is r itself, so it is left out).
    void higher_modes(std::uint64_t start, std::uint64_t end) const {
        const std::uint64_t n = end - start;
        for (std::uint64_t mode = 1; mode <= q_ + 1; ++mode) {
            const double* lower = read_.row(start, mode - 1);
            const double lower_inverse = inverse_odd(mode - 1);
            double* target = out_ + start + mode * read_.n_t;
            if (mode + 1 <= q_) {
                const double* upper = read_.row(start, mode + 1);
                const double upper_inverse = inverse_odd(mode + 1);
                for (std::uint64_t k = 0; k < n; ++k) {
                    target[k] = 0.5 * length_[start + k] *
                                (at(lower, k) * lower_inverse - at(upper, k) * upper_inverse);
                }
            } else {
                for (std::uint64_t k = 0; k < n; ++k) {
                    target[k] = 0.5 * length_[start + k] * (at(lower, k) * lower_inverse);
                }
            }
        }
    }

    // d_0 = U(t_i) + (h_i/2)(r_0 - r_1) along one block.
    void first_mode(std::uint64_t block) const {
        const std::uint64_t start = first(block);
        const std::uint64_t n = count(block);
        const double* c0 = read_.row(start, 0);
        const double* c1 = q_ >= 1 ? read_.row(start, 1) : nullptr;
        const double inverse_1 = inverse_odd(1);
        CompensatedSum value = starts_[block];
        for (std::uint64_t k = 0; k < n; ++k) {
            const double h = length_[start + k];
            const double r1 = c1 != nullptr ? at(c1, k) * inverse_1 : 0.0;
            out_[start + k] = value.value() + 0.5 * h * (at(c0, k) * inverse_odd(0) - r1);
            value.add(h * at(c0, k));
        }
    }

    // first_mode of the 2*Pairs whole blocks from `block` on, two in each pair of lanes. Where a
    // sum is not finite, value() is not sum + carry: those blocks again one by one.
    template <int Pairs>
    void first_mode_side_by_side(std::uint64_t block) const {
        bool finite = false;
        if (Pairs != 2 || !first_mode_of_four_in_one_vector(block, finite)) {
            finite = q_ >= 1 ? first_mode_in_lanes<Pairs, true>(block)
                             : first_mode_in_lanes<Pairs, false>(block);
        }
        if (!finite) {
            for (std::uint64_t b = block; b < block + 2 * Pairs; ++b) {
                first_mode(b);
            }
        }
    }

    // The four blocks from `block` on in one AVX2 vector, where the columns are contiguous and
    // the processor has AVX2; false where it did not run (`finite` then unset).
    bool first_mode_of_four_in_one_vector(std::uint64_t block, bool& finite) const {
#if VELK_AVX2_LOOP
        if constexpr (std::is_same_v<Stride, std::integral_constant<std::ptrdiff_t, 1>>) {
            if (!simd::avx2_available()) {
                return false;
            }
            const double* c0[4];
            const double* c1[4];
            const double* lengths[4];
            double* target[4];
            CompensatedSum values[4];
            double h = 0.0;
            for (std::uint64_t l = 0; l < 4; ++l) {
                const std::uint64_t start = first(block + l);
                c0[l] = read_.row(start, 0);
                c1[l] = q_ >= 1 ? read_.row(start, 1) : nullptr;
                if constexpr (std::is_same_v<Lengths, TableLengths>) {
                    lengths[l] = length_.lengths + start;
                } else {
                    lengths[l] = nullptr;
                    h = length_.h;
                }
                target[l] = out_ + start;
                values[l] = starts_[block + l];
            }
            finite = analysis::first_mode_of_four_avx2(c0, c1, lengths, h, inverse_odd(0),
                                                       inverse_odd(1), analysis::block_intervals,
                                                       values, target);
            return true;
        }
#endif
        (void)block;
        (void)finite;
        return false;
    }

    // With or without a mode 1 to read (r_1 = 0 for degree 0).
    template <int Pairs, bool FromMode1>
    bool first_mode_in_lanes(std::uint64_t block) const {
        constexpr int lanes = 2 * Pairs;
        const double* c0[lanes];
        const double* c1[lanes];
        double* target[lanes];
        std::uint64_t start[lanes];
        for (int l = 0; l < lanes; ++l) {
            start[l] = first(block + l);
            c0[l] = read_.row(start[l], 0);
            c1[l] = FromMode1 ? read_.row(start[l], 1) : nullptr;
            target[l] = out_ + start[l];
        }
        CompensatedPair value[Pairs];
        for (int p = 0; p < Pairs; ++p) {
            const CompensatedSum& a = starts_[block + 2 * p];
            const CompensatedSum& b = starts_[block + 2 * p + 1];
            value[p].sum = DoublePair{a.sum, b.sum};
            value[p].carry = DoublePair{a.carry, b.carry};
        }
        // Locals, which the stores through `target` cannot change.
        const Lengths length = length_;
        const Stride rs = rs_;
        const double inverse_0 = inverse_odd(0);
        const double inverse_1 = inverse_odd(1);
        for (std::uint64_t k = 0; k < analysis::block_intervals; ++k) {
            const auto i = static_cast<std::ptrdiff_t>(k) * rs;
            for (int p = 0; p < Pairs; ++p) {
                const int a = 2 * p;
                const int b = a + 1;
                const DoublePair h{length[start[a] + k], length[start[b] + k]};
                const DoublePair x{c0[a][i], c0[b][i]};
                DoublePair r1{0.0, 0.0};
                if constexpr (FromMode1) {
                    r1 = DoublePair{c1[a][i], c1[b][i]} * inverse_1;
                }
                // value() is sum + carry while the sums are finite (checked at the end).
                const DoublePair d =
                    (value[p].sum + value[p].carry) + 0.5 * h * (x * inverse_0 - r1);
                target[a][k] = d[0];
                target[b][k] = d[1];
                value[p].add(h * x);
            }
        }
        bool finite = true;
        for (const CompensatedPair& sums : value) {
            finite = finite && sums.finite();
        }
        return finite;
    }

    const CoefficientReader& read_;
    Stride rs_;
    Lengths length_;
    std::uint64_t q_;
    const CompensatedSum* starts_;
    double* out_;
};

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
    if (m == 1) {
        analysis::with_row_stride(c.row_stride, [&](auto rs) {
            with_lengths(spans, [&](auto length) {
                const SingleComponentAntiderivative one(read, rs, length, q, starts.data(),
                                                        out.data());
                analysis::for_each_run_of_blocks(
                    n_t, m, should_stop,
                    [&](std::uint64_t first, std::uint64_t end) { one.run(first, end); });
            });
        });
        return;
    }
    const std::uint64_t out_n_t = n_t; // rows of the degree q + 1 space: i + n_t*k
    analysis::for_each_block(
        n_t, m, should_stop, [&](std::uint64_t block, std::uint64_t first, std::uint64_t n) {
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
