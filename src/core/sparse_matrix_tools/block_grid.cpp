/*
 * Collects borrowed sparse blocks into a grid and turns the grid into one compressed matrix.
 * Assembly first checks that the block shapes agree, then sums heights and widths into offsets,
 * and finally adds each stored entry, shifted by its block's offsets, to a triplet matrix that is
 * converted to compressed rows. The grid holds pointers, so the blocks must still exist when it is
 * assembled.
 */
#include "block_grid.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"

#include <limits>
#include <string>
#include <utility>

namespace velk {

BlockGrid make_block_grid(
    std::uint64_t n_block_rows, std::uint64_t n_block_cols,
    const std::function<const CompressedRowMatrix&(std::uint64_t, std::uint64_t)>& block_of) {
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    // A zero dimension counts as 1, so the other one is still held to the limit. The true cell
    // count is never above this product, so the multiplication in the reserve below cannot wrap.
    const std::uint64_t rows_part = n_block_rows == 0 ? 1 : n_block_rows;
    const std::uint64_t cols_part = n_block_cols == 0 ? 1 : n_block_cols;
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(rows_part, cols_part, &product) || product > largest) {
        fail("block grid of " + std::to_string(n_block_rows) + " x " +
             std::to_string(n_block_cols) + " cells is too large");
    }

    BlockGrid grid{n_block_rows, n_block_cols, {}};
    grid.cells.reserve(n_block_rows * n_block_cols);
    for (std::uint64_t i = 0; i < n_block_rows; ++i) {
        for (std::uint64_t j = 0; j < n_block_cols; ++j) {
            // Only the address is stored: `block_of` must return a reference to an object that
            // outlives the grid, not to a temporary.
            grid.cells.push_back(&block_of(i, j));
        }
    }
    return grid;
}

CompressedRowMatrix assemble_block_grid(const BlockGrid& grid) {
    const std::uint64_t n_rows = grid.n_block_rows;
    const std::uint64_t n_cols = grid.n_block_cols;
    if (n_rows == 0 || n_cols == 0) {
        fail("empty block grid");
    }
    for (std::uint64_t i = 0; i < n_rows; ++i) {
        const std::uint64_t height = grid.block(i, 0).nrows();
        for (std::uint64_t j = 1; j < n_cols; ++j) {
            check_equal(grid.block(i, j).nrows(), height,
                        "inconsistent block-row height at row " + std::to_string(i));
        }
    }
    for (std::uint64_t j = 0; j < n_cols; ++j) {
        const std::uint64_t width = grid.block(0, j).ncols;
        for (std::uint64_t i = 1; i < n_rows; ++i) {
            check_equal(grid.block(i, j).ncols, width,
                        "inconsistent block-col width at col " + std::to_string(j));
        }
    }

    // Running sums: row_offsets[i] is the first row of block row i, row_offsets[n_rows] the total.
    std::vector<std::uint64_t> row_offsets{0};
    row_offsets.reserve(n_rows + 1);
    for (std::uint64_t i = 0; i < n_rows; ++i) {
        // Block heights 2, 3 and 1 give the offsets 0, 2, 5, 6.
        row_offsets.push_back(
            checked_sum(row_offsets.back(), grid.block(i, 0).nrows(), "block grid row count"));
    }
    std::vector<std::uint64_t> col_offsets{0};
    col_offsets.reserve(n_cols + 1);
    for (std::uint64_t j = 0; j < n_cols; ++j) {
        col_offsets.push_back(
            checked_sum(col_offsets.back(), grid.block(0, j).ncols, "block grid column count"));
    }
    std::uint64_t entry_count = 0;
    for (const CompressedRowMatrix* block : grid.cells) {
        entry_count = checked_sum(entry_count, block->values.size(), "block grid entry count");
    }

    TripletMatrix triplets{row_offsets.back(), col_offsets.back()};
    triplets.reserve(entry_count);
    // Blocks are finished one at a time, so with several block columns the rows usually step back
    // at each new block and the conversion has to sort. With one block column the triplets are
    // already in row-major order.
    for (std::uint64_t bi = 0; bi < n_rows; ++bi) {
        for (std::uint64_t bj = 0; bj < n_cols; ++bj) {
            const CompressedRowMatrix& block = grid.block(bi, bj);
            const std::uint64_t block_nrows = block.nrows();
            for (std::uint64_t r = 0; r < block_nrows; ++r) {
                for (std::uint64_t k = block.row_offsets[r]; k < block.row_offsets[r + 1]; ++k) {
                    // With row offsets 0, 2, ... and column offsets 0, 3, ..., entry (1, 0) of
                    // block (1, 1) lands at (3, 3).
                    triplets.add_entry(row_offsets[bi] + r, col_offsets[bj] + block.col_indices[k],
                                       block.values[k]);
                }
            }
        }
    }
    // The move selects the overload that can take over the column and value vectors.
    return to_compressed_rows(std::move(triplets));
}

} // namespace velk
