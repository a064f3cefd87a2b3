// Counts that must fit in 64 bits: a product or sum that would wrap is refused instead.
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

inline std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b, std::string_view what) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        throw CountOverflow(std::string(what) + " does not fit in 64 bits");
    }
    return sum;
}

} // namespace velk
