// Threads that CPython ends during finalization. From 3.11 to 3.13 a thread other than the
// finalizing one that asks for the interpreter lock back then (after native work without it, or
// when Python code it runs lets the lock go) is ended with pthread_exit: on glibc a forced unwind,
// which runs the C++ cleanups on its way and calls std::terminate where it meets a noexcept frame
// (every destructor is one). velk parks such a thread for good instead, as CPython itself does from
// 3.14 on: where the lock is taken back, at once; from Python code, at the failure boundary, after
// cleanups that leave everything Python owns alone, since the thread does not hold the lock.
#pragma once

#include <Python.h>

namespace velk::python {

// Blocks the calling thread until the process ends.
[[noreturn]] void park_exiting_thread() noexcept;

// Whether the calling thread holds the interpreter lock; false only on a thread on its way out of
// finalization (no other thread holds the lock while the interpreter finalizes).
bool holds_interpreter_lock() noexcept;

// Takes the lock back after PyEval_SaveThread, or parks the thread if CPython would end it.
// PyEval_RestoreThread is C: the one unwind that can leave it is that forced unwind. It is caught
// with `...`, since a forced unwind carries no C++ object for a typed handler's reference to bind
// to (the undefined-behaviour sanitizer reports that binding).
inline void take_lock_back(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        park_exiting_thread();
    }
}

// Runs `release` (a release of a reference or a buffer, which may run Python code) where the
// calling thread holds the lock; elsewhere leaves what it holds to the end of the process.
template <class Release>
void release_with_lock(Release&& release) noexcept {
    if (!holds_interpreter_lock()) {
        return;
    }
    try {
        release();
    } catch (...) {
        // Python code run by the release met finalization (see take_lock_back).
        park_exiting_thread();
    }
}

} // namespace velk::python
