// Storage requests checked against the machine before any of it is taken. A request for more bytes
// than the machine's physical memory is refused at once: otherwise it would end only after a long
// growth, in the allocator's refusal or, where the system overcommits memory, in the process being
// killed.
#pragma once

#include <cstdint>
#include <new>
#include <string_view>

namespace velk {

// The machine's physical memory in bytes (the largest count if the system does not tell).
std::uint64_t physical_memory_bytes();

// Throws StorageRefusal, naming `what` (e.g. "the Lagrange points") and the bytes, when `count`
// items of `bytes_each` bytes need more than the physical memory; the product may exceed 64 bits.
void require_memory(std::uint64_t count, std::uint64_t bytes_each, std::string_view what);

// Throws StorageRefusal for storage that the allocator refused (the address space used up, for
// one): "not enough memory for {what}: {count} of {bytes_each} bytes each ({total} bytes) could
// not be allocated".
[[noreturn]] void refuse_allocation(std::string_view what, std::uint64_t count,
                                    std::uint64_t bytes_each);

// Runs `allocate`, turning std::bad_alloc into refuse_allocation's StorageRefusal.
template <class Allocate>
decltype(auto) allocating(std::string_view what, std::uint64_t count, std::uint64_t bytes_each,
                          Allocate&& allocate) {
    try {
        return allocate();
    } catch (const std::bad_alloc&) {
        refuse_allocation(what, count, bytes_each);
    }
}

} // namespace velk
