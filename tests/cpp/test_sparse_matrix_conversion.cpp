// Triplet assembly and its conversion to compressed rows and back to row-ordered triplets.
#include "core/failure.hpp"
#include "core/sparse_matrix_tools/compressed_row_matrix.hpp"
#include "core/sparse_matrix_tools/triplet_arrays.hpp"
#include "core/sparse_matrix_tools/triplet_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using velk::CompressedRowMatrix;
using velk::TripletMatrix;

struct Triplet {
    std::uint64_t row;
    std::uint64_t col;
    double value;
};

// Adds the triplets in the order listed, which the summation test relies on, and through
// add_entry, so an index outside the shape throws here.
TripletMatrix triplets_of(std::uint64_t nrows, std::uint64_t ncols,
                          const std::vector<Triplet>& triplets) {
    TripletMatrix matrix{nrows, ncols};
    for (const Triplet& t : triplets) {
        matrix.add_entry(t.row, t.col, t.value);
    }
    return matrix;
}

struct BoundCase {
    std::uint64_t row;
    std::uint64_t col;
    std::string violated; // start of the failure text, which names the bound
};

// The first case breaks both bounds and must report the row. The largest 64-bit index would wrap
// to 0 if the check added one to it before comparing.
TEST(TripletMatrix, AddEntryRefusesIndicesOutsideTheShapeRowFirst) {
    const BoundCase cases[] = {
        {2, 3, "triplet row index 2 out of bounds: not below nrows 2"},
        {2, 0, "triplet row index 2 out of bounds: not below nrows 2"},
        {std::numeric_limits<std::uint64_t>::max(), 0, "triplet row index 18446744073709551615"},
        {1, 3, "triplet column index 3 out of bounds: not below ncols 3"},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.violated);
        // Each case starts from a matrix with one valid entry, so the checks at the end can show
        // that a refused entry leaves all three arrays as they were.
        TripletMatrix matrix = triplets_of(2, 3, {{1, 2, 7.0}});
        // Caught by hand because the text of the failure is checked as well as its type.
        try {
            matrix.add_entry(c.row, c.col, 1.0);
            ADD_FAILURE() << "no failure";
        } catch (const velk::InternalFailure& failure) {
            // Searching backwards from position 0 can match only there, so this tests that the
            // message starts with the expected text.
            EXPECT_EQ(std::string(failure.what()).rfind(c.violated, 0), 0u) << failure.what();
        }
        EXPECT_EQ(matrix.row_indices, (std::vector<std::uint64_t>{1}));
        EXPECT_EQ(matrix.col_indices, (std::vector<std::uint64_t>{2}));
        EXPECT_EQ(matrix.values, (std::vector<double>{7.0}));
    }
}

// Row 2 receives column 3 three times with column 0 in between, and ends as 5.0 in column 0 and 1
// + 2 + 3 = 6.0 in column 3. Row r occupies the positions from row_offsets[r] up to row_offsets[r
// + 1], so row 2 is positions 3 and 4.
TEST(CompressedRows, SortsRowsByColumnAndMergesSharedPositions) {
    const CompressedRowMatrix m = velk::to_compressed_rows(triplets_of(3, 4,
                                                                       {{2, 3, 1.0},
                                                                        {1, 0, 8.0},
                                                                        {0, 2, 4.0},
                                                                        {2, 3, 2.0},
                                                                        {0, 1, 6.0},
                                                                        {2, 0, 5.0},
                                                                        {2, 3, 3.0}}));
    EXPECT_EQ(m.row_offsets, (std::vector<std::uint64_t>{0, 2, 3, 5}));
    EXPECT_EQ(m.col_indices, (std::vector<std::uint64_t>{1, 2, 0, 0, 3}));
    EXPECT_EQ(m.values, (std::vector<double>{6.0, 4.0, 8.0, 5.0, 6.0}));
    EXPECT_EQ(m.ncols, 4u);
}

