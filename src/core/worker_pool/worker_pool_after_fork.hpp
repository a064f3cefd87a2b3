// The worker pool and os.fork(): where this process may hand batches to oneTBB's pool. This is the
// core's one place that handles fork; the Python layer's is python/binding/fork_recovery.hpp, which
// gives back what the batches of other threads held in a forked child.
//
// A child forked after the pool ran has none of its worker threads (the calling thread would run
// every piece itself), and its copy of the pool's state may still hold pieces of batches that other
// threads of the parent were running, or locks that they held: a child never enters that state,
// and runs every batch on the calling thread. Results are the same bit for bit.
#pragma once

namespace velk {

// Whether the pool may take batches here: false in a child forked after the pool ran, and before
// the pool's first start where there is no room for it (worker_pool_start.hpp).
bool pool_usable();

// Records that a batch goes to the pool; call before handing it over.
void note_pool_used();

} // namespace velk
