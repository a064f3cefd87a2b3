#include "field_evaluation.hpp"

#include "modal_weights.hpp"

#include "batch_evaluation.hpp"
#include "evaluation_steps.hpp"
#include "worker_pool_after_fork.hpp"

#include <algorithm>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace velk {

namespace {

// Work (component evaluations) from which a call goes to the pool, and the least a piece of it
// gets: as for batches of one expansion (batch_evaluation.hpp), a hand-off costs tens of
// microseconds.
constexpr std::uint64_t pool_work = 65536;
constexpr std::uint64_t piece_work = 32768;

// Components summed at a time where they are contiguous: the partial sums stay in the first-level
// cache while the degree+1 rows stream past.
constexpr std::uint64_t component_block = 512;

// The sums of components [first, first + count) on one interval, with the interval's rows given by
// their first coefficient: row j at rows + j*step (in doubles), component c at +
// c*component_stride. Every sum runs from -0.0 over j in increasing order, as the single-time
// kernel's does.
void sum_components(const FieldCoefficients& c, std::uint64_t degree, const DerivativeOrder& order,
                    const double* weights, const double* rows, std::ptrdiff_t step,
                    std::uint64_t first, std::uint64_t count, double* out) {
    if (c.component_stride == 1) {
        for (std::uint64_t b = 0; b < count; b += component_block) {
            const std::uint64_t n = std::min(component_block, count - b);
            double* sums = out + b;
            const double* base = rows + static_cast<std::ptrdiff_t>(first + b);
            for (std::uint64_t m = 0; m < n; ++m) {
                sums[m] = -0.0;
            }
            for (std::uint64_t j = 0; j <= degree; ++j) {
                const double w = weights[j];
                const double* row = base + static_cast<std::ptrdiff_t>(j) * step;
                for (std::uint64_t m = 0; m < n; ++m) {
                    sums[m] = sums[m] + w * row[m];
                }
            }
            if (order.order == 1) {
                for (std::uint64_t m = 0; m < n; ++m) {
                    sums[m] = finish_sum(order, sums[m]);
                }
            }
        }
        return;
    }
    for (std::uint64_t m = 0; m < count; ++m) {
        const double* component =
            rows + static_cast<std::ptrdiff_t>(first + m) * c.component_stride;
        double sum = -0.0;
        for (std::uint64_t j = 0; j <= degree; ++j) {
            sum = sum + weights[j] * component[static_cast<std::ptrdiff_t>(j) * step];
        }
        out[m] = finish_sum(order, sum);
    }
}

struct FieldBatch {
    kernel::PreparedSpace prepared;
    DerivativeOrder order;
    const FieldCoefficients& c;
    std::span<const double> times;
    double* results;

    // Times [first, first + count), components [c_first, c_first + c_count).
    void evaluate(std::size_t first, std::size_t count, std::uint64_t c_first,
                  std::uint64_t c_count) const {
        const std::uint64_t degree = prepared.degree;
        std::vector<double> weights(2 * (degree + 1));
        const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(prepared.n_t) * c.row_stride;
        for (std::size_t k = first; k < first + count; ++k) {
            const Location at = kernel::locate(prepared, times[k]);
            modal_weights(degree, order, at.xi, weights.data(), weights.data() + degree + 1);
            const double* rows = c.data + static_cast<std::ptrdiff_t>(at.interval) * c.row_stride;
            sum_components(c, degree, order, weights.data(), rows, step, c_first, c_count,
                           results + k * c.components + c_first);
        }
    }
};

// Runs piece(first, count) over [0, total) in pieces of at least `grain`, on the pool where the
// work is large enough and the pool may be used, else at once on the calling thread.
template <class Piece>
void split(std::uint64_t total, std::uint64_t grain, bool large, Piece&& piece) {
    if (!large || total <= grain || !pool_usable()) {
        piece(0, total);
        return;
    }
    note_pool_used();
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, total, grain),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                          piece(range.begin(), range.size());
                      });
}

} // namespace

