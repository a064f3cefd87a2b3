// A sanity net of the Lagrange-to-Legendre matrix: exact entries from the fixed tables, and for
// the degrees that go through the computed inverse, that nodal values of P_b become the unit
// coefficient vector of degree b.
#include "core/modal_evaluation/legendre_polynomials.hpp"
#include "core/nodal_spaces/lagrange_basis.hpp"
#include "core/nodal_spaces/lagrange_to_legendre.hpp"
#include "core/sparse_matrix_tools/triplet_arrays.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Row a * n_t + i holds the degree-a coefficient on interval i, and the column is the global node
// number. With degree 1 and two intervals, rows 0 and 1 are the means and rows 2 and 3 the slopes.
velk::TripletArrays transformation(std::uint64_t degree, std::uint64_t n_t, bool periodic) {
    return velk::to_triplet_arrays(
        velk::lagrange_to_legendre(velk::make_lagrange_basis(degree, n_t, 1.0, periodic)));
}

struct TransformationCase {
    std::uint64_t degree;
    std::uint64_t n_t;
    bool periodic;
    std::vector<std::uint64_t> rows;
    std::vector<std::uint64_t> cols;
    std::vector<double> values;
};

// On one linear interval with end values u0 and u1, the mean is 0.5 * u0 + 0.5 * u1 and the
// degree-1 coefficient -0.5 * u0 + 0.5 * u1. In the periodic case with two intervals, row 3 starts
// at node 1 and ends at node 0, so after sorting by column its signs read 0.5, -0.5. Zero
// intervals give no entries at all.
TEST(LagrangeToLegendre, GivesTheExactEntriesOfTheFixedTables) {
    const TransformationCase cases[] = {
        {1, 1, false, {0, 0, 1, 1}, {0, 1, 0, 1}, {0.5, 0.5, -0.5, 0.5}},
        {1,
         2,
         false,
         {0, 0, 1, 1, 2, 2, 3, 3},
         {0, 1, 1, 2, 0, 1, 1, 2},
         {0.5, 0.5, 0.5, 0.5, -0.5, 0.5, -0.5, 0.5}},
        // The right end of interval 1 is node 0.
        {1,
         2,
         true,
         {0, 0, 1, 1, 2, 2, 3, 3},
         {0, 1, 0, 1, 0, 1, 0, 1},
         {0.5, 0.5, 0.5, 0.5, -0.5, 0.5, 0.5, -0.5}},
        // Both ends of the only interval are node 0; the degree-1 pair cancels to a stored 0.0.
        {1, 1, true, {0, 1}, {0, 0}, {1.0, 0.0}},
        {2,
         1,
         false,
         {0, 0, 0, 1, 1, 1, 2, 2, 2},
         {0, 1, 2, 0, 1, 2, 0, 1, 2},
         {1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0, -0.5, 0.0, 0.5, 1.0 / 3.0, -2.0 / 3.0, 1.0 / 3.0}},
        {2, 0, false, {}, {}, {}},
    };
    for (const TransformationCase& c : cases) {
        SCOPED_TRACE("degree " + std::to_string(c.degree) + ", n_t " + std::to_string(c.n_t) +
                     (c.periodic ? ", periodic" : ""));
        const velk::TripletArrays arrays = transformation(c.degree, c.n_t, c.periodic);
        EXPECT_EQ(arrays.rows, c.rows);
        EXPECT_EQ(arrays.cols, c.cols);
        EXPECT_EQ(arrays.values, c.values);
    }
}

TEST(LagrangeToLegendre, MapsNodalValuesOfEachLegendrePolynomialToItsUnitVector) {
    for (const std::uint64_t p : {3u, 4u, 8u}) {
        // A single non-periodic interval makes the row number equal the degree and the column
        // number equal the local node, which is what lets both index coefficients and nodes
        // directly below.
        const velk::TripletArrays m = transformation(p, 1, false);
        // Every position must be stored, including those whose value is zero or only rounding
        // noise.
        ASSERT_EQ(m.values.size(), (p + 1) * (p + 1)) << "degree " << p;
        const std::vector<double> nodes = velk::reference_nodes(p);
        for (std::uint64_t b = 0; b <= p; ++b) {
            std::vector<double> coefficients(p + 1, 0.0);
            for (std::size_t k = 0; k < m.values.size(); ++k) {
                // Multiplies the matrix by the vector of nodal values of P_b, one triplet at a
                // time, each adding to the coefficient of its row.
                coefficients[m.rows[k]] += m.values[k] * velk::legendre_value(b, nodes[m.cols[k]]);
            }
            for (std::uint64_t a = 0; a <= p; ++a) {
                EXPECT_NEAR(coefficients[a], a == b ? 1.0 : 0.0, 1e-12)
                    << "degree " << p << ", P_" << b << ", coefficient " << a;
            }
        }
    }
}

// The degree-0 coefficient is the mean over the interval, so row 0 must hold the quadrature
// weights of the four equidistant nodes, divided by the interval length. They sum to 1, which
// keeps constants unchanged. Row 0 comes first in the triplets, so k is also the column.
TEST(LagrangeToLegendre, CubicMeanRowIsTheSimpsonThreeEighthsWeights) {
    const velk::TripletArrays m = transformation(3, 1, false);
    const double weights[] = {0.125, 0.375, 0.375, 0.125};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(m.rows[k], 0u);
        EXPECT_EQ(m.cols[k], k);
        EXPECT_NEAR(m.values[k], weights[k], 1e-15);
    }
}

} // namespace
