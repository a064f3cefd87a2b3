// Per-instance access state: 0 free, n > 0 readers, -1 one writer. Taking access never waits;
// a conflict is a RuntimeError at once.
//
// With the interpreter lock, access is only ever taken and given back by a thread that holds the
// lock (batch evaluations release the lock only in between), so the lock orders all changes and
// plain loads and stores of the atomic word suffice: no locked instruction on every call. Without
// the lock (a free-threaded interpreter) every change is a read-modify-write.
#pragma once

#include "finalization_exit.hpp"
#include "python_error.hpp"

#include <atomic>
#include <cstdint>

namespace velk::python {

using AccessState = std::atomic<std::int64_t>;

// Every access taken and not yet given back is listed with the thread that took it, so that a
// child made by os.fork() can give back what the parent's other threads held: they do not exist in
// the child, and any of them may have been converting an argument (Python code, during which
// another thread can fork) or evaluating a batch without the lock. The list is changed only with
// the interpreter lock held (the module runs with it, also on a free-threaded interpreter).
struct HeldAccess {
    AccessState* state = nullptr;
    bool writing = false;
    unsigned long owner = 0; // PyThread_get_thread_ident(), which a forked child keeps
    HeldAccess* previous = nullptr;
    HeldAccess* next = nullptr;
};

void list_held_access(HeldAccess& held, AccessState& state, bool writing);
void unlist_held_access(HeldAccess& held);

// In a forked child, from the thread that forked: gives back every listed access that another
// thread of the parent held, and unlists it. The forking thread's own accesses stay: its calls go
// on in the child and give them back themselves.
void give_back_accesses_of_other_threads();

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
        list_held_access(held_, state_, false);
    }
    ReadAccess(const ReadAccess&) = delete;
    ReadAccess& operator=(const ReadAccess&) = delete;
    ~ReadAccess() {
        // A thread parked at finalization keeps its access (the list changes with the lock held).
        if (!holds_interpreter_lock()) {
            return;
        }
        unlist_held_access(held_);
#ifdef Py_GIL_DISABLED
        state_.fetch_sub(1, std::memory_order_release);
#else
        state_.store(state_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
#endif
    }

private:
    AccessState& state_;
    HeldAccess held_;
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
        list_held_access(held_, state_, true);
    }
    WriteAccess(const WriteAccess&) = delete;
    WriteAccess& operator=(const WriteAccess&) = delete;
    ~WriteAccess() {
        if (!holds_interpreter_lock()) {
            return;
        }
        unlist_held_access(held_);
        state_.store(0, std::memory_order_release);
    }
    // (A release store is a plain store on the machines this runs on.)

private:
    AccessState& state_;
    HeldAccess held_;
};

} // namespace velk::python
