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

#include <sys/mman.h>

namespace velk {

namespace {

constexpr std::size_t line_bytes = 64;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
// From this size on the storage is mapped on its own, aligned to a huge page.
constexpr std::size_t mapped_from_bytes = 4 * huge_page_bytes;

// Intervals reordered per block, so that the degree+1 columns read and the block written stay in
// the first-level cache.
constexpr std::uint64_t reorder_block = 512;

} // namespace

AlignedDoubles::AlignedDoubles(std::uint64_t count, bool zeroed) {
    // At least one element, so that an empty expansion still has a valid pointer.
    const std::uint64_t n = count > 0 ? count : 1;
    if (n > (SIZE_MAX - huge_page_bytes) / sizeof(double)) {
        throw std::bad_alloc();
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(double);
    if (bytes >= mapped_from_bytes) {
        // Mapped pages read as zero until written.
        const std::size_t length = bytes + huge_page_bytes;
        void* block =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            throw std::bad_alloc();
        }
        const auto start = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t aligned = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
        // Only advice: where the system has no huge pages the storage works the same.
        madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        block_ = block;
        mapped_ = length;
        data_ = reinterpret_cast<double*>(aligned);
        return;
    }
    const std::size_t length = bytes + line_bytes;
    void* block = zeroed ? std::calloc(length, 1) : std::malloc(length);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    block_ = block;
    data_ = reinterpret_cast<double*>((start + line_bytes - 1) & ~(line_bytes - 1));
}

AlignedDoubles::AlignedDoubles(AlignedDoubles&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)), mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

AlignedDoubles& AlignedDoubles::operator=(AlignedDoubles&& other) noexcept {
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

AlignedDoubles::~AlignedDoubles() {
    release();
}

void AlignedDoubles::release() noexcept {
    if (mapped_ != 0) {
        munmap(block_, mapped_);
    } else {
        std::free(block_);
    }
    block_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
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
