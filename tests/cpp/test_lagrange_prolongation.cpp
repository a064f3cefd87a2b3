// A sanity net of exact prolongation matrices: nested and non-nested partitions, periodic merging,
// and the unsymmetrised last bits of the barycentric values.
#include "core/nodal_spaces/lagrange_basis.hpp"
#include "core/nodal_spaces/lagrange_prolongation.hpp"
#include "core/sparse_matrix_tools/triplet_arrays.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Entry k of the expected matrix is rows[k], cols[k], values[k]. Rows count fine nodes and columns
// coarse nodes, row by row with columns ascending.
struct ProlongationCase {
    std::uint64_t nt_coarse;
    std::uint64_t nt_fine;
    std::uint64_t degree;
    bool periodic;
    std::vector<std::uint64_t> rows;
    std::vector<std::uint64_t> cols;
    std::vector<double> values;
};

// In the quadratic case fine node 1 lies at a quarter of the single coarse interval, where the
// three basis polynomials are 0.375, 0.75 and -0.125. A fine node that coincides with a coarse one
// has a single 1.0 and no stored zeros.
TEST(LagrangeProlongation, GivesTheExactEntries) {
    const ProlongationCase cases[] = {
        {1, 2, 1, false, {0, 1, 1, 2}, {0, 0, 1, 1}, {1.0, 0.5, 0.5, 1.0}},
        // Both halves of row 1 fall on column 0.
        {1, 2, 1, true, {0, 1}, {0, 0}, {1.0, 1.0}},
        {2, 1, 1, false, {0, 1}, {0, 2}, {1.0, 1.0}},
        {3, 3, 2, true, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},
        {1,
         2,
         2,
         false,
         {0, 1, 1, 1, 2, 3, 3, 3, 4},
         {0, 0, 1, 2, 1, 0, 1, 2, 2},
         {1.0, 0.375, 0.75, -0.125, 1.0, -0.12499999999999999, 0.7499999999999999,
          0.37499999999999994, 1.0}},
    };
    for (const ProlongationCase& c : cases) {
        SCOPED_TRACE("nt_coarse " + std::to_string(c.nt_coarse) + ", nt_fine " +
                     std::to_string(c.nt_fine) + ", degree " + std::to_string(c.degree) +
                     (c.periodic ? ", periodic" : ""));
        const velk::LagrangeBasis coarse =
            velk::make_lagrange_basis(c.degree, c.nt_coarse, 1.0, c.periodic);
        const velk::TripletArrays arrays =
            velk::to_triplet_arrays(velk::lagrange_prolongation(coarse, c.nt_fine));
        // Vector equality compares doubles exactly, so reordering the barycentric arithmetic can
        // fail row 3 of the quadratic case, whose values differ from row 1 mirrored only in their
        // last bits.
        EXPECT_EQ(arrays.rows, c.rows);
        EXPECT_EQ(arrays.cols, c.cols);
        EXPECT_EQ(arrays.values, c.values);
    }
}

} // namespace
