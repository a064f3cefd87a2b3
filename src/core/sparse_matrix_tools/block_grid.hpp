// One sparse matrix assembled from a rectangular grid of sparse blocks.
#pragma once

#include "compressed_row_matrix.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace velk {

// n_block_rows x n_block_cols cells, each referring to a block that the caller owns and keeps alive
// while the grid is used; one block may stand in several cells. Cells are stored row by row.
struct BlockGrid {
    std::uint64_t n_block_rows = 0;
    std::uint64_t n_block_cols = 0;
    std::vector<const CompressedRowMatrix*> cells;

    const CompressedRowMatrix& block(std::uint64_t block_row, std::uint64_t block_col) const {
        return *cells[block_row * n_block_cols + block_col];
    }
};

// The grid of the given shape whose cell (i, j) refers to `block_of(i, j)`, called row by row.
// A shape whose non-zero dimensions multiply to more than the largest signed 64-bit value is an
// internal failure.
BlockGrid make_block_grid(
    std::uint64_t n_block_rows, std::uint64_t n_block_cols,
    const std::function<const CompressedRowMatrix&(std::uint64_t, std::uint64_t)>& block_of);

// The block matrix of `grid`: blocks of one block row side by side, block rows one below the other.
// Block row i is as high as its block in column 0, block column j as wide as its block in row 0.
// Checks, in this order, each an internal failure: the grid has no cells ("empty block grid");
// every block of block row i, i ascending, has that height ("inconsistent block-row height at row
// {i}"); every block of block column j, j ascending, has that width ("inconsistent block-col width
// at col {j}"). The result holds every stored entry of every block, shifted by the heights and
// widths before it, explicit zeros included.
CompressedRowMatrix assemble_block_grid(const BlockGrid& grid);

} // namespace velk
