// The partition record's own interface, which the time operators read and Python does not reach:
// the ends, lengths and equality of uniform and uneven partitions, its location against a plain
// search over all the ends, and the interval guesses of long partitions (which decide only speed,
// so no result shows them).
#include "core/failure.hpp"
#include "core/time_partition/interval_guesses.hpp"
#include "core/time_partition/time_partition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using velk::Location;
using velk::TimePartition;

TEST(TimePartition, UniformEndsAreStepsOfHAndTLast) {
    // 49 steps of 1/49 end at 0.9999999999999999: the last end is T itself.
    const TimePartition p = TimePartition::uniform(49, 1.0);
    const double h = 1.0 / 49.0;
    ASSERT_NE(49.0 * h, 1.0);
    ASSERT_TRUE(p.is_uniform());
    EXPECT_EQ(p.interval_count(), 49u);
    EXPECT_EQ(p.start(), 0.0);
    EXPECT_EQ(p.end(), 1.0);
    EXPECT_EQ(p.uniform_step(), h);
    std::vector<double> ends(50);
    p.write_ends(ends);
    for (std::uint64_t i = 0; i < 49; ++i) {
        EXPECT_EQ(ends[i], static_cast<double>(i) * h);
        EXPECT_EQ(p.left(i), ends[i]);
        EXPECT_EQ(p.right(i), ends[i + 1]);
        EXPECT_EQ(p.length(i), h);
    }
    EXPECT_EQ(ends[49], 1.0);
    // The location keeps the uniform operation order: the last interval's right end is h + left.
    const Location at = p.locate(1.0);
    EXPECT_EQ(at.interval, 48u);
    EXPECT_EQ(at.h, h);
    std::vector<double> wrong(49);
    EXPECT_THROW(p.write_ends(wrong), velk::InternalFailure);
}

TEST(TimePartition, EndsOfEqualStepsGiveTheUniformPartition) {
    const std::vector<double> ends{0.0, 0.1, 0.2, 0.30000000000000004, 0.4};
    const TimePartition p = TimePartition::from_ends(ends);
    EXPECT_TRUE(p.is_uniform());
    EXPECT_EQ(p, TimePartition::uniform(4, 0.4));
    const std::vector<double> window{1.0, 1.5, 2.0};
    EXPECT_FALSE(TimePartition::from_ends(window).is_uniform());
}

TEST(TimePartition, UnevenEndsLengthsAndEquality) {
    const std::vector<double> ends{-1.0, 0.5, 0.75, 4.0};
    const TimePartition p = TimePartition::from_ends(ends);
    ASSERT_FALSE(p.is_uniform());
    EXPECT_EQ(p.start(), -1.0);
    EXPECT_EQ(p.end(), 4.0);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.left(i), ends[i]);
        EXPECT_EQ(p.right(i), ends[i + 1]);
        EXPECT_EQ(p.length(i), ends[i + 1] - ends[i]);
    }
    std::vector<double> written(4);
    p.write_ends(written);
    EXPECT_EQ(written, ends);
    EXPECT_EQ(p, TimePartition::from_ends(ends));
    const std::vector<double> other{-1.0, 0.5, 0.8, 4.0};
    EXPECT_FALSE(p == TimePartition::from_ends(other));
    EXPECT_FALSE(p == TimePartition::uniform(3, 4.0));
}

TEST(TimePartition, RefusesEndsThatAreNoPartition) {
    const std::vector<std::vector<double>> refused{{},         {1.0},      {0.0, 0.0},
                                                   {1.0, 0.0}, {0.0, NAN}, {0.0, INFINITY}};
    for (const std::vector<double>& ends : refused) {
        EXPECT_THROW(TimePartition::from_ends(ends), velk::Refusal);
    }
}

// The interval by the rule itself: the number of interior ends at or before t (NaN: none).
std::uint64_t interval_by_search(const std::vector<double>& ends, double t) {
    const auto above = std::upper_bound(ends.begin() + 1, ends.end() - 1, t);
    return std::isnan(t) ? 0 : static_cast<std::uint64_t>(above - (ends.begin() + 1));
}

