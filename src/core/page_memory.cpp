#include "page_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace velk {

namespace {

constexpr std::size_t line_bytes = 64;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t unit) {
    return (bytes + unit - 1) & ~(unit - 1);
}

// From this size on a block is mapped on its own.
bool is_mapped(std::size_t bytes, BlockUse use) {
    return bytes >= (use == BlockUse::kept ? 4 : 16) * huge_page_bytes;
}

} // namespace

void* allocate_pages(std::size_t bytes, bool zeroed, BlockUse use) {
    if (bytes > SIZE_MAX - 2 * huge_page_bytes) {
        throw std::bad_alloc();
    }
    if (is_mapped(bytes, use)) {
        // Mapped with a huge page to spare, then trimmed to the aligned part: munmap gives back
        // exactly that part later, knowing only its start and size. Mapped pages read as zero.
        const std::size_t length = round_up(bytes, huge_page_bytes);
        void* mapped = mmap(nullptr, length + huge_page_bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = round_up(start, huge_page_bytes);
        if (aligned > start) {
            munmap(mapped, aligned - start);
        }
        const std::size_t tail = huge_page_bytes - (aligned - start);
        if (tail > 0) {
            munmap(reinterpret_cast<void*>(aligned + length), tail);
        }
        // Only advice: where the system has no huge pages the storage works the same.
        madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }
    const std::size_t length = round_up(bytes > 0 ? bytes : 1, line_bytes);
    void* block = std::aligned_alloc(line_bytes, length);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    if (zeroed) {
        std::memset(block, 0, length);
    }
    return block;
}

void release_pages(void* data, std::size_t bytes, BlockUse use) noexcept {
    if (is_mapped(bytes, use)) {
        munmap(data, round_up(bytes, huge_page_bytes));
    } else {
        std::free(data);
    }
}

} // namespace velk
