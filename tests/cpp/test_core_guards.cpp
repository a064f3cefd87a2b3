// A core check that the Python surface never reaches, because it shapes the coefficients itself,
// and an ordering that only shows with many duplicates.
#include "core/failure.hpp"
#include "core/modal_evaluation/batch_evaluation.hpp"
#include "core/sparse_matrix_tools/compressed_row_matrix.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using velk::PiecewiseLegendre;
using velk::Quantity;

std::string failure_text(auto&& call) {
    try {
        call();
    } catch (const velk::InternalFailure& failure) {
        return failure.what();
    }
    return "no internal failure";
}

TEST(CoreGuards, BatchRefusesCoefficientsThatDoNotCoverTheSpaceAndLeavesTheTimes) {
    const PiecewiseLegendre space{2, 3, 1.5};
    const std::vector<double> c(3 * 3, 1.0);
    // A batch long enough for the pool, so that no worker starts on a matrix that is too small.
    std::vector<double> times(5000, 1.5);
    const struct { std::uint64_t rows, cols; } shapes[] = {{2, 3}, {3, 2}, {0, 3}, {3, 0}};
    for (const auto& shape : shapes) {
        const std::string text = failure_text([&] {
            velk::evaluate_batch(space,
                                 velk::in_coefficient_layout(c.data(), shape.rows, shape.cols),
                                 Quantity::value, times);
        });
        EXPECT_EQ(text, "coefficient matrix of " + std::to_string(shape.rows) + " x " +
                            std::to_string(shape.cols) + " does not cover 3 intervals of degree 2");
        EXPECT_EQ(times, std::vector<double>(5000, 1.5));
    }
    // Exactly covering, and with rows to spare (a stride beyond n_t), it evaluates.
    for (const std::uint64_t rows : {3u, 4u}) {
        const std::vector<double> wide(rows * 3, 1.0);
        std::vector<double> batch(5000, 1.5);
        velk::evaluate_batch(space, velk::in_coefficient_layout(wide.data(), rows, 3),
                             Quantity::value, batch);
        EXPECT_EQ(batch, std::vector<double>(5000, 3.0)); // P_0 + P_1 + P_2 at xi = 1 (t = T)
    }
}

// Rows of hundreds of triplets in random column order, each position visited many times by values
// whose sum depends on the order (1e16, 1.0 and -1e16 and their like): only a stable sort keeps
// each run in insertion order. Short rows cannot show it, since the sorts leave runs of up to 16 in
// order.
TEST(CoreGuards, LongRowsOfDuplicatesSumEachRunInInsertionOrder) {
    std::mt19937_64 rng(7);
    const double pattern[] = {1e16, 1.0, -1e16, 3.0, 0.5, -3.0};
    for (const std::uint64_t per_row : {17u, 300u, 5000u}) {
        SCOPED_TRACE(per_row);
        velk::TripletMatrix triplets{3, 9};
        std::map<std::pair<std::uint64_t, std::uint64_t>, double> expected;
        for (std::uint64_t k = 0; k < 3 * per_row; ++k) {
            const std::uint64_t row = rng() % 3;
            const std::uint64_t col = rng() % 9;
            const double value = pattern[rng() % 6];
            triplets.add_entry(row, col, value);
            const auto [it, inserted] = expected.try_emplace({row, col}, value);
            if (!inserted) {
                it->second += value;
            }
        }
        const velk::CompressedRowMatrix m = velk::to_compressed_rows(std::move(triplets));
        std::vector<std::uint64_t> offsets{0};
        std::vector<std::uint64_t> cols;
        std::vector<double> values;
        for (std::uint64_t r = 0; r < 3; ++r) {
            for (const auto& [position, sum] : expected) {
                if (position.first == r) {
                    cols.push_back(position.second);
                    values.push_back(sum);
                }
            }
            offsets.push_back(cols.size());
        }
        EXPECT_EQ(m.row_offsets, offsets);
        EXPECT_EQ(m.col_indices, cols);
        EXPECT_EQ(m.values, values);
    }
}

} // namespace
