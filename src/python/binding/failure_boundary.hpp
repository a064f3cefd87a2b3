// The one failure boundary of every entry routine: CPython calls a noexcept function whose only
// `try` is here, and every C++ exception becomes a Python exception before control returns to
// the interpreter. Nothing C++ ever unwinds through interpreter frames.
#pragma once

#include "call_depth.hpp"
#include "core/failure.hpp"
#include "finalization_exit.hpp"
#include "internal_failure.hpp"
#include "object_handle.hpp"
#include "python_error.hpp"

#include <new>
#include <stdexcept>
#include <utility>

namespace velk::python {

// Rare paths, out of line so that the entry routines stay short.
void report_unexpected_failure(const char* text) noexcept;
void set_memory_error(const char* text) noexcept;

inline constexpr const char* generic_failure_text = "native code failed without a message";

// Runs `body`, which returns the result as an Object, and converts every failure into a pending
// Python exception and a null result.
template <class Body>
PyObject* converted_failures(Body&& body) noexcept {
    try {
        return body().release();
    } catch (PythonError& error) {
        error.restore();
    } catch (const Refusal& refusal) {
        PyErr_SetString(PyExc_ValueError, refusal.what());
    } catch (const CountOverflow& overflow) {
        PyErr_SetString(PyExc_OverflowError, overflow.what());
    } catch (const StorageRefusal& refusal) {
        set_memory_error(refusal.what());
    } catch (const InternalFailure& failure) {
        // Already reported on standard error where it was raised.
        set_internal_failure(failure.what());
    } catch (const BatchStopped&) {
        // Batches stop only for SIGINT under Python's default handler, which would raise this.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::bad_alloc&) {
        set_memory_error("not enough memory for the native result");
    } catch (const std::length_error&) {
        set_memory_error("the native result is larger than any allocation can be");
    } catch (const std::exception& other) {
        report_unexpected_failure(other.what());
        set_internal_failure(other.what());
    } catch (...) {
        if (!holds_interpreter_lock()) {
            // A forced unwind (see take_lock_back): Python code that the call ran asked for the
            // lock back while the interpreter finalizes. No typed handler matches one.
            park_exiting_thread();
        }
        report_unexpected_failure(generic_failure_text);
        set_internal_failure(generic_failure_text);
    }
    return nullptr;
}

// The boundary of every entry routine, within the depth guard (call_depth.hpp).
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    if (!enter_call()) {
        return nullptr;
    }
    PyObject* result = converted_failures(std::forward<Body>(body));
    leave_call();
    return result;
}

} // namespace velk::python
