// The AVX2 loop's two ways of reading coefficients (a gather per degree, or each time's row with
// plain loads, transposed in registers) against each other and against single-time evaluation,
// bit for bit, on coefficients stored as an evaluator stores them. Which one a batch uses depends
// on a measurement of speed, so both must give the same results everywhere.
#include "core/modal_evaluation/batch_evaluation.hpp"
#include "core/modal_evaluation/batch_loop_avx2.hpp"
#include "core/modal_evaluation/piecewise_legendre.hpp"
#include "core/modal_evaluation/stored_expansion.hpp"

#include <gtest/gtest.h>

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
using velk::simd::CoefficientReads;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// 0 and T, every interval end and its neighbours, non-finite times, times outside [0, T], then
// random ones, as many as fill whole steps of four.
std::vector<double> tricky_and_random_times(double T, std::uint64_t n_t, std::mt19937_64& rng) {
    std::vector<double> times{0.0,  -0.0,          T,     inf,    -inf,  nan, -nan,
                              -1.0, 2.0 * T + 1.0, 1e300, -1e300, 5e-324};
    const double h = T / static_cast<double>(n_t);
    for (std::uint64_t i = 0; i <= n_t; ++i) {
        const double end = static_cast<double>(i) * h;
        times.insert(times.end(), {end, std::nextafter(end, -inf), std::nextafter(end, inf)});
    }
    std::uniform_real_distribution<double> around(-0.25 * T, 1.25 * T);
    while (times.size() % 4 != 0 || times.size() < 400) {
        times.push_back(around(rng));
    }
    return times;
}

TEST(CoefficientReads, RowLoadsAndGathersGiveTheBitsOfSingleTimes) {
    if (!velk::simd::avx2_available()) {
        GTEST_SKIP() << "this processor has no AVX2";
    }
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
    for (const double T : {1.0, 0.3}) {
        const std::uint64_t n_t = 37;
        const std::vector<double> times = tricky_and_random_times(T, n_t, rng);
        for (std::uint64_t degree = 0; degree <= 9; ++degree) {
            const PiecewiseLegendre space{degree, n_t, T};
            velk::LegendreExpansion expansion = velk::make_zero_expansion(space);
            std::vector<double> coefficients(n_t * (degree + 1));
            for (double& x : coefficients) {
                x = coefficient(rng);
            }
            // Non-finite coefficients in the highest degree of two intervals: they must show in
            // the same lanes whichever way they are read.
            coefficients[n_t * degree + 5] = inf;
            coefficients[n_t * degree + 11] = -inf;
            velk::set_coefficients(expansion, coefficients);
            const CoefficientMatrix c = velk::coefficient_matrix(expansion);
            const velk::kernel::PreparedSpace prepared = velk::kernel::prepare(space);
            // Rows are loaded whole up to degree 7, in the widths an evaluator stores them in.
            ASSERT_EQ(velk::simd::row_loads_apply(prepared, c), degree <= 7) << "degree " << degree;
            for (const Quantity q : {Quantity::value, Quantity::derivative}) {
                std::vector<double> rows(times.size()), gathers(times.size());
                ASSERT_EQ(velk::simd::evaluate_range_avx2(prepared, c, q, times.data(), rows.data(),
                                                          times.size(),
                                                          CoefficientReads::row_loads),
                          times.size());
                ASSERT_EQ(velk::simd::evaluate_range_avx2(prepared, c, q, times.data(),
                                                          gathers.data(), times.size(),
                                                          CoefficientReads::gathers),
                          times.size());
                for (std::size_t k = 0; k < times.size(); ++k) {
                    const double t = times[k];
                    const double single = q == Quantity::value ? velk::value_at(space, t, c)
                                                               : velk::derivative_at(space, t, c);
                    auto where = [&] {
                        return std::string(q == Quantity::value ? "value" : "derivative") +
                               ", degree " + std::to_string(degree) + ", T " + std::to_string(T) +
                               ", time " + std::to_string(k) + " (" + std::to_string(t) + ")";
                    };
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(rows[k]),
                              std::bit_cast<std::uint64_t>(gathers[k]))
                        << where() << ": rows " << rows[k] << ", gathers " << gathers[k];
                    if (std::isnan(single)) {
                        // Which of two NaNs a product passes on is the compiler's choice of
                        // operand order, which C++ leaves open.
                        ASSERT_TRUE(std::isnan(rows[k])) << where() << ": " << rows[k];
                        continue;
                    }
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(rows[k]),
                              std::bit_cast<std::uint64_t>(single))
                        << where() << ": batch " << rows[k] << ", single " << single;
                }
            }
        }
    }
}

// Whatever the measurement chose, evaluate_batch gives the results of single times: sizes that
// leave every count of times to the scalar tail, on an evaluator's storage.
TEST(CoefficientReads, TheChosenReadsGiveTheBitsOfSingleTimes) {
    std::mt19937_64 rng(19);
    std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
    const std::uint64_t n_t = 1000;
    const double T = 2.5;
    const std::vector<double> times = tricky_and_random_times(T, n_t, rng);
    for (std::uint64_t degree = 0; degree <= 9; ++degree) {
        const PiecewiseLegendre space{degree, n_t, T};
        velk::LegendreExpansion expansion = velk::make_zero_expansion(space);
        std::vector<double> coefficients(n_t * (degree + 1));
        for (double& x : coefficients) {
            x = coefficient(rng);
        }
        velk::set_coefficients(expansion, coefficients);
        const CoefficientMatrix c = velk::coefficient_matrix(expansion);
        for (const Quantity q : {Quantity::value, Quantity::derivative}) {
            for (const std::size_t size : {times.size() - 1, times.size() - 2, times.size() - 3}) {
                std::vector<double> batch(times.begin(), times.begin() + size);
                velk::evaluate_batch(space, c, q, batch);
                for (std::size_t k = 0; k < size; ++k) {
                    const double single = q == Quantity::value
                                              ? velk::value_at(space, times[k], c)
                                              : velk::derivative_at(space, times[k], c);
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(batch[k]),
                              std::bit_cast<std::uint64_t>(single))
                        << (q == Quantity::value ? "value" : "derivative") << ", degree " << degree
                        << ", size " << size << ", time " << k << " (" << times[k] << "): batch "
                        << batch[k] << ", single " << single;
                }
            }
        }
    }
}

} // namespace
