#include "field_evaluation.hpp"

#include "modal_weights.hpp"

#include "../checked_count.hpp"
#include "../memory_limit.hpp"
#include "batch_evaluation.hpp"
#include "batch_loop_avx2.hpp"
#include "component_sums.hpp"
#include "component_sums_avx2.hpp"
#include "evaluation_steps.hpp"
#include "stored_expansion.hpp"

#include <algorithm>
#include <vector>

namespace velk {

namespace {

// Work (component evaluations) from which a call goes to the pool, and the work of one piece:
// as for batches of one expansion (batch_evaluation.hpp), a hand-off costs tens of microseconds.
constexpr std::uint64_t pool_work = 65536;
constexpr std::uint64_t piece_work = 32768;

// The vectors of the component loop where the processor has no AVX2 (x86-64's SSE2, or the
// vector unit of another processor).
typedef double baseline_vector __attribute__((vector_size(16)));

// The sums of components [first, first + count) on one interval, with the interval's rows given by
// their first coefficient: row j at rows + j*step (in doubles), component c at +
// c*component_stride. Every sum runs from -0.0 over j in increasing order, as the single-time
// kernel's does.
void sum_components(const FieldCoefficients& c, std::uint64_t degree, const DerivativeOrder& order,
                    const double* weights, const double* rows, std::ptrdiff_t step,
                    std::uint64_t first, std::uint64_t count, double* out) {
    // Where the factor overflowed, the loop below keeps the terms of zero coefficients zero.
    if (c.component_stride == 1 && !factor_overflowed(order)) {
        const double* base = rows + static_cast<std::ptrdiff_t>(first);
        const bool first_order = order.order == 1;
#if VELK_AVX2_LOOP
        if (simd::avx2_available()) {
            fields::component_sums_avx2(weights, degree, base, step, count, first_order, order.h,
                                        out);
            return;
        }
#endif
        fields::component_sums_any_degree<baseline_vector>(weights, degree, base, step, count,
                                                           first_order, order.h, out);
        return;
    }
    for (std::uint64_t m = 0; m < count; ++m) {
        const double* component =
            rows + static_cast<std::ptrdiff_t>(first + m) * c.component_stride;
        double sum = -0.0;
        for (std::uint64_t j = 0; j <= degree; ++j) {
            sum = sum + weighted_term(weights[j], component[static_cast<std::ptrdiff_t>(j) * step]);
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

    // Times [first, first + count), or the times sequence[first], ..., sequence[first + count - 1];
    // components [c_first, c_first + c_count).
    void evaluate(std::size_t first, std::size_t count, std::uint64_t c_first,
                  std::uint64_t c_count, const std::size_t* sequence = nullptr) const {
        const std::uint64_t degree = prepared.degree;
        std::vector<double> weights(2 * (degree + 1));
        const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(prepared.n_t) * c.row_stride;
        for (std::size_t position = first; position < first + count; ++position) {
            const std::size_t k = sequence != nullptr ? sequence[position] : position;
            const Location at = kernel::locate(prepared, times[k]);
            const DerivativeOrder local = on_interval(order, at.h, degree);
            modal_weights(degree, local, at.xi, weights.data(), weights.data() + degree + 1);
            const double* rows = c.data + static_cast<std::ptrdiff_t>(at.interval) * c.row_stride;
            sum_components(c, degree, local, weights.data(), rows, step, c_first, c_count,
                           results + k * c.components + c_first);
        }
    }
};

// Whether to evaluate the times in the order of their intervals: where the rows of all components
// of an interval are many, the coefficients exceed the second-level cache, and the times come
// back to the same intervals, so that the rows read for one time serve the next ones from the
// cache instead of from memory. Results do not depend on the order.
bool group_by_interval(std::uint64_t count, std::uint64_t n_t, std::uint64_t m,
                       std::uint64_t degree) {
    constexpr std::uint64_t cached_bytes = std::uint64_t{1} << 21;
    return m >= 32 && count >= 2 * n_t / 3 &&
           (degree + 1) * n_t * m * sizeof(double) > cached_bytes;
}

// The indices of the times, ordered by interval (in order of index within one): by counting where
// the intervals are not many more than the times, else by sorting.
std::vector<std::size_t> times_by_interval(const kernel::PreparedSpace& prepared,
                                           std::span<const double> times) {
    const std::size_t count = times.size();
    std::vector<std::uint64_t> interval(count);
    for (std::size_t k = 0; k < count; ++k) {
        interval[k] = kernel::locate(prepared, times[k]).interval;
    }
    std::vector<std::size_t> order(count);
    if (prepared.n_t <= 4 * count) {
        std::vector<std::size_t> start(prepared.n_t + 1, 0);
        for (const std::uint64_t i : interval) {
            ++start[i + 1];
        }
        for (std::uint64_t i = 0; i < prepared.n_t; ++i) {
            start[i + 1] += start[i];
        }
        for (std::size_t k = 0; k < count; ++k) {
            order[start[interval[k]]++] = k;
        }
        return order;
    }
    for (std::size_t k = 0; k < count; ++k) {
        order[k] = k;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return interval[a] < interval[b]; });
    return order;
}

// Refuses weights that the machine cannot hold, `per_degree` doubles per degree up to the space's:
// coefficients as a zero-stride view can describe a degree of any size.
void require_weights(const PiecewiseLegendre& space, std::uint64_t per_degree) {
    require_memory(checked_sum(space.degree, 1, "degree + 1"), per_degree * sizeof(double),
                   "the weights of the degree + 1 Legendre polynomials");
}

// Runs piece(first, count) over [0, total) in pieces of `grain`, on the pool where the work is
// large enough to pay for the hand-off, else on the calling thread (stoppable_pieces.hpp).
template <class Piece>
void split(std::uint64_t total, std::uint64_t grain, bool large, const StopCheck& should_stop,
           const Piece& piece) {
    run_pieces(total, grain, large && total > grain, should_stop, piece);
}

} // namespace

void evaluate_field(const PiecewiseLegendre& space, const FieldCoefficients& c, std::uint64_t order,
                    std::span<const double> times, double* results, const StopCheck& should_stop) {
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
        const Quantity quantity = order == 0 ? Quantity::value : Quantity::derivative;
        const StridedDoubles source =
            contiguous_doubles(const_cast<double*>(times.data()), times.size());
        const StridedDoubles target = contiguous_doubles(results, times.size());
        const std::uint64_t n = coefficient_count(space);
        if (times.size() >= n && space.degree <= 7) {
            // At least as many times as coefficients: stored as the evaluator stores them, each
            // interval's row in one cache line, which one read serves instead of degree + 1 that
            // lie n_t*8 bytes apart; the copy costs less than the reads it saves.
            std::vector<double> gathered;
            if (stride != 1) {
                gathered.resize(n);
                for (std::uint64_t k = 0; k < n; ++k) {
                    gathered[k] = c.data[static_cast<std::ptrdiff_t>(k) * c.row_stride];
                }
            }
            const LegendreExpansion stored =
                make_expansion(space, stride == 1 ? std::span<const double>(c.data, n) : gathered);
            evaluate_batch(space, coefficient_matrix(stored), quantity, source, target,
                           should_stop);
            return;
        }
        const CoefficientMatrix matrix(c.data, space.n_t, space.degree + 1, stride,
                                       stride * space.n_t);
        evaluate_batch(space, matrix, quantity, source, target, should_stop);
        return;
    }
    require_weights(space, 2); // per piece: FieldBatch::evaluate
    const FieldBatch batch{prepared, derivative_order(order, prepared.h, space.degree), c, times,
                           results};
    const std::uint64_t count = times.size();
    const bool large = count * m >= pool_work;
    if (count >= 2 * std::max<std::uint64_t>(1, piece_work / m) || m < 2 * 4096) {
        // Many times: pieces of times, each of piece_work component evaluations or more.
        std::vector<std::size_t> order;
        if (group_by_interval(count, space.n_t, m, space.degree)) {
            order = times_by_interval(prepared, times);
        }
        split(count, std::max<std::uint64_t>(1, piece_work / m), large, should_stop,
              [&](std::uint64_t first, std::uint64_t n) {
                  batch.evaluate(first, n, 0, m, order.empty() ? nullptr : order.data());
              });
    } else {
        // Few times over many components: pieces of components, every time in each.
        split(m, std::max<std::uint64_t>(4096, piece_work / count), large, should_stop,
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
    require_weights(space, 3);
    const std::ptrdiff_t rows_apart = static_cast<std::ptrdiff_t>(space.n_t) * c.row_stride;
    if (prepared.uneven != nullptr && order >= 1 && order <= degree) {
        // Intervals of their own lengths: the weights (from order 2) and the finishing factor (at
        // order 1) of each interval's own, as evaluate_field takes them at xi = -1 and +1.
        split(space.n_t, std::max<std::uint64_t>(1, piece_work / m), space.n_t * m >= pool_work, {},
              [&](std::uint64_t first, std::uint64_t n) {
                  std::vector<double> weights(3 * (degree + 1));
                  double* at_left = weights.data();
                  double* at_right = at_left + degree + 1;
                  double* scratch = at_right + degree + 1;
                  for (std::uint64_t i = first; i < first + n; ++i) {
                      const DerivativeOrder local =
                          derivative_order(order, prepared.uneven->lengths[i], degree);
                      modal_weights(degree, local, -1.0, at_left, scratch);
                      modal_weights(degree, local, 1.0, at_right, scratch);
                      const double* rows = c.data + static_cast<std::ptrdiff_t>(i) * c.row_stride;
                      sum_components(c, degree, local, at_left, rows, rows_apart, 0, m,
                                     left + i * m);
                      sum_components(c, degree, local, at_right, rows, rows_apart, 0, m,
                                     right + i * m);
                  }
              });
        return;
    }
    std::vector<double> weights(3 * (degree + 1));
    double* at_left = weights.data();
    double* at_right = at_left + degree + 1;
    modal_weights(degree, d, -1.0, at_left, at_right + degree + 1);
    modal_weights(degree, d, 1.0, at_right, at_right + degree + 1);
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(space.n_t) * c.row_stride;
    const std::uint64_t grain = std::max<std::uint64_t>(1, piece_work / m);
    split(space.n_t, grain, space.n_t * m >= pool_work, {},
          [&](std::uint64_t first, std::uint64_t n) {
              if (m == 1 && !factor_overflowed(d)) {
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
                          const double* row = c.data +
                                              static_cast<std::ptrdiff_t>(b) * c.row_stride +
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
