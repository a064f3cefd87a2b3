// Lets other Python threads run while native work that touches no Python object is done; the
// lock is taken back when the scope ends, also when the work fails.
#pragma once

#include <Python.h>

namespace velk::python {

class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    ~ReleasedLock() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

} // namespace velk::python
