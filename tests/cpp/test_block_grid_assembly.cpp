// Block-grid assembly: the shape checks with their texts and order, and where blocks land.
#include "core/failure.hpp"
#include "core/sparse_matrix_tools/block_grid.hpp"
#include "core/sparse_matrix_tools/triplet_arrays.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using velk::BlockGrid;
using velk::CompressedRowMatrix;

// Builds small sparse blocks from literal triplets, arranges them in a grid through a cell rule,
// and compares the assembled matrix, or the text of the refusal, with results worked out by hand.
// Blocks run from block_of through make_block_grid, directly or by way of grid_of, to
// assemble_block_grid, and two tests expand the result to triplet arrays so that each entry's row
// is visible. The rules hand out references, so every test keeps its blocks in named objects until
// assembly is done.
struct Triplet {
    std::uint64_t row;
    std::uint64_t col;
    double value;
};

// With no triplets the block has a shape but no entries, which is all the shape checks look at;
// either dimension may be zero.
CompressedRowMatrix block_of(std::uint64_t nrows, std::uint64_t ncols,
                             const std::vector<Triplet>& triplets = {}) {
    velk::TripletMatrix matrix{nrows, ncols};
    for (const Triplet& t : triplets) {
        matrix.add_entry(t.row, t.col, t.value);
    }
    // Entries with value 0.0 stay stored, and the placement tests below count on that.
    return velk::to_compressed_rows(matrix);
}

// A grid whose cells, row by row, refer to `cells`.
BlockGrid grid_of(std::uint64_t n_block_rows, std::uint64_t n_block_cols,
                  const std::vector<CompressedRowMatrix>& cells) {
    return velk::make_block_grid(
        n_block_rows, n_block_cols,
        [&](std::uint64_t i, std::uint64_t j) -> const CompressedRowMatrix& {
            // Row-major lookup: in a 2 x 2 grid, cell (1, 0) reads cells[2]. The lambda's explicit
            // reference return type matters, since a deduced one would return a copy of the block.
            return cells.at(i * n_block_cols + j);
        });
}

struct ShapeFailureCase {
    std::string name;
    std::uint64_t n_block_rows;
    std::uint64_t n_block_cols;
    std::vector<CompressedRowMatrix> cells;
    std::string message;
};

TEST(BlockGrid, RefusesEmptyAndMisfittingGridsInCheckOrder) {
    const std::string height = "assertion `left == right` failed: inconsistent block-row height";
    const std::string width = "assertion `left == right` failed: inconsistent block-col width";
    // In the messages, left is the size that differs and right the size of the first block in that
    // row or column. Two cases fix the order of checks: one has misfits in both row 1's heights
    // (2, 3) and column 0's widths (1, 7) and must report the height; the last misfits in both
    // columns and must report column 0.
    const ShapeFailureCase cases[] = {
        {"no block rows", 0, 3, {}, "empty block grid"},
        {"no block columns", 2, 0, {}, "empty block grid"},
        {"heights 2, 3",
         1,
         2,
         {block_of(2, 1), block_of(3, 1)},
         height + " at row 0\n  left: 3\n right: 2"},
        {"first differing height of a row",
         1,
         3,
         {block_of(2, 1), block_of(2, 1), block_of(4, 1)},
         height + " at row 0\n  left: 4\n right: 2"},
        {"widths 4, 5",
         2,
         1,
         {block_of(1, 4), block_of(1, 5)},
         width + " at col 0\n  left: 5\n right: 4"},
        {"first differing width of a column",
         3,
         1,
         {block_of(1, 4), block_of(1, 4), block_of(1, 0)},
         width + " at col 0\n  left: 0\n right: 4"},
        {"height of a later row before width of the first column",
         2,
         2,
         {block_of(1, 1), block_of(1, 1), block_of(2, 7), block_of(3, 1)},
         height + " at row 1\n  left: 3\n right: 2"},
        {"widths column by column",
         2,
         2,
         {block_of(1, 1), block_of(1, 2), block_of(1, 5), block_of(1, 6)},
         width + " at col 0\n  left: 5\n right: 1"},
    };
    for (const ShapeFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Building and assembling both sit inside the try, so a refusal from either step is
        // compared with the expected text.
        try {
            velk::assemble_block_grid(grid_of(c.n_block_rows, c.n_block_cols, c.cells));
            ADD_FAILURE() << "no failure";
        } catch (const velk::InternalFailure& failure) {
            EXPECT_EQ(failure.what(), c.message);
        }
    }
}

