// Lets other Python threads run while native work that touches no Python object is done; the
// lock is taken back when the scope ends, also when the work fails (or the thread is parked where
// CPython would end it, finalization_exit.hpp).
#pragma once

#include "finalization_exit.hpp"

#include <Python.h>

namespace velk::python {

class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    ~ReleasedLock() { take_lock_back(state_); }

    // Runs `body` with the lock taken back for a moment, and releases it again after; call on the
    // thread that released it, and only from work that touches nothing the body might change.
    template <class Body>
    decltype(auto) with_lock(Body&& body) {
        take_lock_back(state_);
        const ReleasedAgain again{state_};
        return body();
    }

private:
    struct ReleasedAgain {
        PyThreadState*& state;
        ~ReleasedAgain() { state = PyEval_SaveThread(); }
    };

    PyThreadState* state_;
};

} // namespace velk::python
