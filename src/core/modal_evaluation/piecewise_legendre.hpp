// Evaluation of piecewise Legendre expansions on a partition of a time span into n_t intervals:
// n_t equal intervals of [0, T], or any strictly increasing ends (time_partition.hpp).
//
// Coefficient layout: a flat sequence of n_t*(degree+1) doubles, read as a column-major matrix of
// n_t rows (intervals) and degree+1 columns (Legendre degrees); the coefficient of P_j on interval
// i sits at i + n_t*j. The basis-value vectors returned here use the same layout.
#pragma once

#include "../time_partition/time_partition.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace velk {

// The parameters of one piecewise Legendre space: its degree and its partition. A space of n_t
// equal intervals of [0, T] is {degree, n_t, T}; any other partition is kept in `uneven`, whose
// interval count and end n_t and T repeat (legendre_space sets all three).
struct PiecewiseLegendre {
    std::uint64_t degree = 0;
    std::uint64_t n_t = 0;
    double T = 0.0;            // the end of the span
    TimePartition uneven = {}; // no intervals for a uniform space
};

// The partition of a space: `uneven` where it has one, else n_t equal steps of [0, T].
inline TimePartition partition_of(const PiecewiseLegendre& space) {
    return space.uneven.is_uniform() ? TimePartition::uniform(space.n_t, space.T) : space.uneven;
}

// The space of `degree` on `partition`, uniform or not.
inline PiecewiseLegendre legendre_space(std::uint64_t degree, const TimePartition& partition) {
    return {degree, partition.interval_count(), partition.end(),
            partition.is_uniform() ? TimePartition() : partition};
}

// A borrowed matrix of coefficients: `rows` intervals and `cols` Legendre degrees, entry (i, j) at
// data[i*row_stride + j*column_stride]. The coefficient layout is column-major; an evaluator keeps
// its coefficients interval-major, so that one evaluation reads one short run of memory.
struct CoefficientMatrix {
    // All five, so that no layout is taken by default.
    CoefficientMatrix(const double* data_, std::uint64_t rows_, std::uint64_t cols_,
                      std::uint64_t row_stride_, std::uint64_t column_stride_)
        : data(data_), rows(rows_), cols(cols_), row_stride(row_stride_),
          column_stride(column_stride_) {}

    const double* data;
    std::uint64_t rows;
    std::uint64_t cols;
    std::uint64_t row_stride;
    std::uint64_t column_stride;
    // Where the padding of each interval-major row holds the interval's left end (and its right
    // end next to it), as an evaluator of a long uneven space stores them; 0 where it does not.
    std::uint64_t ends_column = 0;
};

// Entry (i, j) at data[i + rows*j].
inline CoefficientMatrix in_coefficient_layout(const double* data, std::uint64_t rows,
                                               std::uint64_t cols) {
    return {data, rows, cols, 1, rows};
}

// Entry (i, j) at data[i*row_stride + j], with row_stride >= cols. `data` holds rows*row_stride
// doubles: the padding of every row, the last one's included, may be read (the batch loop loads
// rows whole) but never counts in a result.
inline CoefficientMatrix interval_major(const double* data, std::uint64_t rows, std::uint64_t cols,
                                        std::uint64_t row_stride) {
    return {data, rows, cols, row_stride, 1};
}

// Entry (i, j) at data[i*cols + j].
inline CoefficientMatrix interval_major(const double* data, std::uint64_t rows,
                                        std::uint64_t cols) {
    return interval_major(data, rows, cols, cols);
}

// n_t*(degree+1); throws CountOverflow when it does not fit in 64 bits.
std::uint64_t coefficient_count(const PiecewiseLegendre& space);

// The check of a space: its coefficient count must fit in 64 bits (CountOverflow).
inline void check_legendre_space(const PiecewiseLegendre& space) {
    coefficient_count(space);
}

// The checks of the basis-value vectors below: the coefficient count (CountOverflow), and its
// doubles with `caller_bytes_each` more per entry that the caller keeps, within the machine's
// memory (StorageRefusal naming `what`).
void check_basis_values(const PiecewiseLegendre& space, std::uint64_t caller_bytes_each,
                        std::string_view what);

// The interval that holds t and the local coordinate of t in it. No t is an error: times before
// 0 (and -inf, NaN) land in interval 0, times from T on (and +inf) in the last interval, and the
// local coordinate is clamped to [-1, 1]. Refuses a space without intervals.
Location locate(const PiecewiseLegendre& space, double t);

// The value and the t-derivative at t of the expansion with coefficients `c`, which must have more
// than `interval` rows and more than `degree` columns (an internal failure otherwise). Allocate
// nothing: these run once per time in batch evaluations.
double value_at(const PiecewiseLegendre& space, double t, const CoefficientMatrix& c);
double derivative_at(const PiecewiseLegendre& space, double t, const CoefficientMatrix& c);

namespace kernel {
struct PreparedSpace;
}

// The same, for a space prepared once for many evaluations (see evaluation_steps.hpp).
double value_at(const kernel::PreparedSpace& space, double t, const CoefficientMatrix& c);
double derivative_at(const kernel::PreparedSpace& space, double t, const CoefficientMatrix& c);

// The value, or the t-derivative, at t of every basis function, in coefficient layout: P_j (or
// its derivative) at i + n_t*j for the interval i that holds t, 0.0 everywhere else. Run
// check_basis_values first (with no bytes of the caller's), then refuse a space without intervals.
std::vector<double> basis_values_at(const PiecewiseLegendre& space, double t);
std::vector<double> basis_derivatives_at(const PiecewiseLegendre& space, double t);

inline constexpr const char* no_interval_refusal =
    "cannot evaluate a piecewise Legendre space with n_t = 0: it has no intervals";

} // namespace velk
