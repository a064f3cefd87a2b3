// evaluate_batch against single-time evaluation, bit for bit, whichever loop (vector lanes, scalar
// tail, worker pool) computes each time.
#include "core/modal_evaluation/batch_evaluation.hpp"
#include "core/modal_evaluation/piecewise_legendre.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using velk::CoefficientMatrix;
using velk::PiecewiseLegendre;
using velk::Quantity;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Space {
    double T;
    std::uint64_t n_t;
    std::uint64_t extra_rows; // coefficient rows beyond n_t: a stride that is not n_t
    bool nan_coefficient;     // coefficient (0, 1) is a NaN of another payload than a NaN time's
};

// Tricky times first (signed zeros, non-finite, outside [0, T], every interval end and its
// neighbours), then random ones on and around [0, T], `count` in all.
std::vector<double> times_for(const Space& space, std::size_t count, std::mt19937_64& rng) {
    std::vector<double> times{0.0,
                              -0.0,
                              inf,
                              -inf,
                              nan,
                              -nan,
                              -1.0,
                              space.T,
                              1e300,
                              -1e300,
                              5e-324,
                              -5e-324,
                              2.0 * space.T + 1.0};
    const double h = space.T / static_cast<double>(space.n_t);
    for (std::uint64_t i = 0; i <= space.n_t; ++i) {
        const double end = static_cast<double>(i) * h;
        times.insert(times.end(), {end, std::nextafter(end, -inf), std::nextafter(end, inf)});
    }
    // For a negative T the span runs the other way; the distribution needs its ends in order.
    // (By value: std::minmax of two temporaries returns references to them.)
    const double a = -0.25 * space.T - 0.5;
    const double b = 1.25 * space.T + 0.5;
    const double low = std::min(a, b);
    const double high = std::max(a, b);
    std::uniform_real_distribution<double> around(low, high);
    while (times.size() < count) {
        times.push_back(around(rng));
    }
    times.resize(count);
    return times;
}

// Coefficients for `rows` intervals of degree `degree`, uniform in [-1, 1].
std::vector<double> random_coefficients(std::uint64_t rows, std::uint64_t degree,
                                        std::mt19937_64& rng) {
    std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
    std::vector<double> coefficients(rows * (degree + 1));
    for (double& x : coefficients) {
        x = coefficient(rng);
    }
    return coefficients;
}

void expect_batches_match_single_times(const PiecewiseLegendre& space, const CoefficientMatrix& c,
                                       Quantity q, const std::vector<double>& times,
                                       std::size_t batch_size) {
    for (std::size_t first = 0; first < times.size(); first += batch_size) {
        const std::size_t size = std::min(batch_size, times.size() - first);
        std::vector<double> batch(times.begin() + first, times.begin() + first + size);
        velk::evaluate_batch(space, c, q, batch);
        for (std::size_t k = 0; k < size; ++k) {
            const double t = times[first + k];
            const double single = q == Quantity::value ? velk::value_at(space, t, c)
                                                       : velk::derivative_at(space, t, c);
            auto where = [&] {
                return std::string(q == Quantity::value ? "value" : "derivative") + " degree " +
                       std::to_string(space.degree) + " n_t " + std::to_string(space.n_t) + " T " +
                       std::to_string(space.T) + " batch size " + std::to_string(batch_size) +
                       " lane " + std::to_string(k) + " t " + std::to_string(t);
            };
            if (std::isnan(single)) {
                // Where two NaNs meet in one product, which one comes out depends on the order in
                // which the optimiser puts the operands, and C++ leaves that open: a NaN is all
                // that can be asked for.
                ASSERT_TRUE(std::isnan(batch[k])) << where() << ": " << batch[k];
                continue;
            }
            ASSERT_EQ(std::bit_cast<std::uint64_t>(batch[k]), std::bit_cast<std::uint64_t>(single))
                << where() << ": " << batch[k] << " != " << single;
        }
    }
}

