#include "stored_expansion.hpp"

#include "../failure.hpp"
#include "../memory_limit.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace velk {

namespace {

// Intervals reordered per block, so that the degree+1 columns read and the block written stay in
// the first-level cache.
constexpr std::uint64_t reorder_block = 512;

} // namespace

AlignedDoubles::AlignedDoubles(std::uint64_t count, bool zeroed) {
    // At least one element, so that an empty expansion still has a valid pointer.
    const std::uint64_t n = count > 0 ? count : 1;
    if (n > SIZE_MAX / sizeof(double)) {
        throw std::bad_alloc();
    }
    block_ = allocating("the coefficients of the Legendre expansion", n, sizeof(double), [&] {
        return PageBlock(static_cast<std::size_t>(n) * sizeof(double), zeroed, BlockUse::kept);
    });
}

LegendreExpansion make_zero_expansion(const PiecewiseLegendre& space) {
    const std::uint64_t count = coefficient_count(space);
    const std::uint64_t row_width = stored_row_width(space.degree);
    // Priced as stored. Only rows of up to 8 doubles are padded, so their bytes fit in 64 bits;
    // wider rows are stored as they are.
    constexpr std::string_view what = "the coefficients of the Legendre expansion";
    if (row_width > space.degree + 1) {
        require_memory(space.n_t, row_width * sizeof(double),
                       std::string(what) + ", stored in rows of " + std::to_string(row_width) +
                           " doubles");
    } else {
        require_memory(count, sizeof(double), what);
    }
    // Below the machine's memory, so the product fits.
    return {space, kernel::prepare(space), count, row_width,
            AlignedDoubles(space.n_t * row_width, true)};
}

void set_coefficients(LegendreExpansion& expansion, std::span<const double> values) {
    check_equal(values.size(), expansion.count, "coefficients are set from as many values");
    const std::uint64_t n_t = expansion.space.n_t;
    const std::uint64_t width = expansion.space.degree + 1;
    const std::uint64_t row_width = expansion.row_width;
    AlignedDoubles fresh(n_t * row_width, false);
    double* to = fresh.data();
    for (std::uint64_t first = 0; first < n_t; first += reorder_block) {
        const std::uint64_t last = n_t - first < reorder_block ? n_t : first + reorder_block;
        for (std::uint64_t j = 0; j < width; ++j) {
            const double* column = values.data() + n_t * j;
            for (std::uint64_t i = first; i < last; ++i) {
                to[i * row_width + j] = column[i];
            }
        }
        for (std::uint64_t j = width; j < row_width; ++j) {
            for (std::uint64_t i = first; i < last; ++i) {
                to[i * row_width + j] = 0.0;
            }
        }
    }
    expansion.coefficients = std::move(fresh);
}

void copy_coefficients(const LegendreExpansion& expansion, std::span<std::byte> to) {
    check_equal(to.size() / sizeof(double), expansion.count,
                "coefficients are copied to storage of their size");
    const std::uint64_t n_t = expansion.space.n_t;
    const std::uint64_t width = expansion.space.degree + 1;
    const std::uint64_t row_width = expansion.row_width;
    const double* from = expansion.coefficients.data();
    for (std::uint64_t first = 0; first < n_t; first += reorder_block) {
        const std::uint64_t last = n_t - first < reorder_block ? n_t : first + reorder_block;
        for (std::uint64_t j = 0; j < width; ++j) {
            std::byte* column = to.data() + n_t * j * sizeof(double);
            for (std::uint64_t i = first; i < last; ++i) {
                std::memcpy(column + i * sizeof(double), from + i * row_width + j, sizeof(double));
            }
        }
    }
}

} // namespace velk
