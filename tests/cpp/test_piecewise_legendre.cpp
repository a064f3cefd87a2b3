// Kernel checks that the Python surface cannot reach: the coefficient-shape guards.
#include "core/failure.hpp"
#include "core/modal_evaluation/piecewise_legendre.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using velk::CoefficientMatrix;
using velk::PiecewiseLegendre;

// The space has degree 1 and two intervals on [0, 2], so a full matrix has two rows (intervals)
// and two columns (degrees).
TEST(LegendreKernel, RefusesCoefficientMatrixWithoutTheIntervalRow) {
    const PiecewiseLegendre space{1, 2, 2.0};
    const std::vector<double> c{1.0, 2.0};
    // One row only, but t = 1.75 lies in interval 1.
    EXPECT_THROW(velk::value_at(space, 1.75, velk::in_coefficient_layout(c.data(), 1, 2)),
                 velk::InternalFailure);
    EXPECT_THROW(velk::derivative_at(space, 1.75, velk::in_coefficient_layout(c.data(), 1, 2)),
                 velk::InternalFailure);
}

// At t = 0.5 the interval row 0 exists, so only the missing degree-1 column can cause the refusal.
TEST(LegendreKernel, RefusesCoefficientMatrixWithoutTheDegreeColumn) {
    const PiecewiseLegendre space{1, 2, 2.0};
    const std::vector<double> c{1.0, 2.0};
    EXPECT_THROW(velk::value_at(space, 0.5, velk::in_coefficient_layout(c.data(), 2, 1)),
                 velk::InternalFailure);
}

// Column-major storage makes the rows (1, 3) and (2, 4). Both times sit at local coordinate 0.5,
// giving 1 + 3 * 0.5 = 2.5 and 2 + 4 * 0.5 = 4. Read row by row, the same data would give 2 and 5.
TEST(LegendreKernel, ValueUsesTheLocatedRowOfAColumnMajorMatrix) {
    const PiecewiseLegendre space{1, 2, 2.0};
    const std::vector<double> c{1.0, 2.0, 3.0, 4.0};
    EXPECT_EQ(velk::value_at(space, 0.75, velk::in_coefficient_layout(c.data(), 2, 2)), 2.5);
    EXPECT_EQ(velk::value_at(space, 1.75, velk::in_coefficient_layout(c.data(), 2, 2)), 4.0);
}

} // namespace
