// The partition record's own interface, which the time operators read and Python does not reach:
// the ends, lengths and equality of uniform and uneven partitions, and its location against a
// plain search over all the ends.
#include "core/failure.hpp"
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

} // namespace