TEST(TimePartition, LocatesAsASearchOverAllEndsDoes) {
    std::mt19937_64 random(24);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 40; ++trial) {
        // Random, graded and geometric ends, some crowded into one cell.
        const std::size_t n_t = 1 + random() % 300;
        std::vector<double> ends(n_t + 1);
        for (std::size_t i = 0; i <= n_t; ++i) {
            const double s = static_cast<double>(i) / static_cast<double>(n_t);
            ends[i] = trial % 3 == 0   ? s * s
                      : trial % 3 == 1 ? std::pow(2.0, -60.0 * (1.0 - s))
                                       : unit(random);
        }
        ends[0] = trial % 3 == 1 ? 0.0 : ends[0];
        std::sort(ends.begin(), ends.end());
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
        if (ends.size() < 2) {
            continue;
        }
        const TimePartition p = TimePartition::from_ends(ends);
        std::vector<double> times(ends.begin(), ends.end());
        for (int k = 0; k < 2000; ++k) {
            times.push_back(ends.front() +
                            (ends.back() - ends.front()) * (1.2 * unit(random) - 0.1));
        }
        times.insert(times.end(), {NAN, INFINITY, -INFINITY});
        for (const double t : times) {
            const Location at = p.locate(t);
            const std::uint64_t i = interval_by_search(ends, t);
            ASSERT_EQ(at.interval, i) << "t = " << t << ", trial " << trial;
            ASSERT_EQ(at.h, ends[i + 1] - ends[i]);
        }
    }
}

// Long partitions of each kind: the interval guessed for a time is always an interval, and the
// right one for all but a small share of times over the span and of the ends themselves (a wrong
// guess costs a second location and an unprefetched row). Where ends crowd far below a cell's width
// (down to 2^-40 of the span) the times at them are located exactly instead. The table holds at
// most four cells per interval, and about one where the ends are spread evenly within segments
// (all of a graded mesh's but the first few), so that it leaves the cache to the rows. Smooth
// partitions have their times guessed from the curves almost everywhere.
TEST(TimePartition, GuessesOfLongPartitionsAreRightForAlmostEveryTime) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    constexpr std::size_t n_t = 40000;
    struct Kind {
        const char* name;
        double (*end)(double s, double u);
        double wrong_over_the_span; // the largest shares of wrong guesses
        double wrong_at_the_ends;
        double most_cells_per_interval;
        double least_curved; // the smallest share of random times guessed from a curve
    };
    const Kind kinds[] = {
        {"graded", [](double s, double) { return s * s; }, 1e-3, 1e-2, 1.5, 0.99},
        {"random", [](double, double u) { return u; }, 1e-2, 2e-2, 4.01, 0.0},
        {"geometric", [](double s, double) { return std::pow(2.0, -40.0 * (1.0 - s)); }, 1e-3, 1.0,
         4.01, 0.95},
        {"crowded", [](double s, double) { return s < 0.999 ? 1e-6 * s : s; }, 1e-3, 1.0, 4.01,
         0.99},
    };
    for (const Kind& kind : kinds) {
        std::vector<double> ends(n_t + 1);
        for (std::size_t i = 0; i <= n_t; ++i) {
            ends[i] = kind.end(static_cast<double>(i) / static_cast<double>(n_t), unit(random));
        }
        ends[0] = 0.0;
        ends[n_t] = 1.0;
        std::sort(ends.begin(), ends.end());
        const TimePartition p = TimePartition::from_ends(ends);
        const velk::IntervalGuesses& g = p.table()->guesses;
        ASSERT_FALSE(g.empty()) << kind.name;
        EXPECT_LE(static_cast<double>(g.cells.size()),
                  kind.most_cells_per_interval * static_cast<double>(n_t))
            << kind.name << ": cells of the guesses";
        const auto wrong_share = [&](const std::vector<double>& times) {
            std::size_t wrong = 0;
            for (const double t : times) {
                const std::uint64_t guess = velk::guesses::guess_of(g, t);
                EXPECT_LT(guess, p.interval_count()) << kind.name << ", t = " << t;
                wrong += guess != p.locate(t).interval ? 1 : 0;
            }
            return static_cast<double>(wrong) / static_cast<double>(times.size());
        };
        std::vector<double> times;
        for (int k = 0; k < 200000; ++k) {
            times.push_back(unit(random));
        }
        EXPECT_LE(wrong_share(times), kind.wrong_over_the_span) << kind.name;
        std::size_t curved = 0;
        for (const double t : times) {
            const bool has_curve =
                !g.curves.empty() &&
                !std::isnan(velk::guesses::curve_value(g, velk::guesses::place_in_segment(g, t)));
            curved += has_curve ? 1 : 0;
        }
        EXPECT_GE(static_cast<double>(curved) / static_cast<double>(times.size()),
                  kind.least_curved)
            << kind.name << ": times guessed from the curves";
        EXPECT_LE(wrong_share(ends), kind.wrong_at_the_ends) << kind.name;
        wrong_share({NAN, INFINITY, -INFINITY, -1.0, 2.0, -0.0, 1e300, -1e300});
    }
    // Short partitions have none: their rows stay in the cache.
    const std::vector<double> short_ends{0.0, 0.25, 1.0, 3.0};
    EXPECT_TRUE(TimePartition::from_ends(short_ends).table()->guesses.empty());
}

} // namespace
