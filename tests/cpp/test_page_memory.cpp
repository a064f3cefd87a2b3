// Blocks of page_memory around the size from which they are mapped on their own: every byte
// writable, the start on a cache line (on a huge page when mapped), zeroed blocks all zero, and
// each block given back with the size it was asked for, where a wrong size would leave a mapping
// behind or take away a neighbour's pages.
#include "core/page_memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>

namespace {

using velk::BlockUse;

constexpr std::size_t huge_page = std::size_t{2} << 20;

// The size from which blocks of each use are mapped on their own.
constexpr std::size_t mapped_from(BlockUse use) {
    return (use == BlockUse::kept ? 4 : 16) * huge_page;
}

constexpr BlockUse uses[] = {BlockUse::result, BlockUse::kept};

TEST(PageMemory, BlocksAroundTheMappedSizeAreAlignedWritableAndZeroedWhenAsked) {
    for (const BlockUse use : uses) {
        const std::size_t mapped = mapped_from(use);
        for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{100},
                                        mapped - 1, mapped, mapped + 1, mapped + huge_page + 8}) {
            for (const bool zeroed : {false, true}) {
                velk::PageBlock block(bytes, zeroed, use);
                const auto start = reinterpret_cast<std::uintptr_t>(block.data());
                ASSERT_NE(block.data(), nullptr) << bytes;
                EXPECT_EQ(start % 64, 0u) << bytes;
                if (bytes >= mapped) {
                    EXPECT_EQ(start % huge_page, 0u) << bytes;
                }
                auto* data = static_cast<unsigned char*>(block.data());
                if (zeroed) {
                    std::size_t nonzero = 0;
                    for (std::size_t k = 0; k < bytes; ++k) {
                        nonzero += data[k] != 0;
                    }
                    EXPECT_EQ(nonzero, 0u) << bytes;
                }
                if (bytes > 0) {
                    std::memset(data, 0xab, bytes);
                    EXPECT_EQ(data[bytes - 1], 0xab);
                }
            }
        }
    }
}

// Whether the page at `address` is mapped in this process.
bool is_mapped(const void* address) {
    unsigned char resident = 0;
    return mincore(const_cast<void*>(address), 4096, &resident) == 0;
}

TEST(PageMemory, AMappedBlockGivesBackItsOwnPagesAndNoOthers) {
    for (const BlockUse use : uses) {
        for (const std::size_t bytes :
             {mapped_from(use), mapped_from(use) + 1, mapped_from(use) + huge_page}) {
            auto block = std::make_unique<velk::PageBlock>(bytes, false, use);
            auto* start = static_cast<unsigned char*>(block->data());
            unsigned char* end = start + (bytes + huge_page - 1) / huge_page * huge_page;
            // A page of another owner right behind the block, and one right before it, where free.
            std::vector<unsigned char*> others;
            for (unsigned char* where : {end, start - 4096}) {
                void* page = mmap(where, 4096, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
                if (page == where) {
                    static_cast<unsigned char*>(page)[0] = 7;
                    others.push_back(where);
                } else if (page != MAP_FAILED) {
                    munmap(page, 4096); // an old kernel that took the address as a hint only
                }
            }
            ASSERT_FALSE(others.empty()) << "no free page beside the block to watch";
            std::memset(start, 1, bytes);
            block.reset();
            EXPECT_FALSE(is_mapped(start)) << bytes;
            EXPECT_FALSE(is_mapped(end - 4096)) << bytes;
            for (unsigned char* page : others) {
                ASSERT_TRUE(is_mapped(page)) << bytes << ": a neighbour's page went with the block";
                EXPECT_EQ(page[0], 7);
                munmap(page, 4096);
            }
        }
    }
}

TEST(PageMemory, VectorsOfThePageAllocatorKeepTheirValuesAcrossTheMappedSize) {
    // Grown element by element from the heap to mapped blocks, then shrunk back to the heap.
    const std::size_t mapped_count = mapped_from(BlockUse::result) / sizeof(double);
    std::vector<double, velk::PageAllocator<double>> values;
    for (std::size_t k = 0; k < mapped_count + 1000; ++k) {
        values.push_back(static_cast<double>(k));
    }
    values.resize(2 * mapped_count, 1.5);
    EXPECT_EQ(values[mapped_count + 999], static_cast<double>(mapped_count + 999));
    EXPECT_EQ(values.back(), 1.5);
    values.resize(100);
    values.shrink_to_fit();
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        wrong += values[k] != static_cast<double>(k);
    }
    EXPECT_EQ(wrong, 0u);
}

} // namespace
