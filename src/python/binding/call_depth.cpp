#include "call_depth.hpp"

#include <cstddef>
#include <cstdint>

#include <pthread.h>

namespace velk::python {

namespace {

// Stack kept free below an entry: what one velk call with numpy's conversion needs, many times.
constexpr std::uintptr_t stack_reserve = std::uintptr_t{256} << 10;

// The lowest address of the calling thread's stack (stacks grow down), or 0 if the system does not
// say. Looked up once per thread; a forked child keeps the stack of the thread that forked.
std::uintptr_t stack_floor() {
    thread_local const std::uintptr_t floor = [] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
            return std::uintptr_t{0};
        }
        void* lowest = nullptr;
        std::size_t size = 0;
        const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
        pthread_attr_destroy(&attributes);
        return known ? reinterpret_cast<std::uintptr_t>(lowest) : std::uintptr_t{0};
    }();
    return floor;
}

bool stack_nearly_full() {
    const std::uintptr_t floor = stack_floor();
    // The frame address, not a local's: AddressSanitizer may keep locals on a stack of its own.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return floor != 0 && here > floor && here - floor < stack_reserve;
}

} // namespace

bool enter_call() noexcept {
    if (Py_EnterRecursiveCall(" in a call of velk") != 0) {
        return false;
    }
    if (stack_nearly_full()) {
        Py_LeaveRecursiveCall();
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded in a call of velk: the thread's stack "
                        "is nearly used up (Python code run by an argument's conversion calls "
                        "velk again?)");
        return false;
    }
    return true;
}

} // namespace velk::python