// Doubles near 1e16 are 2 apart, so 1.0 + 1e16 rounds to 1e16 and adding -1e16 leaves 0.0. The
// sort by column must therefore keep equal positions in their original order, even with column 0
// added between them.
TEST(CompressedRows, SumsARunInInsertionOrder) {
    // Added in any other order, the three values would sum to 1.0 rather than 0.0.
    const CompressedRowMatrix m = velk::to_compressed_rows(
        triplets_of(1, 2, {{0, 1, 1.0}, {0, 0, 9.0}, {0, 1, 1e16}, {0, 1, -1e16}}));
    EXPECT_EQ(m.col_indices, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(m.values, (std::vector<double>{9.0, 0.0}));
}

// Stored positions depend on which triplets were added, not on their values: 1.5 and -1.5 cancel,
// yet (2, 2) stays as 0.0.
TEST(CompressedRows, KeepsZerosCancellationsNegativeZeroAndNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const CompressedRowMatrix m = velk::to_compressed_rows(
        triplets_of(3, 3, {{0, 0, 0.0}, {0, 2, -0.0}, {2, 2, 1.5}, {1, 1, nan}, {2, 2, -1.5}}));
    EXPECT_EQ(m.row_offsets, (std::vector<std::uint64_t>{0, 2, 3, 4}));
    EXPECT_EQ(m.col_indices, (std::vector<std::uint64_t>{0, 2, 1, 2}));
    // The values are checked one by one because NaN is unequal to itself and would fail a
    // comparison of whole vectors.
    ASSERT_EQ(m.values.size(), 4u);
    EXPECT_EQ(m.values[0], 0.0);
    // 0.0 == -0.0 holds, so only the sign bit shows the difference. A sum started from 0.0 would
    // lose it, since 0.0 + -0.0 is 0.0.
    EXPECT_TRUE(std::signbit(m.values[1])) << "a run of one keeps its value bit for bit";
    EXPECT_TRUE(std::isnan(m.values[2]));
    EXPECT_EQ(m.values[3], 0.0);
}

// There is one more offset than rows, so nrows() still gives 3 without entries, and a matrix of no
// rows keeps a single 0.
TEST(CompressedRows, MatrixWithoutTripletsHasOnlyZeroOffsets) {
    const CompressedRowMatrix m = velk::to_compressed_rows(TripletMatrix{3, 5});
    EXPECT_EQ(m.row_offsets, (std::vector<std::uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(m.nrows(), 3u);
    EXPECT_TRUE(m.col_indices.empty());
    EXPECT_TRUE(m.values.empty());

    const CompressedRowMatrix no_rows = velk::to_compressed_rows(TripletMatrix{0, 5});
    EXPECT_EQ(no_rows.row_offsets, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(no_rows.nrows(), 0u);
}

// Rows 0, 2 and 4 are empty and leave no trace in the arrays, while the explicit 0.0 at (3, 0) is
// listed like any other entry.
TEST(TripletArrays, ListsEntriesRowByRowSkippingEmptyRows) {
    const velk::TripletArrays arrays = velk::to_triplet_arrays(velk::to_compressed_rows(
        triplets_of(5, 3, {{3, 2, 1.0}, {1, 0, 2.0}, {3, 0, 0.0}, {1, 1, 3.0}})));
    EXPECT_EQ(arrays.rows, (std::vector<std::uint64_t>{1, 1, 3, 3}));
    EXPECT_EQ(arrays.cols, (std::vector<std::uint64_t>{0, 1, 0, 2}));
    EXPECT_EQ(arrays.values, (std::vector<double>{2.0, 3.0, 0.0, 1.0}));

    const velk::TripletArrays empty = velk::to_triplet_arrays(velk::to_compressed_rows({4, 4}));
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_TRUE(empty.cols.empty());
    EXPECT_TRUE(empty.values.empty());
}

} // namespace
