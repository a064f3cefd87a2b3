// Ctrl-C during a batch that runs without the interpreter lock. Python's C-level SIGINT handler
// only records the signal; the Python-level handler, which raises KeyboardInterrupt, runs when the
// main thread next executes Python code, which a batch would delay until it ends. So the thread
// that runs a batch asks between pieces, at most every poll_interval, and takes the lock back for
// that moment if it had released it (PyOS_InterruptOccurred, which reads and clears the record,
// needs it).
//
// A batch stops only when SIGINT meets Python's default handler, whose whole effect is to raise
// KeyboardInterrupt: the batch then ends with BatchStopped and the failure boundary raises
// KeyboardInterrupt, after the batch has let go of everything. No Python code runs in the middle of
// a batch (a handler of the user's could fork, or change the evaluator whose batch is half done);
// such a handler runs when the batch ends, as after any native call. Python runs signal handlers
// only on the main thread, so a batch on another thread never asks.
#pragma once

#include "released_lock.hpp"

#include <chrono>
#include <cstddef>

namespace velk::python {

class InterruptCheck {
public:
    // A batch stops within this, one piece and the pieces that workers have begun after SIGINT.
    // Taking the lock back costs about a microsecond, or up to the interpreter's switch interval
    // (5 ms) while another thread runs Python code.
    static constexpr std::chrono::milliseconds poll_interval{20};

    // With the lock held, for a batch of `count` times, or of `count` evaluations of a field's
    // components (one that fits in a piece never asks), before the batch starts: it may run Python
    // code (and raise what a signal handler raises).
    explicit InterruptCheck(std::size_t count);

    // Whether Ctrl-C arrived for Python's default handler; takes the signal, so the caller must
    // raise KeyboardInterrupt (throw BatchStopped). With the lock held, by a batch that keeps it
    // between pieces: it also lets the lock go for a moment every poll_interval, so that threads
    // waiting for it take their turn as they would from Python code (a waiting thread asks for the
    // lock after the switch interval of 5 ms, and gets it when it is next let go).
    bool interrupted();
    // The same while `unlocked` holds the lock released, on the thread that released it.
    bool interrupted(ReleasedLock& unlocked);

private:
    bool due();

    bool asks_;
    std::chrono::steady_clock::time_point next_;
};

} // namespace velk::python
