// The worker pool and os.fork(): where this process may hand batches to oneTBB's pool. This is the
// core's one place that handles fork; the Python layer's is python/binding/fork_recovery.hpp, which
// gives back what the batches of other threads held in a forked child.
//
// A child forked after the pool ran has none of its worker threads (the calling thread would run
// every piece itself), and its copy of the pool's state may still hold pieces of batches that other
// threads of the parent were running, or locks that they held: a child never enters that state,
// and runs every batch on the calling thread. Results are the same bit for bit.
//
// Nor may a child's exit shut that copy down. oneTBB shuts its pool down when the last reference to
// it goes (at the latest in its static destructor at exit(), which lets go of the exiting thread's
// own), and then detaches the worker threads by their handles: in a child those name threads that
// never existed there, whose stacks glibc has recycled or unmapped once the child started a thread
// of its own (SIGSEGV, or "pthread_detach has failed" and SIGABRT). So the first batch for the pool
// takes a reference that is never given back, an arena that is never terminated: the pool then
// lives as long as the process, in the parent as in every child and grandchild, whose copy is
// simply left behind at exit (the memory goes with the process). Every other part of exit (atexit
// handlers, the flushing of stdio, the exit status) runs as usual.
#pragma once

#include <tbb/task_arena.h>

namespace velk {

// Whether the pool may take batches here: false in a child forked after the pool ran, and before
// the pool's first start where there is no room for it (worker_pool_start.hpp).
bool pool_usable();

// Records that a batch goes to the pool, and holds the pool from the first such batch on (above);
// call before handing it over, on the thread that hands it over. Throws what the pool's start
// throws (std::bad_alloc).
void note_pool_used();

// oneTBB's arena for work that its caller does not join in (the evaluator's list batches, so that
// the calling thread can build the list meanwhile): the same worker threads as every other batch.
// It is the reference that holds the pool: initialized by the first note_pool_used() and never
// terminated (no work of it is left when a caller returns).
tbb::task_arena& lasting_arena();

} // namespace velk
