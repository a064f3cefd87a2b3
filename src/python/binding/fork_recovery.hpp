// What a child made by os.fork() gives back. The child has only the thread that forked: the calls
// that other threads were in do not exist there, and without this their accesses (access_state.hpp,
// held while arguments are converted and while a batch runs) and the buffers of their batches would
// stay taken in the child for good (set_dofs on the evaluator refused with "Already borrowed", the
// exporter unable to resize). This is the Python layer's one place that handles fork; the core's
// is core/worker_pool/worker_pool_after_fork.hpp, which keeps a forked child off the worker
// pool.
#pragma once

#include "float_buffer.hpp"

#include <array>

namespace velk::python {

// Lists one batch while it lasts. Construct it before the lock is released and destroy it after the
// lock is taken back: the list is only touched with the interpreter lock held.
class UnlockedBatch {
public:
    explicit UnlockedBatch(FloatBuffer& times, FloatBuffer* results = nullptr)
        : UnlockedBatch({&times, results, nullptr}) {}
    // Any of up to three buffers (null where there is none), e.g. coefficients, times and results.
    explicit UnlockedBatch(std::array<FloatBuffer*, 3> buffers);
    UnlockedBatch(const UnlockedBatch&) = delete;
    UnlockedBatch& operator=(const UnlockedBatch&) = delete;
    ~UnlockedBatch();

    // In a forked child: gives back the buffers of every listed batch (all of them belong to
    // threads that the child does not have) and empties the list.
    static void abandon_all();

private:
    std::array<FloatBuffer*, 3> buffers_;
    UnlockedBatch* previous_ = nullptr;
    UnlockedBatch* next_ = nullptr;
    bool listed_ = true;
};

// Registers, with os.register_at_fork(after_in_child=...), what gives back the accesses of the
// parent's other threads and the buffers of their batches. Once per process, at module
// initialisation.
void register_fork_handler();

} // namespace velk::python
