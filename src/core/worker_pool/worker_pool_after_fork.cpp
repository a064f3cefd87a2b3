#include "worker_pool_after_fork.hpp"

#include "worker_pool_start.hpp"

#include <atomic>

#include <pthread.h>

namespace velk {

namespace {

std::atomic<bool> pool_started{false};
std::atomic<bool> pool_inherited{false};

void note_fork_in_child() {
    if (pool_started.load(std::memory_order_relaxed)) {
        pool_inherited.store(true, std::memory_order_relaxed);
    }
}

[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, note_fork_in_child);

} // namespace

bool pool_usable() {
    return !pool_inherited.load(std::memory_order_relaxed) && worker_pool_has_room();
}

void note_pool_used() {
    // The flag before anything of the pool is made (here, or by the batch on first use): a child
    // forked while another thread starts the pool must not enter its half-made state, nor wait for
    // the initialization below, which the child would never see end. The fence keeps every later
    // write of this thread after the flag, as a forked child sees them.
    if (!pool_started.load(std::memory_order_relaxed)) {
        pool_started.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    [[maybe_unused]] static const bool held = (lasting_arena().initialize(), true);
}

tbb::task_arena& lasting_arena() {
    static tbb::task_arena* const arena = new tbb::task_arena();
    return *arena;
}

} // namespace velk
