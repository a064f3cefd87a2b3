#include "interrupt_check.hpp"

#include "object_handle.hpp"
#include "python_error.hpp"

#include "core/modal_evaluation/batch_evaluation.hpp"

#include <csignal>

namespace velk::python {

namespace {

// The module if it has been imported; never imports it.
Object imported_module(const char* name) {
    const Object key = Object::steal(PyUnicode_FromString(name));
    return key ? Object::steal(PyImport_GetModule(key.get())) : Object();
}

// Whether this is the thread that runs Python's signal handlers; if threading has not been
// imported, yes (asking on another thread is harmless: PyOS_InterruptOccurred answers no there).
// main_thread() is Python code, in which a pending signal's handler may run and raise: that
// exception is raised, as from any Python code before the batch.
bool on_main_thread() {
    const Object threading = imported_module("threading");
    if (!threading) {
        if (PyErr_Occurred() != nullptr) {
            throw_pending();
        }
        return true;
    }
    const Object main_thread =
        Object::steal(checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
    const Object ident = Object::steal(checked(PyObject_GetAttrString(main_thread.get(), "ident")));
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred() != nullptr) {
        throw_pending();
    }
    return main_ident == PyThread_get_thread_ident();
}

// Whether SIGINT arrived and meets Python's default handler; takes the signal only then. Runs no
// Python code. A failed look-up is dropped (it is asked again later): the signal then stays for
// Python to handle after the batch.
bool take_keyboard_interrupt() {
    const Object signal_module = imported_module("_signal");
    const Object handler =
        signal_module
            ? Object::steal(PyObject_CallMethod(signal_module.get(), "getsignal", "i", SIGINT))
            : Object();
    const Object default_handler =
        handler ? Object::steal(PyObject_GetAttrString(signal_module.get(), "default_int_handler"))
                : Object();
    if (!default_handler) {
        PyErr_Clear();
        return false;
    }
    return handler.get() == default_handler.get() && PyOS_InterruptOccurred() != 0;
}

} // namespace

InterruptCheck::InterruptCheck(std::size_t count)
    : asks_(count > pool_piece_size && on_main_thread()),
      next_(std::chrono::steady_clock::now() + poll_interval) {}

bool InterruptCheck::due() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
        return false;
    }
    next_ = now + poll_interval;
    return true;
}

bool InterruptCheck::interrupted() {
    if (!due()) {
        return false;
    }
    { const ReleasedLock others_turn; }
    return asks_ && take_keyboard_interrupt();
}

bool InterruptCheck::interrupted(ReleasedLock& unlocked) {
    return asks_ && due() && unlocked.with_lock(take_keyboard_interrupt);
}

} // namespace velk::python