void evaluate_field(const PiecewiseLegendre& space, const FieldCoefficients& c, std::uint64_t order,
                    std::span<const double> times, double* results) {
    const std::uint64_t m = c.components;
    if (times.empty() || m == 0) {
        return;
    }
    const kernel::PreparedSpace prepared = kernel::prepare(space);
    kernel::require_intervals(prepared);
    // One component of value or first derivative: the batch loop of a single expansion, which
    // computes the same bit for bit (and four times per step where the processor has AVX2).
    if (m == 1 && order <= 1 && c.row_stride > 0) {
        const auto stride = static_cast<std::uint64_t>(c.row_stride);
        const CoefficientMatrix matrix(c.data, space.n_t, space.degree + 1, stride,
                                       stride * space.n_t);
        const StridedDoubles source =
            contiguous_doubles(const_cast<double*>(times.data()), times.size());
        evaluate_batch(space, matrix, order == 0 ? Quantity::value : Quantity::derivative, source,
                       contiguous_doubles(results, times.size()));
        return;
    }
    const FieldBatch batch{prepared, derivative_order(order, prepared.h, space.degree), c, times,
                           results};
    const std::uint64_t count = times.size();
    const bool large = count * m >= pool_work;
    if (count >= 2 * std::max<std::uint64_t>(1, piece_work / m) || m < 2 * 4096) {
        // Many times: pieces of times, each of piece_work component evaluations or more.
        split(count, std::max<std::uint64_t>(1, piece_work / m), large,
              [&](std::uint64_t first, std::uint64_t n) { batch.evaluate(first, n, 0, m); });
    } else {
        // Few times over many components: pieces of components, every time in each.
        split(m, std::max<std::uint64_t>(4096, piece_work / count), large,
              [&](std::uint64_t first, std::uint64_t n) { batch.evaluate(0, count, first, n); });
    }
}

void field_end_values(const PiecewiseLegendre& space, const FieldCoefficients& c,
                      std::uint64_t order, double* left, double* right) {
    const std::uint64_t m = c.components;
    if (space.n_t == 0 || m == 0) {
        return;
    }
    const kernel::PreparedSpace prepared = kernel::prepare(space);
    const std::uint64_t degree = space.degree;
    const DerivativeOrder d = derivative_order(order, prepared.h, degree);
    std::vector<double> weights(3 * (degree + 1));
    double* at_left = weights.data();
    double* at_right = at_left + degree + 1;
    modal_weights(degree, d, -1.0, at_left, at_right + degree + 1);
    modal_weights(degree, d, 1.0, at_right, at_right + degree + 1);
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(space.n_t) * c.row_stride;
    const std::uint64_t grain = std::max<std::uint64_t>(1, piece_work / m);
    split(space.n_t, grain, space.n_t * m >= pool_work, [&](std::uint64_t first, std::uint64_t n) {
        if (m == 1) {
            // One component: the sums run over a block of intervals at once, so that they
            // vectorise along the rows.
            constexpr std::uint64_t block = 256;
            for (std::uint64_t b = first; b < first + n; b += block) {
                const std::uint64_t count = std::min(block, first + n - b);
                double* l = left + b;
                double* r = right + b;
                for (std::uint64_t i = 0; i < count; ++i) {
                    l[i] = -0.0;
                    r[i] = -0.0;
                }
                for (std::uint64_t j = 0; j <= degree; ++j) {
                    const double wl = at_left[j];
                    const double wr = at_right[j];
                    const double* row = c.data + static_cast<std::ptrdiff_t>(b) * c.row_stride +
                                        static_cast<std::ptrdiff_t>(j) * step;
                    for (std::uint64_t i = 0; i < count; ++i) {
                        const double x = row[static_cast<std::ptrdiff_t>(i) * c.row_stride];
                        l[i] = l[i] + wl * x;
                        r[i] = r[i] + wr * x;
                    }
                }
                if (order == 1) {
                    for (std::uint64_t i = 0; i < count; ++i) {
                        l[i] = finish_sum(d, l[i]);
                        r[i] = finish_sum(d, r[i]);
                    }
                }
            }
            return;
        }
        for (std::uint64_t i = first; i < first + n; ++i) {
            const double* rows = c.data + static_cast<std::ptrdiff_t>(i) * c.row_stride;
            sum_components(c, degree, d, at_left, rows, step, 0, m, left + i * m);
            sum_components(c, degree, d, at_right, rows, step, 0, m, right + i * m);
        }
    });
}

} // namespace velk
