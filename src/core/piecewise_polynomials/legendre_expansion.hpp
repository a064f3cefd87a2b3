// One piecewise Legendre expansion kept in native storage: its space and its n_t*(degree+1)
// coefficients in coefficient layout.
#pragma once

#include "legendre_kernel.hpp"
#include "legendre_kernel_steps.hpp"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>

namespace velk {

struct FreeDeleter {
    void operator()(double* p) const { std::free(p); }
};

struct LegendreExpansion {
    PiecewiseLegendre space;
    kernel::Prepared prepared; // of `space`, for single-time evaluation
    std::uint64_t count = 0;   // n_t*(degree+1)
    std::unique_ptr<double[], FreeDeleter> coefficients;
};

// All coefficients 0.0. The storage comes zeroed from the allocator, so a large expansion costs no
// memory until it is used. Throws CountOverflow, StorageRefusal (more than the machine's memory)
// or std::bad_alloc when it cannot be stored.
LegendreExpansion make_zero_expansion(const PiecewiseLegendre& space);

// Replaces the coefficients by `values`, which must hold exactly n_t*(degree+1) of them (an
// internal failure otherwise, leaving the expansion as it was).
void set_coefficients(LegendreExpansion& expansion, std::span<const double> values);

// Writes the n_t*(degree+1) coefficients to `to` (8 bytes each, any alignment, the machine's byte
// order) in coefficient layout.
void copy_coefficients(const LegendreExpansion& expansion, std::span<std::byte> to);

inline CoefficientMatrix coefficient_matrix(const LegendreExpansion& expansion) {
    return {expansion.coefficients.get(), expansion.space.n_t, expansion.space.degree + 1};
}

} // namespace velk
