// One piecewise Legendre expansion kept in native storage: its space and its n_t*(degree+1)
// coefficients. They come and go in coefficient layout (coefficient j of interval i at i + n_t*j)
// but are stored interval-major (at i*row_width + j), each interval's row padded so that it lies
// within one cache line for degrees up to 7: one evaluation then reads one line instead of
// degree+1 lines that lie n_t*8 bytes apart. Only the order in memory differs; every evaluation
// computes the same.
#pragma once

#include "../page_memory.hpp"
#include "evaluation_steps.hpp"
#include "piecewise_legendre.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk {

// Doubles starting on a 64-byte boundary; large arrays on huge pages (page_memory.hpp), which cuts
// the address-translation misses of evaluations at random times.
class AlignedDoubles {
public:
    AlignedDoubles() = default;
    // `count` doubles, all 0.0 if `zeroed` (without touching memory where the system zeroes it).
    // Throws std::bad_alloc when the storage cannot be had.
    AlignedDoubles(std::uint64_t count, bool zeroed);

    double* data() const { return static_cast<double*>(block_.data()); }

private:
    PageBlock block_;
};

// Doubles per stored row of `degree`+1 coefficients: the next power of two up to 8 (a row of 3, 5,
// 6 or 7 would otherwise cross a line boundary at every other interval or more), the count itself
// beyond, where a row spans lines anyway.
constexpr std::uint64_t stored_row_width(std::uint64_t degree) {
    const std::uint64_t width = degree + 1;
    return width > 8 ? width : width > 4 ? 8 : width > 2 ? 4 : width;
}

// How the rows of an expansion on `space` are stored: rows of stored_row_width(degree), padded
// with 0.0; or, on an uneven space whose partition has interval guesses (a long one) and degree up
// to 5, with the interval's left and right ends in the padding from `ends_column` on (the first
// even column past the coefficients), in rows of 4 or 8 doubles: the batch loop confirms a
// guessed interval from the row it reads anyway. The ends are never read as coefficients.
struct RowLayout {
    std::uint64_t width = 0;
    std::uint64_t ends_column = 0; // 0: no ends stored
};
RowLayout row_layout(const PiecewiseLegendre& space);

struct LegendreExpansion {
    PiecewiseLegendre space;
    kernel::PreparedSpace prepared; // of `space`, for single-time evaluation
    std::uint64_t count = 0;        // n_t*(degree+1)
    std::uint64_t row_width = 0;    // row_layout(space).width
    std::uint64_t ends_column = 0;  // row_layout(space).ends_column
    AlignedDoubles coefficients;    // interval-major, n_t rows of row_width (padding 0.0 or ends)
};

// All coefficients 0.0. The storage comes zeroed from the system, so a large expansion costs no
// memory until it is used (but where its rows hold their intervals' ends, written now). Throws
// CountOverflow, StorageRefusal (more than the machine's memory) or std::bad_alloc when it cannot
// be stored.
LegendreExpansion make_zero_expansion(const PiecewiseLegendre& space);

// An expansion with the coefficients `values` in coefficient layout, exactly n_t*(degree+1) of
// them (an internal failure otherwise); its storage is written once. Throws as make_zero_expansion.
LegendreExpansion make_expansion(const PiecewiseLegendre& space, std::span<const double> values);

// Replaces the coefficients by `values` in coefficient layout, which must hold exactly
// n_t*(degree+1) of them (an internal failure otherwise, leaving the expansion as it was: callers
// check the count first, with their own text).
void set_coefficients(LegendreExpansion& expansion, std::span<const double> values);

// Writes the n_t*(degree+1) coefficients to `to` (8 bytes each, any alignment, the machine's byte
// order) in coefficient layout.
void copy_coefficients(const LegendreExpansion& expansion, std::span<std::byte> to);

inline CoefficientMatrix coefficient_matrix(const LegendreExpansion& expansion) {
    CoefficientMatrix c = interval_major(expansion.coefficients.data(), expansion.space.n_t,
                                         expansion.space.degree + 1, expansion.row_width);
    c.ends_column = expansion.ends_column;
    return c;
}

} // namespace velk
