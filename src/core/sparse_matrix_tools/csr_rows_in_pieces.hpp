// The rows of compressed sparse rows written in stoppable pieces, on the worker pool where there
// are many: for matrices whose row starts are known in closed form, so that any range of rows can
// be written on its own.
#pragma once

#include "../failure.hpp"
#include "../worker_pool/stoppable_pieces.hpp"
#include "csr_arrays.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace velk {

// Where one row's entries go: put(column, value) in ascending column order, never beyond the
// entries counted for the row (a writer that disagreed with its count would be an internal
// failure, not a write past the arrays).
template <class Index>
struct CsrRowOutput {
    Index* indices;
    double* data;
    Index next;
    Index end;

    void put(std::uint64_t column, double value) {
        if (next == end) [[unlikely]] {
            fail("sparse matrix: more entries in a row than counted");
        }
        indices[next] = static_cast<Index>(column);
        data[next] = value;
        ++next;
    }
};

// Entries per piece: tens of microseconds of writing, so that a stop is seen soon and the pool's
// hand-off pays.
inline constexpr std::uint64_t csr_piece_entries = 65536;

// Writes every row of `arrays` (sized by make_csr_arrays): row r holds the entries from
// row_start(r) to row_start(r + 1), with row_start(0) = 0 and row_start(nrows) = nnz, and
// write_row(r, out) puts exactly them. No row holds more than `longest_row` entries. Rows go in
// pieces of about csr_piece_entries entries, on the pool from a few pieces on, asking
// `should_stop` between pieces (stoppable_pieces.hpp); the arrays are the same whoever writes
// them.
template <class RowStart, class WriteRow>
void write_csr_rows(CsrArrays& arrays, std::uint64_t longest_row, const StopCheck& should_stop,
                    const RowStart& row_start, const WriteRow& write_row) {
    const std::uint64_t rows = arrays.nrows;
    check_equal(row_start(rows), arrays.data.size(), "sparse matrix entries counted");
    const std::uint64_t rows_per_piece =
        std::max<std::uint64_t>(1, csr_piece_entries / std::max<std::uint64_t>(1, longest_row));
    const bool to_pool = arrays.data.size() >= 4 * csr_piece_entries && rows > rows_per_piece;
    with_csr_indices(arrays, [&](auto& indptr, auto& indices) {
        using Index = typename std::decay_t<decltype(indptr)>::value_type;
        indptr[0] = 0;
        double* data = arrays.data.data();
        run_pieces(rows, rows_per_piece, to_pool, should_stop,
                   [&](std::uint64_t first, std::uint64_t count) {
                       CsrRowOutput<Index> out{indices.data(), data,
                                               static_cast<Index>(row_start(first)), 0};
                       for (std::uint64_t r = first; r < first + count; ++r) {
                           out.end = static_cast<Index>(row_start(r + 1));
                           write_row(r, out);
                           if (out.next != out.end) [[unlikely]] {
                               fail("sparse matrix: fewer entries in a row than counted");
                           }
                           indptr[r + 1] = out.end;
                       }
                   });
    });
}

} // namespace velk
