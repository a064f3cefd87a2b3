// Batches from several threads at once on the one worker pool, reading the same coefficients, as
// Python threads do once the batch methods have released the interpreter lock. Each thread's
// results must equal single-time evaluation; scripts/tsan.sh runs this under ThreadSanitizer.
#include "core/modal_evaluation/batch_evaluation.hpp"
#include "core/modal_evaluation/piecewise_legendre.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

using velk::CoefficientMatrix;
using velk::PiecewiseLegendre;
using velk::Quantity;

// Works out every expected value and derivative with single-time calls first, then lets four
// threads run three batches each over the same times and counts results whose bits differ.
// Even-numbered threads ask for values and odd ones for derivatives, so both kinds can be in
// progress together. While the threads run, the coefficients, times and expected results are only
// read; each thread writes just its own batch and its own counter.
TEST(ConcurrentBatches, ThreadsShareThePoolAndTheCoefficients) {
    const PiecewiseLegendre space{5, 40, 2.0};
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // 40 intervals with 6 coefficients each, for degrees 0 to 5.
    std::vector<double> coefficients(40 * 6);
    for (double& x : coefficients) {
        x = uniform(rng);
    }
    const CoefficientMatrix c = velk::in_coefficient_layout(coefficients.data(), 40, 6);
    // Reaches past both ends of [0, 2], so times outside the span occur too.
    std::uniform_real_distribution<double> around(-0.2, 2.2);
    std::vector<double> times(3 * velk::pool_piece_size + 5);
    for (double& t : times) {
        t = around(rng);
    }
    std::vector<double> expected_values(times.size());
    std::vector<double> expected_slopes(times.size());
    for (std::size_t k = 0; k < times.size(); ++k) {
        expected_values[k] = velk::value_at(space, times[k], c);
        expected_slopes[k] = velk::derivative_at(space, times[k], c);
    }

    constexpr int threads = 4;
    constexpr int rounds = 3;
    // Sized before the threads start, so no reallocation happens under them, and distinct elements
    // can be written without a lock.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        // The index w is captured by value because the loop changes it while earlier threads run.
        workers.emplace_back([&, w] {
            const Quantity q = w % 2 == 0 ? Quantity::value : Quantity::derivative;
            const std::vector<double>& expected = w % 2 == 0 ? expected_values : expected_slopes;
            for (int round = 0; round < rounds; ++round) {
                // evaluate_batch overwrites the times with the results, so each round needs a
                // fresh copy.
                std::vector<double> batch = times;
                velk::evaluate_batch(space, c, q, batch);
                for (std::size_t k = 0; k < batch.size(); ++k) {
                    if (std::bit_cast<std::uint64_t>(batch[k]) !=
                        std::bit_cast<std::uint64_t>(expected[k])) {
                        ++mismatches[w];
                    }
                }
            }
        });
    }
    // The counters may be read only after every join.
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

} // namespace
