/*
 * Turns storage requests the machine cannot meet into StorageRefusal, with the sizes spelled out:
 * one check compares a request with total physical memory, the other function reports an
 * allocation that failed.
 */
#include "memory_limit.hpp"

#include "checked_count.hpp"
#include "failure.hpp"

#include <limits>
#include <string>

#include <unistd.h>

namespace velk {

std::uint64_t physical_memory_bytes() {
    // Queried once, on the first call; later calls reuse the result.
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        std::uint64_t product = 0;
        // sysconf gives -1 on failure, so the signs are tested before the casts make it huge.
        if (pages <= 0 || page_size <= 0 ||
            __builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                                   static_cast<std::uint64_t>(page_size), &product)) {
            // Unknown size: only requests beyond 64 bits are then refused.
            return std::numeric_limits<std::uint64_t>::max();
        }
        return product;
    }();
    return bytes;
}

void require_memory(std::uint64_t count, std::uint64_t bytes_each, std::string_view what) {
    // Widened before multiplying: 2^61 items of 8 bytes would wrap to 0 in 64 bits and pass.
    const unsigned __int128 needed = static_cast<unsigned __int128>(count) * bytes_each;
    const std::uint64_t available = physical_memory_bytes();
    if (needed <= available) {
        return;
    }
    throw StorageRefusal(std::string(what) + ": " + std::to_string(count) + " of " +
                         std::to_string(bytes_each) + " bytes each need " + decimal_text(needed) +
                         " bytes, more than the " + std::to_string(available) +
                         " bytes of physical memory");
}

// Throws unconditionally, without consulting physical memory.
void refuse_allocation(std::string_view what, std::uint64_t count, std::uint64_t bytes_each) {
    const unsigned __int128 needed = static_cast<unsigned __int128>(count) * bytes_each;
    throw StorageRefusal("not enough memory for " + std::string(what) + ": " +
                         std::to_string(count) + " of " + std::to_string(bytes_each) +
                         " bytes each (" + decimal_text(needed) + " bytes) could not be allocated");
}

} // namespace velk
