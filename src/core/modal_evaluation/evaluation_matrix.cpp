/*
 * Fills a CSR matrix in which every row has the same length, so the place of each row follows from
 * its index alone. The shapes are computed with overflow checks and the arrays taken first; then
 * pieces of times are handed to the filling loop, which locates each time, writes its weights in
 * place and derives the column indices. Pieces share only read-only inputs and write disjoint
 * ranges, so they may run in any order or at once.
 */
#include "evaluation_matrix.hpp"

#include "modal_weights.hpp"

#include "../checked_count.hpp"
#include "batch_evaluation.hpp"
#include "evaluation_steps.hpp"

#include <algorithm>
#include <vector>

namespace velk {

namespace {

// Times gathered at a time from strided ones: a copy of all of them could be larger than the
// matrix, and would be taken before the matrix's storage is priced.
constexpr std::size_t gathered_times = 512;

// Fills rows first to first + count - 1 and their end offsets, leaving indptr[0] to the caller.
template <class Index>
void fill_rows(const kernel::PreparedSpace& prepared, const DerivativeOrder& order,
               const StridedDoubles& times, std::size_t first, std::size_t count,
               CsrIndexArrays<Index>& index, double* data) {
    if (count == 0) {
        return; // no scratch: its size follows the degree, which only a matrix with entries bounds
    }
    const std::uint64_t degree = prepared.degree;
    const std::uint64_t width = degree + 1;
    std::vector<double> scratch(degree + 1);
    const double* contiguous =
        is_contiguous(times) ? reinterpret_cast<const double*>(simplified(times).base) : nullptr;
    double gathered[gathered_times];
    for (std::size_t k = first; k < first + count; ++k) {
        // Slots count from the piece's first time, so a piece of 700 strided times gathers 512,
        // then the remaining 188.
        const std::size_t slot = (k - first) % gathered_times;
        if (contiguous == nullptr && slot == 0) {
            gather(times, k, std::min(gathered_times, first + count - k), gathered);
        }
        const double t = contiguous != nullptr ? contiguous[k] : gathered[slot];
        const Location at = kernel::locate(prepared, t);
        double* entries = data + k * width;
        matrix_weights(degree, on_interval(order, at.h, degree), at.xi, entries, scratch.data());
        Index* columns = index.indices.data() + k * width;
        for (std::uint64_t j = 0; j < width; ++j) {
            // With n_t = 4, interval 2 and degree 2 the columns are 2, 6, 10.
            columns[j] = static_cast<Index>(at.interval + prepared.n_t * j);
        }
        index.indptr[k + 1] = static_cast<Index>((k + 1) * width);
    }
}

} // namespace

CsrArrays evaluation_matrix(const PiecewiseLegendre& space, std::uint64_t order,
                            const StridedDoubles& times, const StopCheck& should_stop) {
    const std::uint64_t columns = coefficient_count(space);
    const std::uint64_t width = checked_sum(space.degree, 1, "degree + 1");
    const kernel::PreparedSpace prepared = kernel::prepare(space);
    const std::size_t count = times.count;
    // An empty batch is accepted even for a space without intervals, giving a matrix with no rows.
    if (count != 0) {
        kernel::require_intervals(prepared);
    }
    CsrArrays arrays =
        make_csr_arrays(count, columns, checked_product(count, width, "the entries of the matrix"),
                        "the evaluation matrix");
    const DerivativeOrder d = derivative_order(order, prepared.h, space.degree);
    std::visit(
        [&](auto& index) {
            // Row k writes indptr[k + 1], so no piece sets this entry.
            index.indptr[0] = 0;
            run_pieces(count, pool_piece_size, count >= parallel_batch_threshold, should_stop,
                       [&](std::uint64_t first, std::uint64_t count) {
                           fill_rows(prepared, d, times, first, count, index, arrays.data.data());
                       });
        },
        arrays.index);
    return arrays;
}

} // namespace velk
