#include "worker_pool_start.hpp"

#include <atomic>
#include <cstddef>
#include <thread>

#include <sys/mman.h>

namespace velk {

namespace {

std::atomic<bool> room_found{false};

// Whether the system grants `bytes` of address space now (reserved without memory, then given
// back).
bool address_space_available(std::uint64_t bytes) {
    void* const reserved = mmap(nullptr, static_cast<std::size_t>(bytes), PROT_NONE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        return false;
    }
    munmap(reserved, static_cast<std::size_t>(bytes));
    return true;
}

} // namespace

bool worker_pool_has_room() {
    if (room_found.load(std::memory_order_relaxed)) {
        return true;
    }
    // oneTBB starts up to one worker per processor beside the calling thread.
    const std::uint64_t processors = std::thread::hardware_concurrency();
    const std::uint64_t workers = processors > 1 ? processors - 1 : 1;
    if (!address_space_available(workers * (worker_stack_bytes + 64 * 1024) +
                                 worker_pool_start_slack_bytes)) {
        return false;
    }
    room_found.store(true, std::memory_order_relaxed);
    return true;
}

} // namespace velk
