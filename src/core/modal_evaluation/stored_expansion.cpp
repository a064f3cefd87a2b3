#include "stored_expansion.hpp"

#include "../failure.hpp"
#include "../memory_limit.hpp"
#include "../worker_pool/stoppable_pieces.hpp"

#include <algorithm>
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

typedef double double_pair __attribute__((vector_size(16)));

// Element (r, c) of `count` x `width` doubles, `from` at from[r*from_step + c], written to
// to[c*to_step + r]: two rows and two columns at a time, so that each store moves two doubles.
// Either side may be any 8-byte slots (copied with memcpy): only places change, never values.
void transpose(const double* from, std::uint64_t from_step, double* to, std::uint64_t to_step,
               std::uint64_t width, std::uint64_t count) {
    std::uint64_t r = 0;
    for (; r + 2 <= count; r += 2) {
        const double* upper = from + r * from_step;
        const double* lower = upper + from_step;
        std::uint64_t c = 0;
        for (; c + 2 <= width; c += 2) {
            double_pair a;
            double_pair b;
            std::memcpy(&a, upper + c, sizeof a);
            std::memcpy(&b, lower + c, sizeof b);
            const double_pair first_column = __builtin_shufflevector(a, b, 0, 2);
            const double_pair second_column = __builtin_shufflevector(a, b, 1, 3);
            std::memcpy(to + c * to_step + r, &first_column, sizeof first_column);
            std::memcpy(to + (c + 1) * to_step + r, &second_column, sizeof second_column);
        }
        for (; c < width; ++c) {
            std::memcpy(to + c * to_step + r, upper + c, sizeof(double));
            std::memcpy(to + c * to_step + r + 1, lower + c, sizeof(double));
        }
    }
    for (; r < count; ++r) {
        for (std::uint64_t c = 0; c < width; ++c) {
            std::memcpy(to + c * to_step + r, from + r * from_step + c, sizeof(double));
        }
    }
}

// Reorders intervals [first, last) in blocks: copy(first, last) for each.
template <class Copy>
void in_blocks(std::uint64_t first, std::uint64_t last, const Copy& copy) {
    for (std::uint64_t block = first; block < last; block += reorder_block) {
        copy(block, last - block < reorder_block ? last : block + reorder_block);
    }
}

// Coefficients from which a reorder goes to the pool, and per piece. A reorder of 4e5 (3.2 MB)
// takes tens of microseconds on one thread; on the pool, pickle round trips of that size took up
// to half as long again and varied far more, so only blocks of tens of megabytes are shared out.
constexpr std::uint64_t pool_coefficients = std::uint64_t{1} << 21;
constexpr std::uint64_t piece_coefficients = std::uint64_t{1} << 16;

// Runs copy(first, last) over the n_t intervals of rows of `width` coefficients, in pieces on the
// pool for many coefficients; each interval's coefficients go to and from their own places, so
// the result does not depend on who copies what.
template <class Copy>
void reorder_intervals(std::uint64_t n_t, std::uint64_t width, const Copy& copy) {
    const std::uint64_t per_piece = std::max<std::uint64_t>(
        reorder_block, piece_coefficients / std::max<std::uint64_t>(1, width));
    run_pieces(
        n_t, per_piece, n_t * width >= pool_coefficients, {},
        [&](std::uint64_t first, std::uint64_t count) { in_blocks(first, first + count, copy); });
}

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

