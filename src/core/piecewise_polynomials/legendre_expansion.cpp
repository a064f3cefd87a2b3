/*
 * Takes the coefficient block of a Legendre expansion from the C allocator, with its size fixed
 * once from the space, and replaces or copies out the whole block after comparing the caller's
 * size with that count.
 */
#include "legendre_expansion.hpp"

#include "../failure.hpp"
#include "../memory_limit.hpp"

#include <cstdint>
#include <cstring>
#include <new>

namespace velk {

namespace {

std::unique_ptr<double[], FreeDeleter> allocate_doubles(std::uint64_t count, bool zeroed) {
    // Tested before the byte size is multiplied out, since a wrapped product would ask malloc for
    // too small a block.
    if (count > SIZE_MAX / sizeof(double)) {
        throw std::bad_alloc();
    }
    // At least one element, so that an empty expansion still has a valid pointer.
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
    void* p = zeroed ? std::calloc(n, sizeof(double)) : std::malloc(n * sizeof(double));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return std::unique_ptr<double[], FreeDeleter>(static_cast<double*>(p));
}

} // namespace

LegendreExpansion make_zero_expansion(const PiecewiseLegendre& space) {
    const std::uint64_t count = coefficient_count(space);
    require_memory(count, sizeof(double), "the coefficients of the Legendre expansion");
    return {space, kernel::prepare(space), count, allocate_doubles(count, true)};
}

void set_coefficients(LegendreExpansion& expansion, std::span<const double> values) {
    check_equal(values.size(), expansion.count,
                "LegendreBasisEvaluator: set_dofs: input vector has wrong length");
    // The new block is filled before the old one is let go, so a failed allocation leaves the
    // coefficients as they were, and `values` may even view the old block.
    auto fresh = allocate_doubles(expansion.count, false);
    if (!values.empty()) {
        std::memcpy(fresh.get(), values.data(), values.size() * sizeof(double));
    }
    expansion.coefficients = std::move(fresh);
}

void copy_coefficients(const LegendreExpansion& expansion, std::span<std::byte> to) {
    check_equal(to.size() / sizeof(double), expansion.count,
                "coefficients are copied to storage of their size");
    if (!to.empty()) {
        std::memcpy(to.data(), expansion.coefficients.get(), expansion.count * sizeof(double));
    }
}

} // namespace velk
