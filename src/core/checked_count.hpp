// Counts that must fit in 64 bits: a product or sum that would wrap is refused instead (or, for
// bounds, saturates); and their decimal text beyond 64 bits.
#pragma once

#include "failure.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

inline std::uint64_t checked_product(std::uint64_t a, std::uint64_t b, std::string_view what) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        throw CountOverflow(std::string(what) + " does not fit in 64 bits");
    }
    return product;
}

// a*b, or the largest count where the product does not fit: for bounds that only need comparing.
inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// The decimal digits of a count of up to 128 bits (sums and products of 64-bit counts).
inline std::string decimal_text(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

inline std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b, std::string_view what) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        throw CountOverflow(std::string(what) + " does not fit in 64 bits");
    }
    return sum;
}

} // namespace velk
