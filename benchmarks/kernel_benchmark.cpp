// Nanoseconds per time of the evaluation kernel: single-time calls against the batch path on one
// thread; one large batch on the worker pool against the same batch on one thread, both in place
// (the list path: results overwrite a copy of the times) and into a separate array (the path of
// evaluation into a caller's array), each next to what two plain threads gain at the same moment;
// smaller batches, back to back, on the pool against one thread; long time axes against short
// ones and against the machine's own cost of reading one coefficient row per time; on x86-64,
// what a vector gather costs on this processor, and the AVX2 loop reading rows with plain loads
// against the same loop with gathers and against evaluate_batch; and the component loop of fields
// (many expansions in one space), per time and component.
//
//     cmake -S . -B build/bench -G Ninja -DVELK_BUILD_MODULE=OFF -DVELK_BUILD_BENCHMARKS=ON
//     cmake --build build/bench && build/bench/velk_kernel_benchmark [reads | fields]
#include "core/modal_evaluation/batch_evaluation.hpp"
#include "core/modal_evaluation/batch_loop_avx2.hpp"
#include "core/modal_evaluation/field_evaluation.hpp"
#include "core/modal_evaluation/piecewise_legendre.hpp"
#include "core/modal_evaluation/stored_expansion.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if VELK_AVX2_LOOP
#include <immintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace {

using velk::CoefficientMatrix;
using velk::PiecewiseLegendre;
using velk::Quantity;

constexpr double T = 1.0;
constexpr int runs = 15;
constexpr double pool_goal = 1.7;
// The pool's speed-up over one thread, as a share of what two plain threads gain at the same
// moment.
constexpr double pool_share_goal = 0.95;

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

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
    return median(std::move(seconds));
}

struct Case {
    PiecewiseLegendre space;
    velk::LegendreExpansion expansion; // stored as an evaluator stores it
    std::vector<double> times;
    CoefficientMatrix matrix() const { return velk::coefficient_matrix(expansion); }
};

Case make_case(std::uint64_t degree, std::uint64_t n_t, std::size_t count, bool sorted,
               std::mt19937_64& rng) {
    const PiecewiseLegendre space{degree, n_t, T};
    Case c{space, velk::make_zero_expansion(space), std::vector<double>(count)};
    std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
    std::uniform_real_distribution<double> time(0.0, T);
    std::vector<double> coefficients(n_t * (degree + 1));
    for (double& x : coefficients) {
        x = coefficient(rng);
    }
    velk::set_coefficients(c.expansion, coefficients);
    for (double& t : c.times) {
        t = time(rng);
    }
    if (sorted) {
        std::sort(c.times.begin(), c.times.end());
    }
    return c;
}

// The two ways a batch reaches the kernel: in place on a copy of the times (the list path), or from
// the caller's times into a separate array of results (the into path).
enum class Path { in_place, into };

const char* path_name(Path path) {
    return path == Path::in_place ? "in place" : "into";
}

velk::StridedDoubles doubles(const std::vector<double>& v) {
    // evaluate_batch only reads the times of a batch into a separate array.
    return velk::contiguous_doubles(const_cast<double*>(v.data()), v.size());
}

