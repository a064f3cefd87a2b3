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

// Where a piece's rows go: put(column, value) in ascending column order, then end_row(), row
// after row. Never beyond the entries counted for the piece: a writer that disagreed with its
// count would be an internal failure, not a write past the arrays.
template <class Index>
struct CsrRowOutput {
    Index* indptr;
    Index* indices;
    double* data;
    Index next;
    Index limit;
    std::uint64_t row;

    void put(std::uint64_t column, double value) {
        if (next == limit) [[unlikely]] {
            fail("sparse matrix: more entries than counted");
        }
        indices[next] = static_cast<Index>(column);
        data[next] = value;
        ++next;
    }
    void end_row() { indptr[++row] = next; }
};

// Entries per piece: tens of microseconds of writing, so that a stop is seen soon and the pool's
// hand-off pays.
inline constexpr std::uint64_t csr_piece_entries = 65536;

// Writes every row of `arrays` (sized by make_csr_arrays): the entries of rows [0, r) end at
// row_start(r), with row_start(nrows) = nnz, and write_rows(first, count, out) writes rows
// [first, first + count) to `out`. No row holds more than `longest_row` entries. Rows go in
// pieces of about csr_piece_entries entries, on the pool from a few pieces on, asking
// `should_stop` between pieces (stoppable_pieces.hpp); the arrays are the same whoever writes
// them.
template <class RowStart, class WriteRows>
void write_csr_rows(CsrArrays& arrays, std::uint64_t longest_row, const StopCheck& should_stop,
                    const RowStart& row_start, const WriteRows& write_rows) {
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
                       CsrRowOutput<Index> out{indptr.data(),
                                               indices.data(),
                                               data,
                                               static_cast<Index>(row_start(first)),
                                               static_cast<Index>(row_start(first + count)),
                                               first};
                       write_rows(first, count, out);
                       if (out.row != first + count || out.next != out.limit) [[unlikely]] {
                           fail("sparse matrix: fewer rows or entries than counted");
                       }
                   });
    });
}

} // namespace velk
