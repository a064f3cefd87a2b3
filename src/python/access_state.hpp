// Per-instance access state: 0 free, n > 0 readers, -1 one writer. Taking access never waits;
// a conflict is a RuntimeError at once.
#pragma once

#include "python_error.hpp"

#include <atomic>
#include <cstdint>

namespace velk::python {

using AccessState = std::atomic<std::int64_t>;

// Holds one reader's share of the state for the guard's lifetime, so several readers can overlap.
// It keeps a reference only, so the state must outlive it.
class ReadAccess {
public:
    explicit ReadAccess(AccessState& state) : state_(state) {
        std::int64_t current = state_.load(std::memory_order_relaxed);
        // A failed exchange reloads current, so the test for a writer runs again on the fresh
        // value. With two readers, 2 becomes 3. A throw leaves the count untouched, and the
        // destructor does not run.
        do {
            if (current == -1) {
                throw_new(PyExc_RuntimeError, "Already mutably borrowed");
            }
        } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
    }
    ReadAccess(const ReadAccess&) = delete;
    ReadAccess& operator=(const ReadAccess&) = delete;
    ~ReadAccess() { state_.fetch_sub(1, std::memory_order_release); }

private:
    AccessState& state_;
};

class WriteAccess {
public:
    explicit WriteAccess(AccessState& state) : state_(state) {
        std::int64_t expected = 0;
        // Only 0 turns into -1. The strong form matters without a loop, as a spurious failure
        // would be reported as a conflict.
        if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            throw_new(PyExc_RuntimeError, "Already borrowed");
        }
    }
    WriteAccess(const WriteAccess&) = delete;
    WriteAccess& operator=(const WriteAccess&) = delete;
    ~WriteAccess() { state_.store(0, std::memory_order_release); }

private:
    AccessState& state_;
};

} // namespace velk::python