// What this machine gives two threads at once, as a reference for the pool's figure: the speed-up
// of two plain threads, each evaluating its own small batch again and again in its own cache,
// over one thread doing the same alone. On a shared virtual machine it is often well below 2.
double two_thread_scaling(const Case& c, Quantity q, Path path) {
    const CoefficientMatrix m = c.matrix();
    const std::vector<double> first(c.times.begin(),
                                    c.times.begin() + velk::parallel_batch_threshold - 1);
    auto job = [&] {
        std::vector<double> work(first.size());
        for (int r = 0; r < 2000; ++r) {
            if (path == Path::into) {
                velk::evaluate_batch(c.space, m, q, doubles(first), doubles(work));
                continue;
            }
            std::copy(first.begin(), first.end(), work.begin());
            velk::evaluate_batch(c.space, m, q, work);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    job();
    const auto alone = std::chrono::steady_clock::now();
    std::thread other(job);
    job();
    other.join();
    const auto together = std::chrono::steady_clock::now();
    return 2.0 * std::chrono::duration<double>(alone - start).count() /
           std::chrono::duration<double>(together - alone).count();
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

// Seconds for evaluate_batch on every time of the case, in `arena`: in place on `work` after an
// untimed copy of the times, or from the times into `work`.
double batch_seconds(const Case& c, Quantity q, std::vector<double>& work, tbb::task_arena& arena,
                     Path path = Path::in_place) {
    const CoefficientMatrix m = c.matrix();
    if (path == Path::into) {
        return median_seconds([] {},
                              [&] {
                                  arena.execute([&] {
                                      velk::evaluate_batch(c.space, m, q, doubles(c.times),
                                                           doubles(work));
                                  });
                              });
    }
    return median_seconds(
        [&] { std::copy(c.times.begin(), c.times.end(), work.begin()); },
        [&] { arena.execute([&] { velk::evaluate_batch(c.space, m, q, work); }); });
}

// Seconds for reading, at each time of the case, the first coefficient of its interval's row, with
// the row asked for 64 times ahead as the batch loop does: what the machine takes to bring one row
// per time from memory, without evaluating anything. On `arena`, in pieces as the pool cuts them.
double row_read_seconds(const Case& c, tbb::task_arena& arena) {
    const CoefficientMatrix m = c.matrix();
    const double h = c.space.T / static_cast<double>(c.space.n_t);
    const std::uint64_t last = c.space.n_t - 1;
    auto row = [&](double t) {
        return m.data + std::min(static_cast<std::uint64_t>(t / h), last) * m.row_stride;
    };
    std::vector<double> sums(c.times.size() / velk::pool_piece_size + 1);
    const double seconds = median_seconds(
        [] {},
        [&] {
            arena.execute([&] {
                tbb::parallel_for(
                    tbb::blocked_range<std::size_t>(0, c.times.size(), velk::pool_piece_size),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                        double sum = 0.0;
                        for (std::size_t k = r.begin(); k < r.end(); ++k) {
                            if (k + 64 < r.end()) {
                                __builtin_prefetch(row(c.times[k + 64]), 0, 3);
                            }
                            sum += *row(c.times[k]);
                        }
                        sums[r.begin() / velk::pool_piece_size] = sum;
                    });
            });
        });
    // The sums are kept, so that no read can be left out.
    volatile double keep = std::accumulate(sums.begin(), sums.end(), 0.0);
    (void)keep;
    return seconds;
}

// Long time axes: 10^6 random times into an array, at n_t where the coefficients are tens of MB,
// against n_t = 1000 (in cache) and against reading one row per time (the floor of memory).
void long_axes(tbb::task_arena& pool, tbb::task_arena& one_thread, std::mt19937_64& rng) {
    constexpr std::size_t count = 1'000'000;
    std::printf("\nlong time axes: %zu random times into an array, ms (medians of rounds); "
                "long / short is the cost of the long axis over n_t = 1000 (goal: at most 3), "
                "long / rows over reading one coefficient row per time\n",
                count);
    std::printf("%6s %8s %10s %10s %10s %10s %12s %12s\n", "degree", "n_t", "threads", "long",
                "short", "rows", "long/short", "long/rows");
    for (const auto& [degree, n_t] : {std::pair<std::uint64_t, std::uint64_t>{3, 4'000'000},
                                      std::pair<std::uint64_t, std::uint64_t>{7, 1'000'000}}) {
        const Case longer = make_case(degree, n_t, count, false, rng);
        Case shorter = make_case(degree, 1000, 0, false, rng);
        shorter.times = longer.times;
        std::vector<double> out(count);
        for (tbb::task_arena* arena : {&pool, &one_thread}) {
            constexpr int rounds = 7;
            std::vector<double> a(rounds), b(rounds), f(rounds), ab(rounds), af(rounds);
            for (int r = 0; r < rounds; ++r) {
                a[r] = batch_seconds(longer, Quantity::value, out, *arena, Path::into);
                b[r] = batch_seconds(shorter, Quantity::value, out, *arena, Path::into);
                f[r] = row_read_seconds(longer, *arena);
                ab[r] = a[r] / b[r];
                af[r] = a[r] / f[r];
            }
            std::printf("%6llu %8llu %10d %10.2f %10.2f %10.2f %12.2f %12.2f\n",
                        static_cast<unsigned long long>(degree),
                        static_cast<unsigned long long>(n_t), arena->max_concurrency(),
                        median(a) * 1e3, median(b) * 1e3, median(f) * 1e3, median(ab), median(af));
        }
    }
}

// The component loop of fields: m components (coefficients of shape (n, m), C order) at random
// times, degree 3, n_t = 1000, on one thread, in ns per time and component; m = 1 is the batch loop
// of one expansion.
void component_loop(tbb::task_arena& one_thread, std::mt19937_64& rng) {
    constexpr std::uint64_t degree = 3;
    constexpr std::uint64_t n_t = 1000;
    const PiecewiseLegendre space{degree, n_t, T};
    std::printf("\nfields: ns per time per component, one thread, degree %llu, n_t = %llu, "
                "random times, coefficients (n, m) in C order\n",
                static_cast<unsigned long long>(degree), static_cast<unsigned long long>(n_t));
    std::printf("%6s %8s %10s %12s\n", "m", "times", "value", "derivative");
    std::uniform_real_distribution<double> uniform(0.0, T);
    for (const std::uint64_t m : {1, 8, 64, 1000}) {
        const std::size_t count = std::max<std::size_t>(1000, 4'000'000 / m);
        std::vector<double> coefficients(n_t * (degree + 1) * m);
        for (double& x : coefficients) {
            x = uniform(rng) - 0.5;
        }
        std::vector<double> times(count);
        for (double& t : times) {
            t = uniform(rng);
        }
        std::vector<double> out(count * m);
        const velk::FieldCoefficients field{coefficients.data(), m, static_cast<std::ptrdiff_t>(m),
                                            1};
        double ns[2] = {};
        for (const std::uint64_t order : {0, 1}) {
            const double seconds =
                median_seconds([] {},
                               [&] {
                                   one_thread.execute([&] {
                                       velk::evaluate_field(space, field, order, times, out.data());
                                   });
                               });
            ns[order] = seconds / static_cast<double>(count * m) * 1e9;
        }
        std::printf("%6llu %8zu %10.3f %12.3f\n", static_cast<unsigned long long>(m), count, ns[0],
                    ns[1]);
    }
}

#if VELK_AVX2_LOOP

// Nanoseconds per 4-wide gather of doubles and per four scalar loads of the same doubles, from an
// array in the first-level cache at random places: on processors whose microcode guards gathers
// (against leaking stale data, as many cloud hosts have it) a gather costs several times more.
#pragma GCC push_options
#pragma GCC target("avx2")
std::pair<double, double> gather_and_loads_ns(std::mt19937_64& rng) {
    std::vector<double> data(2048);
    std::iota(data.begin(), data.end(), 0.0);
    std::vector<long long> places(4096);
    for (long long& place : places) {
        place = static_cast<long long>(rng() % data.size());
    }
    // Runs of some tens of microseconds, so that few of them lose time to other threads of a
    // shared machine and the median shows none.
    constexpr int repeat = 20;
    const double steps = static_cast<double>(repeat) * static_cast<double>(places.size() / 4);
    __m256d sums[4] = {};
    const double gathers = median_seconds(
        [] {},
        [&] {
            for (int r = 0; r < repeat; ++r) {
                for (std::size_t k = 0; k + 16 <= places.size(); k += 16) {
                    for (int u = 0; u < 4; ++u) {
                        const __m256i at = _mm256_loadu_si256(
                            reinterpret_cast<const __m256i*>(&places[k + 4 * u]));
                        sums[u] = _mm256_add_pd(sums[u], _mm256_i64gather_pd(data.data(), at, 8));
                    }
                }
            }
        });
    const double loads = median_seconds(
        [] {},
        [&] {
            for (int r = 0; r < repeat; ++r) {
                for (std::size_t k = 0; k + 16 <= places.size(); k += 16) {
                    for (int u = 0; u < 4; ++u) {
                        const long long* at = &places[k + 4 * u];
                        sums[u] = _mm256_add_pd(sums[u], _mm256_set_pd(data[at[3]], data[at[2]],
                                                                       data[at[1]], data[at[0]]));
                    }
                }
            }
        });
    // The sums are kept, so that no load can be left out.
    alignas(32) double kept[4];
    _mm256_store_pd(
        kept, _mm256_add_pd(_mm256_add_pd(sums[0], sums[1]), _mm256_add_pd(sums[2], sums[3])));
    volatile double keep = kept[0];
    (void)keep;
    return {gathers / steps * 1e9, loads / steps * 1e9};
}
#pragma GCC pop_options

// The AVX2 loop's two ways of reading coefficients, on batches of 2047 times (the largest that
// stay on the calling thread) at n_t = 1000, into an array: evaluate_batch (which picks one)
// against the loop with row loads, and the loop with gathers against it.
void coefficient_reads(std::mt19937_64& rng) {
    if (!velk::simd::avx2_available()) {
        std::printf("\nthis processor has no AVX2: the scalar loop evaluates every batch\n");
        return;
    }
    const auto [gather, loads] = gather_and_loads_ns(rng);
    std::printf("\nthis processor: a 4-wide gather of doubles %.2f ns, four scalar loads %.2f ns "
                "(%.2fx): %s gathers\n",
                gather, loads, gather / loads, gather > 2.0 * loads ? "slow" : "fast");
    constexpr std::size_t size = velk::parallel_batch_threshold - 1;
    // Batches of 2047 times take some microseconds: runs of 20, of which few lose time to other
    // threads of a shared machine.
    constexpr int repeat = 20;
    std::vector<double> goal_ratios;
    std::printf("\nns per time, batches of %zu times into an array, n_t = 1000, one thread "
                "(medians of rounds): evaluate_batch and the AVX2 loop reading each time's row "
                "with plain loads or each coefficient with a gather (goal: batch / rows at most "
                "1.1); chosen: the reads evaluate_batch measured as the faster at its first "
                "call\n",
                size);
    std::printf("%-10s %6s %8s %8s %8s %12s %14s %9s\n", "quantity", "degree", "batch", "rows",
                "gathers", "batch/rows", "gathers/rows", "chosen");
    for (const Quantity q : {Quantity::value, Quantity::derivative}) {
        for (const std::uint64_t degree : {0, 1, 2, 3, 4, 5, 6, 7}) {
            const Case c = make_case(degree, 1000, size, false, rng);
            const CoefficientMatrix m = c.matrix();
            const velk::kernel::PreparedSpace prepared = velk::kernel::prepare(c.space);
            std::vector<double> out(size);
            auto loop_seconds = [&](velk::simd::CoefficientReads reads) {
                return median_seconds([] {},
                                      [&] {
                                          for (int r = 0; r < repeat; ++r) {
                                              velk::simd::evaluate_range_avx2(
                                                  prepared, m, q, c.times.data(), out.data(), size,
                                                  reads);
                                          }
                                      }) /
                       repeat;
            };
            auto batch_seconds_per_call = [&] {
                return median_seconds([] {},
                                      [&] {
                                          for (int r = 0; r < repeat; ++r) {
                                              velk::evaluate_batch(c.space, m, q, doubles(c.times),
                                                                   doubles(out));
                                          }
                                      }) /
                       repeat;
            };
            constexpr int rounds = 11;
            std::vector<double> batch(rounds), rows(rounds), gathers(rounds), batch_ratio(rounds),
                gather_ratio(rounds);
            for (int r = 0; r < rounds; ++r) {
                batch[r] = batch_seconds_per_call();
                rows[r] = loop_seconds(velk::simd::CoefficientReads::row_loads);
                gathers[r] = loop_seconds(velk::simd::CoefficientReads::gathers);
                batch_ratio[r] = batch[r] / rows[r];
                gather_ratio[r] = gathers[r] / rows[r];
            }
            const double per_time = 1e9 / static_cast<double>(size);
            const bool rows_chosen = velk::simd::preferred_reads(prepared, m, q) ==
                                     velk::simd::CoefficientReads::row_loads;
            std::printf("%-10s %6llu %8.2f %8.2f %8.2f %12.2f %14.2f %9s\n",
                        q == Quantity::value ? "value" : "derivative",
                        static_cast<unsigned long long>(degree), median(batch) * per_time,
                        median(rows) * per_time, median(gathers) * per_time, median(batch_ratio),
                        median(gather_ratio), rows_chosen ? "rows" : "gathers");
            if (degree == 3 || degree == 7) {
                goal_ratios.push_back(median(batch_ratio));
            }
        }
    }
    const double worst = *std::max_element(goal_ratios.begin(), goal_ratios.end());
    std::printf("degrees 3 and 7: batch / rows at most %.2f (goal: at most 1.1, %s)\n", worst,
                worst <= 1.1 ? "met" : "not met");
}

#endif

} // namespace

// With the argument "reads", only the last part: gathers and the AVX2 loop's coefficient reads.
int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    std::mt19937_64 rng(2024);
#if VELK_AVX2_LOOP
    if (argc > 1 && std::string_view(argv[1]) == "reads") {
        coefficient_reads(rng);
        return 0;
    }
#endif
    tbb::task_arena one_thread(1);
    if (argc > 1 && std::string_view(argv[1]) == "fields") {
        component_loop(one_thread, rng);
        return 0;
    }
    tbb::task_arena pool;

    constexpr std::size_t count = 100'000;
    std::vector<double> work(count);
    std::printf("ns per time, median of %d runs of %zu times (batch: one thread)\n", runs, count);
    std::printf("%-10s %6s %8s %7s %10s %10s %8s\n", "quantity", "degree", "n_t", "times", "single",
                "batch", "speed-up");
    for (const Quantity q : {Quantity::value, Quantity::derivative}) {
        for (const std::uint64_t degree : {1, 3, 7}) {
            for (const std::uint64_t n_t : {100, 10'000, 1'000'000}) {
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
    std::printf(
        "\nbatch of %zu random times, degree 3, n_t = 1000, %d worker slots (goal: %.1fx)\n", big,
        pool.max_concurrency(), pool_goal);
    // oneTBB's worker threads need a while before they take up work promptly (here some tenths
    // of a second of use); the figure wanted is the pool's steady throughput, so warm it up first.
    const auto warm_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < warm_until) {
        batch_seconds(c, Quantity::value, big_work, pool);
    }
    std::printf("the pool's speed-up over one thread, and as a share of what two plain threads "
                "gain in the same round (goal: %.2f)\n",
                pool_share_goal);
    for (const Path path : {Path::in_place, Path::into}) {
        for (const Quantity q : {Quantity::value, Quantity::derivative}) {
            // Rounds of one thread, then the pool, then the machine's own two-thread scaling, so
            // that all three see the same load on a shared machine; figures are medians over the
            // rounds.
            constexpr int rounds = 21;
            std::vector<double> one(rounds), many(rounds), ratio(rounds), machine(rounds),
                share(rounds);
            for (int r = 0; r < rounds; ++r) {
                one[r] = batch_seconds(c, q, big_work, one_thread, path);
                many[r] = batch_seconds(c, q, big_work, pool, path);
                ratio[r] = one[r] / many[r];
                machine[r] = two_thread_scaling(c, q, path);
                share[r] = ratio[r] / machine[r];
            }
            const double speed_up = median(ratio);
            std::printf("%-8s %-10s one thread %7.3f ms (%5.2f ns/time), pool %7.3f ms, speed-up "
                        "%.2fx (%s %.1fx); two plain threads on cached batches: %.2fx; share "
                        "%.2f (%s)\n",
                        path_name(path), q == Quantity::value ? "value" : "derivative",
                        median(one) * 1e3, median(one) / big * 1e9, median(many) * 1e3, speed_up,
                        speed_up >= pool_goal ? "met" : "not met", pool_goal, median(machine),
                        median(share), median(share) >= pool_share_goal ? "met" : "not met");
        }
    }

    // Small batches: the pool must not make a batch slower than the calling thread alone would
    // be. Batches run back to back, so the worker is awake and takes what it can get: the worst
    // case for a hand-off.
    std::printf("\nns per batch, back to back (degree 3, n_t = 1000, random)\n");
    std::printf("%8s %12s %12s %12s\n", "times", "one thread", "pool", "pool / one");
    double one_below_threshold = 0.0;
    for (const std::size_t size :
         {velk::parallel_batch_threshold - 1, velk::parallel_batch_threshold, std::size_t{4096},
          std::size_t{16384}, std::size_t{32768}, std::size_t{49152}, std::size_t{65536},
          std::size_t{98304}, std::size_t{131072}, std::size_t{262144}}) {
        const Case small = make_case(3, 1000, size, false, rng);
        std::vector<double> small_work(size);
        const CoefficientMatrix m = small.matrix();
        // Enough batches per timed run that the clock's resolution does not matter.
        const int repeat = static_cast<int>(std::max<std::size_t>(20, 400'000 / size));
        auto seconds_per_batch = [&](tbb::task_arena& arena) {
            return median_seconds([] {},
                                  [&] {
                                      arena.execute([&] {
                                          for (int r = 0; r < repeat; ++r) {
                                              std::copy(small.times.begin(), small.times.end(),
                                                        small_work.begin());
                                              velk::evaluate_batch(small.space, m, Quantity::value,
                                                                   small_work);
                                          }
                                      });
                                  }) /
                   repeat;
        };
        constexpr int rounds = 7;
        std::vector<double> one(rounds), many(rounds), ratio(rounds);
        for (int r = 0; r < rounds; ++r) {
            one[r] = seconds_per_batch(one_thread);
            many[r] = seconds_per_batch(pool);
            ratio[r] = many[r] / one[r];
        }
        std::printf("%8zu %12.0f %12.0f %12.2f\n", size, median(one) * 1e9, median(many) * 1e9,
                    median(ratio));
        if (size < velk::parallel_batch_threshold) {
            one_below_threshold = median(one);
        } else if (size == velk::parallel_batch_threshold) {
            std::printf("%8s %zu times on the pool / %zu on one thread: %.2f (goal: at most 1.2)\n",
                        "", size, size - 1, median(many) / one_below_threshold);
        }
    }

    long_axes(pool, one_thread, rng);
    component_loop(one_thread, rng);
#if VELK_AVX2_LOOP
    coefficient_reads(rng);
#endif
}
