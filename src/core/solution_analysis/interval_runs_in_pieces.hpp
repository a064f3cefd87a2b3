// The one way the analysis of a solution cuts its work: blocks of consecutive intervals of a size
// fixed by nothing but the interval count, run on the worker pool where the work pays for the
// hand-off. Sums are formed block by block and combined in block order, so results do not depend
// on how many threads ran them.
#pragma once

#include "../checked_count.hpp"
#include "../worker_pool/stoppable_pieces.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace velk::analysis {

inline constexpr std::uint64_t block_intervals = 2048;

inline std::uint64_t block_count(std::uint64_t n_t) {
    return n_t / block_intervals + (n_t % block_intervals != 0 ? 1 : 0);
}

// Calls run(first_block, end_block) for consecutive blocks [first_block, end_block) of the
// intervals [0, n_t), every block once: on the pool from 65536 component values on (as field
// evaluation decides), in pieces of about 32768 of them (16 blocks for one component), so that a
// run may work on several blocks side by side.
template <class Run>
void for_each_run_of_blocks(std::uint64_t n_t, std::uint64_t m, const StopCheck& should_stop,
                            const Run& run) {
    const std::uint64_t blocks = block_count(n_t);
    // Saturating: m may be any count (a zero-stride field of 2^56 components without intervals),
    // and a product wrapped to 0 would divide by zero.
    const std::uint64_t per_block =
        saturating_product(block_intervals, std::max<std::uint64_t>(1, m));
    const std::uint64_t piece = std::max<std::uint64_t>(1, 32768 / per_block);
    const bool large =
        saturating_product(n_t, std::max<std::uint64_t>(1, m)) >= 65536 && blocks > piece;
    run_pieces(blocks, piece, large, should_stop,
               [&](std::uint64_t first, std::uint64_t count) { run(first, first + count); });
}

// Calls block(b, first, count) for every block b of intervals [first, first + count) of [0, n_t),
// in the runs of for_each_run_of_blocks.
template <class Block>
void for_each_block(std::uint64_t n_t, std::uint64_t m, const StopCheck& should_stop,
                    const Block& block) {
    for_each_run_of_blocks(n_t, m, should_stop, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t b = first; b < end; ++b) {
            const std::uint64_t start = b * block_intervals;
            block(b, start, std::min(block_intervals, n_t - start));
        }
    });
}

// Calls run(stride) with the row stride of one component's coefficients, as a constant 1 known when
// compiling where it is 1 (the common case), so that the loops along the intervals vectorise.
template <class Run>
void with_row_stride(std::ptrdiff_t row_stride, const Run& run) {
    if (row_stride == 1) {
        run(std::integral_constant<std::ptrdiff_t, 1>{});
    } else {
        run(row_stride);
    }
}

} // namespace velk::analysis