TEST(BlockGrid, RefusesShapesWithTooManyCells) {
    const CompressedRowMatrix block = block_of(1, 1);
    const auto rule = [&](std::uint64_t, std::uint64_t) -> const CompressedRowMatrix& {
        return block;
    };
    const std::uint64_t two_to_the_32 = std::uint64_t{1} << 32;
    // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits, so an unchecked product would pass for an
    // empty grid.
    EXPECT_THROW(velk::make_block_grid(two_to_the_32, two_to_the_32, rule), velk::InternalFailure);
    // 2^63 cells still fit an unsigned 64-bit count, yet must be refused.
    EXPECT_THROW(velk::make_block_grid(two_to_the_32, two_to_the_32 / 2, rule),
                 velk::InternalFailure);
    // The product is 0 here, so the refusal has to come from the dimension itself; 2^62 below is
    // accepted.
    EXPECT_THROW(velk::make_block_grid(0, std::uint64_t{1} << 63, rule), velk::InternalFailure);
    // Without cells the rule is never asked, and only the non-zero dimension must fit.
    const BlockGrid no_rows = velk::make_block_grid(0, std::uint64_t{1} << 62, rule);
    EXPECT_TRUE(no_rows.cells.empty());
}

TEST(BlockGrid, SingleCellGivesItsBlock) {
    // Row 1 is empty and the entry at (0, 0) is a stored zero; both must survive assembly
    // unchanged.
    const std::vector<CompressedRowMatrix> cells{block_of(3, 2, {{2, 1, 4.0}, {0, 0, 0.0}})};
    const CompressedRowMatrix m = velk::assemble_block_grid(grid_of(1, 1, cells));
    EXPECT_EQ(m.row_offsets, cells[0].row_offsets);
    EXPECT_EQ(m.col_indices, cells[0].col_indices);
    EXPECT_EQ(m.values, cells[0].values);
    EXPECT_EQ(m.ncols, 2u);
}

TEST(BlockGrid, StacksBlockRowsBelowEachOther) {
    // Heights 2, 0 and 3 start the blocks at rows 0, 2 and 2, so the last block's entries in its
    // rows 0 and 2 land in rows 2 and 4.
    const std::vector<CompressedRowMatrix> cells{
        block_of(2, 4, {{0, 3, 1.0}, {1, 0, 2.0}}),
        block_of(0, 4),
        block_of(3, 4, {{0, 1, 3.0}, {2, 2, 0.0}}),
    };
    const CompressedRowMatrix m = velk::assemble_block_grid(grid_of(3, 1, cells));
    EXPECT_EQ(m.nrows(), 5u);
    EXPECT_EQ(m.ncols, 4u);
    const velk::TripletArrays arrays = velk::to_triplet_arrays(m);
    EXPECT_EQ(arrays.rows, (std::vector<std::uint64_t>{0, 1, 2, 4}));
    EXPECT_EQ(arrays.cols, (std::vector<std::uint64_t>{3, 0, 1, 2}));
    EXPECT_EQ(arrays.values, (std::vector<double>{1.0, 2.0, 3.0, 0.0}));
}

TEST(BlockGrid, PlacesBlocksSideBySideAndCopiesARepeatedBlockEachTime) {
    const CompressedRowMatrix wide = block_of(2, 3, {{0, 2, 1.0}, {1, 0, 0.0}});
    const CompressedRowMatrix narrow = block_of(2, 1, {{1, 0, 5.0}});
    // Cells, row by row: wide, narrow, wide in one block row.
    const BlockGrid grid = velk::make_block_grid(
        1, 3, [&](std::uint64_t, std::uint64_t j) -> const CompressedRowMatrix& {
            return j == 1 ? narrow : wide;
        });
    const CompressedRowMatrix m = velk::assemble_block_grid(grid);
    EXPECT_EQ(m.nrows(), 2u);
    EXPECT_EQ(m.ncols, 7u);
    const velk::TripletArrays arrays = velk::to_triplet_arrays(m);
    EXPECT_EQ(arrays.rows, (std::vector<std::uint64_t>{0, 0, 1, 1, 1}));
    // Widths 3, 1 and 3 start the blocks at columns 0, 3 and 4. Row 0 takes column 2 from each
    // copy of wide, giving 2 and 4 + 2 = 6; row 1 gives 0, 3 and 4.
    EXPECT_EQ(arrays.cols, (std::vector<std::uint64_t>{2, 6, 0, 3, 4}));
    EXPECT_EQ(arrays.values, (std::vector<double>{1.0, 1.0, 0.0, 5.0, 0.0}));
}

} // namespace