TEST(BatchEvaluation, MatchesSingleTimeEvaluationBitForBit) {
    const Space spaces[] = {
        {1.0, 1, 0, false}, {1.0, 3, 0, false},  {0.3, 3, 2, false}, {2.5, 1000, 0, false},
        {0.0, 3, 0, true},  {-1.5, 3, 0, false}, {0.3, 3, 0, true},
    };
    std::mt19937_64 rng(7);
    for (const Space& s : spaces) {
        const std::vector<double> times = times_for(s, 5003, rng);
        for (std::uint64_t degree = 0; degree <= 12; ++degree) {
            const std::uint64_t rows = s.n_t + s.extra_rows;
            std::vector<double> coefficients = random_coefficients(rows, degree, rng);
            if (s.nan_coefficient && degree >= 1) {
                coefficients[rows] = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
            }
            const PiecewiseLegendre space{degree, s.n_t, s.T};
            // Both layouts: the caller's (LegendreBasis) and an evaluator's own.
            for (const CoefficientMatrix c :
                 {velk::in_coefficient_layout(coefficients.data(), rows, degree + 1),
                  velk::interval_major(coefficients.data(), rows, degree + 1)}) {
                for (const Quantity q : {Quantity::value, Quantity::derivative}) {
                    // Sizes 1..9 put every time in every lane and in the scalar tail (on the
                    // first times, the tricky ones); the others go to the worker pool.
                    for (std::size_t size = 1; size <= 9; ++size) {
                        const std::vector<double> tricky(times.begin(),
                                                         times.begin() + 3 * s.n_t + 64);
                        expect_batches_match_single_times(space, c, q, tricky, size);
                    }
                    for (const std::size_t size : {velk::parallel_batch_threshold, times.size()}) {
                        expect_batches_match_single_times(space, c, q, times, size);
                    }
                }
            }
        }
    }
}

// A batch long enough for the pool to cut it into pieces, with a piece boundary inside a run of
// four times.
TEST(BatchEvaluation, BatchCutIntoPiecesMatchesSingleTimes) {
    std::mt19937_64 rng(11);
    const Space s{2.5, 1000, 3, false};
    const std::vector<double> times = times_for(s, 5 * velk::pool_piece_size / 2 + 3, rng);
    for (const std::uint64_t degree : {1, 3, 8}) {
        const std::uint64_t rows = s.n_t + s.extra_rows;
        const std::vector<double> coefficients = random_coefficients(rows, degree, rng);
        const PiecewiseLegendre space{degree, s.n_t, s.T};
        const CoefficientMatrix c =
            velk::in_coefficient_layout(coefficients.data(), rows, degree + 1);
        for (const Quantity q : {Quantity::value, Quantity::derivative}) {
            expect_batches_match_single_times(space, c, q, times, times.size());
        }
    }
}

// A batch in progress hands out, from the front, exactly what evaluate_batch gives, whether the
// pool or the taker evaluates a piece; sizes on either side of the pool's threshold and of a piece.
TEST(BatchEvaluation, BatchInProgressGivesTheResultsOfEvaluateBatchFromTheFront) {
    std::mt19937_64 rng(13);
    const Space s{2.5, 1000, 0, false};
    const std::uint64_t degree = 3;
    const std::vector<double> coefficients = random_coefficients(s.n_t, degree, rng);
    const PiecewiseLegendre space{degree, s.n_t, s.T};
    const CoefficientMatrix c = velk::interval_major(coefficients.data(), s.n_t, degree + 1);
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, velk::parallel_batch_threshold - 1,
          velk::parallel_batch_threshold, 5 * velk::pool_piece_size / 2 + 3}) {
        const std::vector<double> times = times_for(s, size, rng);
        for (const Quantity q : {Quantity::value, Quantity::derivative}) {
            std::vector<double> expected = times;
            velk::evaluate_batch(space, c, q, expected);
            std::vector<double> work = times;
            velk::BatchInProgress batch(space, c, q, work);
            std::size_t seen = 0;
            while (seen < size) {
                std::size_t ready = batch.ready();
                if (ready == seen) {
                    ready = batch.wait_beyond(seen);
                }
                ASSERT_GE(ready, seen);
                ASSERT_LE(ready, size);
                for (std::size_t k = seen; k < ready; ++k) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(work[k]),
                              std::bit_cast<std::uint64_t>(expected[k]))
                        << "size " << size << ", time " << k;
                }
                seen = ready;
            }
            batch.finish();
            EXPECT_EQ(std::bit_cast<std::uint64_t>(work.empty() ? 0.0 : work.back()),
                      std::bit_cast<std::uint64_t>(expected.empty() ? 0.0 : expected.back()));
        }
    }
}

} // namespace