namespace {

// Refuses storage beyond the machine's memory for the coefficients of `space` as stored, and gives
// their storage.
AlignedDoubles stored_coefficients(const PiecewiseLegendre& space, bool zeroed) {
    const std::uint64_t count = coefficient_count(space);
    const std::uint64_t row_width = row_layout(space).width;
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
    return AlignedDoubles(space.n_t * row_width, zeroed);
}

// The padding of rows [first, last): 0.0, and the intervals' ends where the layout keeps them.
void write_padding(const PiecewiseLegendre& space, const RowLayout& layout, double* to,
                   std::uint64_t first, std::uint64_t last) {
    const std::uint64_t width = space.degree + 1;
    for (std::uint64_t j = width; j < layout.width; ++j) {
        for (std::uint64_t i = first; i < last; ++i) {
            to[i * layout.width + j] = 0.0;
        }
    }
    if (layout.ends_column != 0) {
        const std::vector<double>& ends = space.uneven.table()->ends;
        for (std::uint64_t i = first; i < last; ++i) {
            to[i * layout.width + layout.ends_column] = ends[i];
            to[i * layout.width + layout.ends_column + 1] = ends[i + 1];
        }
    }
}

// Writes `values` in coefficient layout to `to`, interval-major in rows of the layout.
void store_interval_major(const PiecewiseLegendre& space, const RowLayout& layout,
                          std::span<const double> values, double* to) {
    const std::uint64_t n_t = space.n_t;
    const std::uint64_t width = space.degree + 1;
    reorder_intervals(n_t, layout.width, [&](std::uint64_t first, std::uint64_t last) {
        // Rows of the transposed block are the degrees, its columns the intervals.
        transpose(values.data() + first, n_t, to + first * layout.width, layout.width, last - first,
                  width);
        write_padding(space, layout, to, first, last);
    });
}

RowLayout layout_of(const LegendreExpansion& expansion) {
    return {expansion.row_width, expansion.ends_column};
}

} // namespace

RowLayout row_layout(const PiecewiseLegendre& space) {
    const PartitionTable* table = space.uneven.table();
    if (table == nullptr || table->guesses.empty() || space.degree > 5) {
        return {stored_row_width(space.degree), 0};
    }
    const std::uint64_t ends_column = (space.degree + 2) / 2 * 2;
    return {ends_column + 2 <= 4 ? std::uint64_t{4} : std::uint64_t{8}, ends_column};
}

LegendreExpansion make_zero_expansion(const PiecewiseLegendre& space) {
    const RowLayout layout = row_layout(space);
    LegendreExpansion expansion{
        space,        kernel::prepare(space), coefficient_count(space),
        layout.width, layout.ends_column,     stored_coefficients(space, true)};
    if (layout.ends_column != 0) {
        reorder_intervals(space.n_t, layout.width, [&](std::uint64_t first, std::uint64_t last) {
            write_padding(space, layout, expansion.coefficients.data(), first, last);
        });
    }
    return expansion;
}

LegendreExpansion make_expansion(const PiecewiseLegendre& space, std::span<const double> values) {
    const RowLayout layout = row_layout(space);
    LegendreExpansion expansion{
        space,        kernel::prepare(space), coefficient_count(space),
        layout.width, layout.ends_column,     stored_coefficients(space, false)};
    check_equal(values.size(), expansion.count, "an expansion is made from as many values");
    store_interval_major(space, layout, values, expansion.coefficients.data());
    return expansion;
}

void set_coefficients(LegendreExpansion& expansion, std::span<const double> values) {
    check_equal(values.size(), expansion.count, "coefficients are set from as many values");
    // In place: the storage keeps its size, and the caller holds the expansion alone. A fresh block
    // each time would come from the system page by page wherever the allocator maps blocks of
    // this size anew, which took several times as long as the copy itself. Values that lie in the
    // storage itself (never from Python) go through a fresh block.
    const double* begin = expansion.coefficients.data();
    const double* end = begin + expansion.space.n_t * expansion.row_width;
    const bool overlaps = values.data() < end && values.data() + values.size() > begin;
    if (!overlaps) {
        store_interval_major(expansion.space, layout_of(expansion), values,
                             expansion.coefficients.data());
        return;
    }
    AlignedDoubles fresh(expansion.space.n_t * expansion.row_width, false);
    store_interval_major(expansion.space, layout_of(expansion), values, fresh.data());
    expansion.coefficients = std::move(fresh);
}

void copy_coefficients(const LegendreExpansion& expansion, std::span<std::byte> to) {
    check_equal(to.size() / sizeof(double), expansion.count,
                "coefficients are copied to storage of their size");
    const std::uint64_t n_t = expansion.space.n_t;
    const std::uint64_t width = expansion.space.degree + 1;
    const std::uint64_t row_width = expansion.row_width;
    const double* from = expansion.coefficients.data();
    reorder_intervals(n_t, row_width, [&](std::uint64_t first, std::uint64_t last) {
        transpose(from + first * row_width, row_width, reinterpret_cast<double*>(to.data()) + first,
                  n_t, width, last - first);
    });
}

} // namespace velk
