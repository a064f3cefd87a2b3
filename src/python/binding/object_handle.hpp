// Owning references to Python objects: every reference the Python layer holds goes through
// `Object`, so that ownership is visible at each call site and nothing leaks on an early exit.
#pragma once

#include "finalization_exit.hpp"

#include <Python.h>

#include <utility>

namespace velk::python {

class Object {
public:
    Object() = default;
    Object(const Object& other) : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Object& operator=(Object other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Object() {
        if (ptr_ != nullptr) {
            release_with_lock([this] { Py_DECREF(ptr_); });
        }
    }

    // Takes over a new reference (which may be null).
    static Object steal(PyObject* ptr) { return Object(ptr); }
    // Adds a reference of its own to a borrowed one.
    static Object borrow(PyObject* ptr) {
        Py_XINCREF(ptr);
        return Object(ptr);
    }

    PyObject* get() const { return ptr_; }
    // Hands the reference back to the caller, e.g. as the result of an entry routine.
    PyObject* release() { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    explicit Object(PyObject* ptr) : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

} // namespace velk::python
