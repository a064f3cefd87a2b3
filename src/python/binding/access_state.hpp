// Per-instance access state: 0 free, n > 0 readers, -1 one writer. Taking access never waits;
// a conflict is a RuntimeError at once.
//
// With the interpreter lock, access is only ever taken and given back by a thread that holds the
// lock (batch evaluations release the lock only in between), so the lock orders all changes and
// plain loads and stores of the atomic word suffice: no locked instruction on every call. Without
// the lock (a free-threaded interpreter) every change is a read-modify-write.
#pragma once

#include "python_error.hpp"

#include <atomic>
#include <cstdint>

namespace velk::python {

using AccessState = std::atomic<std::int64_t>;

class ReadAccess {
public:
    explicit ReadAccess(AccessState& state) : state_(state) {
#ifdef Py_GIL_DISABLED
        std::int64_t current = state_.load(std::memory_order_relaxed);
        do {
            if (current == -1) {
                throw_new(PyExc_RuntimeError, "Already mutably borrowed");
            }
        } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
#else
        const std::int64_t current = state_.load(std::memory_order_relaxed);
        if (current == -1) {
            throw_new(PyExc_RuntimeError, "Already mutably borrowed");
        }
        state_.store(current + 1, std::memory_order_relaxed);
#endif
    }
    ReadAccess(const ReadAccess&) = delete;
    ReadAccess& operator=(const ReadAccess&) = delete;
    ~ReadAccess() {
#ifdef Py_GIL_DISABLED
        state_.fetch_sub(1, std::memory_order_release);
#else
        state_.store(state_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
#endif
    }

private:
    AccessState& state_;
};

class WriteAccess {
public:
    explicit WriteAccess(AccessState& state) : state_(state) {
#ifdef Py_GIL_DISABLED
        std::int64_t expected = 0;
        if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            throw_new(PyExc_RuntimeError, "Already borrowed");
        }
#else
        if (state_.load(std::memory_order_relaxed) != 0) {
            throw_new(PyExc_RuntimeError, "Already borrowed");
        }
        state_.store(-1, std::memory_order_relaxed);
#endif
    }
    WriteAccess(const WriteAccess&) = delete;
    WriteAccess& operator=(const WriteAccess&) = delete;
    ~WriteAccess() {
        state_.store(0, std::memory_order_release);
    }
    // (A release store is a plain store on the machines this runs on.)

private:
    AccessState& state_;
};

} // namespace velk::python
