#include "finalization_exit.hpp"

#include <unistd.h>

namespace velk::python {

void park_exiting_thread() noexcept {
    for (;;) {
        pause();
    }
}

bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    // Outside finalization every release here happens with the lock held.
    return !finalizing || PyGILState_Check() != 0;
}

} // namespace velk::python
