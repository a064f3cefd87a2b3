// Nanoseconds per time of the evaluation kernel: single-time calls against the batch path on one
// thread, then one large batch on the worker pool against the same batch on one thread.
//
//     cmake -S . -B build/bench -G Ninja -DVELK_BUILD_MODULE=OFF -DVELK_BUILD_BENCHMARKS=ON
//     cmake --build build/bench && build/bench/velk_kernel_benchmark
#include "core/piecewise_polynomials/batch_evaluation.hpp"
#include "core/piecewise_polynomials/legendre_kernel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <tbb/task_arena.h>

namespace {

using velk::CoefficientMatrix;
using velk::PiecewiseLegendre;
using velk::Quantity;

constexpr double T = 1.0;
constexpr int runs = 15;

// Median over `runs` of the seconds taken by `body`, with `setup` run untimed before each.
template <class Setup, class Body>
double median_seconds(Setup&& setup, Body&& body) {
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
        setup();
        const auto start = std::chrono::steady_clock::now();
        body();
        const auto stop = std::chrono::steady_clock::now();
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::nth_element(seconds.begin(), seconds.begin() + runs / 2, seconds.end());
    return seconds[runs / 2];
}

struct Case {
    PiecewiseLegendre space;
    std::vector<double> coefficients;
    std::vector<double> times;
    CoefficientMatrix matrix() const { return {coefficients.data(), space.n_t, space.degree + 1}; }
};

Case make_case(std::uint64_t degree, std::uint64_t n_t, std::size_t count, bool sorted,
               std::mt19937_64& rng) {
    Case c{{degree, n_t, T}, std::vector<double>(n_t * (degree + 1)), std::vector<double>(count)};
    std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
    std::uniform_real_distribution<double> time(0.0, T);
    for (double& x : c.coefficients) {
        x = coefficient(rng);
    }
    for (double& t : c.times) {
        t = time(rng);
    }
    if (sorted) {
        std::sort(c.times.begin(), c.times.end());
    }
    return c;
}

// Seconds for single-time calls on every time of the case.
double single_seconds(const Case& c, Quantity q, std::vector<double>& out) {
    const CoefficientMatrix m = c.matrix();
    return median_seconds([] {},
                          [&] {
                              for (std::size_t k = 0; k < c.times.size(); ++k) {
                                  out[k] = q == Quantity::value
                                               ? velk::value_at(c.space, c.times[k], m)
                                               : velk::derivative_at(c.space, c.times[k], m);
                              }
                          });
}

// Seconds for evaluate_batch on every time of the case, in `arena`.
double batch_seconds(const Case& c, Quantity q, std::vector<double>& work, tbb::task_arena& arena) {
    const CoefficientMatrix m = c.matrix();
    return median_seconds(
        [&] { std::copy(c.times.begin(), c.times.end(), work.begin()); },
        [&] { arena.execute([&] { velk::evaluate_batch(c.space, m, q, work); }); });
}

} // namespace

int main() {
    std::mt19937_64 rng(2024);
    tbb::task_arena one_thread(1);
    tbb::task_arena pool;

    constexpr std::size_t count = 100'000;
    std::vector<double> work(count);
    std::printf("ns per time, median of %d runs of %zu times (batch: one thread)\n", runs, count);
    std::printf("%-10s %6s %8s %7s %10s %10s %8s\n", "quantity", "degree", "n_t", "times", "single",
                "batch", "speed-up");
    for (const Quantity q : {Quantity::value, Quantity::derivative}) {
        for (const std::uint64_t degree : {1, 3, 7}) {
            for (const std::uint64_t n_t : {100, 100'000}) {
                for (const bool sorted : {false, true}) {
                    const Case c = make_case(degree, n_t, count, sorted, rng);
                    const double single = single_seconds(c, q, work) / count * 1e9;
                    const double batch = batch_seconds(c, q, work, one_thread) / count * 1e9;
                    std::printf("%-10s %6llu %8llu %7s %10.2f %10.2f %7.2fx\n",
                                q == Quantity::value ? "value" : "derivative",
                                static_cast<unsigned long long>(degree),
                                static_cast<unsigned long long>(n_t), sorted ? "sorted" : "random",
                                single, batch, single / batch);
                }
            }
        }
    }

    constexpr std::size_t big = 1'000'000;
    const Case c = make_case(3, 1000, big, false, rng);
    std::vector<double> big_work(big);
    std::printf("\nbatch of %zu random times, degree 3, n_t = 1000, %d worker slots\n", big,
                pool.max_concurrency());
    // oneTBB's worker threads need a while before they take up work promptly (here some tenths
    // of a second of use); the figure wanted is the pool's steady throughput, so warm it up first.
    const auto warm_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < warm_until) {
        batch_seconds(c, Quantity::value, big_work, pool);
    }
    for (const Quantity q : {Quantity::value, Quantity::derivative}) {
        // Rounds of one thread then the pool, so that both see the same load on a shared machine;
        // the speed-up is the median of the rounds' ratios.
        constexpr int rounds = 15;
        std::vector<double> one(rounds), many(rounds), ratio(rounds);
        for (int r = 0; r < rounds; ++r) {
            one[r] = batch_seconds(c, q, big_work, one_thread);
            many[r] = batch_seconds(c, q, big_work, pool);
            ratio[r] = one[r] / many[r];
        }
        for (std::vector<double>* v : {&one, &many, &ratio}) {
            std::sort(v->begin(), v->end());
        }
        std::printf("%-10s one thread %7.3f ms (%5.2f ns/time), pool %7.3f ms, speed-up %.2fx\n",
                    q == Quantity::value ? "value" : "derivative", one[rounds / 2] * 1e3,
                    one[rounds / 2] / big * 1e9, many[rounds / 2] * 1e3, ratio[rounds / 2]);
    }

    // Around the hand-off threshold: the pool should not make the batch that reaches it slower.
    std::printf("\nns per batch around the pool threshold (degree 3, n_t = 1000, random)\n");
    for (const std::size_t size :
         {velk::parallel_batch_threshold - 1, velk::parallel_batch_threshold,
          2 * velk::parallel_batch_threshold, 8 * velk::parallel_batch_threshold}) {
        const Case small = make_case(3, 1000, size, false, rng);
        std::vector<double> small_work(size);
        const CoefficientMatrix m = small.matrix();
        // Many batches per timed run, so that the clock's resolution does not matter.
        constexpr int repeat = 200;
        const double seconds =
            median_seconds(
                [] {},
                [&] {
                    for (int r = 0; r < repeat; ++r) {
                        std::copy(small.times.begin(), small.times.end(), small_work.begin());
                        velk::evaluate_batch(small.space, m, Quantity::value, small_work);
                    }
                }) /
            repeat;
        std::printf("%6zu times: %9.0f ns (%5.2f ns/time)\n", size, seconds * 1e9,
                    seconds / size * 1e9);
    }
}
