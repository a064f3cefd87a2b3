// The worker pool's first start, in a process whose address space may be nearly used up (a cap on
// it, RLIMIT_AS, a few MB above what the process maps). oneTBB makes its tables and starts its
// threads (each with a stack of 4 MB) when the first batch is handed to it. An allocation that
// fails in that start is not handled well: oneTBB then spun forever on a lock of its own (about
// 1 MB left), or failed the batch with "pthread_create has failed" (2 to 8 MB left). So before
// the pool is first used, the room its start needs is asked for as address space only, and given
// back at once; where the system refuses it, batches stay on the calling thread (with the same
// results bit for bit), and a later batch asks again.
#pragma once

#include <cstdint>

namespace velk {

// Address space that the pool's start is given room for: a stack and its guard per worker thread
// (oneTBB's default stack on 64-bit systems), and its own tables and the threads' first
// allocations.
inline constexpr std::uint64_t worker_stack_bytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t worker_pool_start_slack_bytes = std::uint64_t{8} << 20;

// Whether the pool has started, or has room to start now. Cheap once the pool has started.
bool worker_pool_has_room();

} // namespace velk
