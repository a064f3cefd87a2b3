#include "fork_recovery.hpp"

#include "access_state.hpp"
#include "finalization_exit.hpp"
#include "object_handle.hpp"
#include "python_error.hpp"

namespace velk::python {

namespace {

// The most recently listed batch; the list is changed only with the interpreter lock held.
UnlockedBatch* newest = nullptr;

PyObject* after_fork_in_child(PyObject*, PyObject*) {
    give_back_accesses_of_other_threads();
    UnlockedBatch::abandon_all();
    Py_RETURN_NONE;
}

PyMethodDef after_fork_definition = {"_velk_after_fork_in_child", after_fork_in_child, METH_NOARGS,
                                     nullptr};

} // namespace

UnlockedBatch::UnlockedBatch(std::array<FloatBuffer*, 3> buffers)
    : buffers_(buffers), next_(newest) {
    if (newest != nullptr) {
        newest->previous_ = this;
    }
    newest = this;
}

UnlockedBatch::~UnlockedBatch() {
    // A thread parked at finalization stays listed: its stack is never given back.
    if (!listed_ || !holds_interpreter_lock()) {
        return;
    }
    if (previous_ != nullptr) {
        previous_->next_ = next_;
    } else {
        newest = next_;
    }
    if (next_ != nullptr) {
        next_->previous_ = previous_;
    }
}

void UnlockedBatch::abandon_all() {
    // os.fork() runs Python code, so the forking thread is in no batch: every listed batch belongs
    // to a thread that is gone. Their stacks are still mapped in the child and are never resumed.
    for (UnlockedBatch* batch = newest; batch != nullptr; batch = batch->next_) {
        for (FloatBuffer* buffer : batch->buffers_) {
            if (buffer != nullptr) {
                buffer->abandon();
            }
        }
        batch->listed_ = false;
    }
    newest = nullptr;
}

void register_fork_handler() {
    Object os = Object::steal(checked(PyImport_ImportModule("os")));
    Object register_at_fork =
        Object::steal(checked(PyObject_GetAttrString(os.get(), "register_at_fork")));
    Object handler = Object::steal(checked(PyCFunction_New(&after_fork_definition, nullptr)));
    Object arguments = Object::steal(checked(PyTuple_New(0)));
    Object keywords = Object::steal(checked(PyDict_New()));
    if (PyDict_SetItemString(keywords.get(), "after_in_child", handler.get()) != 0) {
        throw_pending();
    }
    Object result = Object::steal(
        checked(PyObject_Call(register_at_fork.get(), arguments.get(), keywords.get())));
}

} // namespace velk::python
