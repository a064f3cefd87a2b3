// The depth guard of every entry routine. Python code that a conversion runs (an __index__,
// __float__, __iter__ or __array__ of the caller's) may call velk again, and so on without end;
// such a cycle must end in RecursionError, never in an overflow of the C stack.
#pragma once

#include <Python.h>

namespace velk::python {

// Counts the call towards the interpreter's recursion limit, and refuses it where the thread's C
// stack is nearly used up: on 3.12 and newer that limit counts C calls against a budget sized for
// small frames, and a cycle through numpy's conversion takes about 10 KiB a turn, so the stack
// overflows before the count is reached. False with RecursionError set when refused; otherwise
// leave_call must follow.
bool enter_call() noexcept;
inline void leave_call() noexcept {
    Py_LeaveRecursiveCall();
}

} // namespace velk::python
