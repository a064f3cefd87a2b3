/*
 * Keeps the held accesses in a doubly linked list, newest first, whose nodes belong to the
 * callers, so nothing is allocated.
 */
#include "access_state.hpp"

namespace velk::python {

namespace {

// The most recently listed access.
HeldAccess* newest = nullptr;

// Leaves the node's own links as they were; relisting it would need previous reset to null.
void unlink(HeldAccess& held) {
    if (held.previous != nullptr) {
        held.previous->next = held.next;
    } else {
        newest = held.next;
    }
    if (held.next != nullptr) {
        held.next->previous = held.previous;
    }
}

} // namespace

// Expects a fresh node: previous is not written here and must already be null.
void list_held_access(HeldAccess& held, AccessState& state, bool writing) {
    held.state = &state;
    held.writing = writing;
    held.owner = PyThread_get_thread_ident();
    held.next = newest;
    if (newest != nullptr) {
        newest->previous = &held;
    }
    newest = &held;
}

void unlist_held_access(HeldAccess& held) {
    unlink(held);
}

void give_back_accesses_of_other_threads() {
    const unsigned long forking_thread = PyThread_get_thread_ident();
    HeldAccess* held = newest;
    while (held != nullptr) {
        // The other threads' stacks are still mapped in the child and are never resumed.
        HeldAccess* next = held->next;
        if (held->owner != forking_thread) {
            AccessState& state = *held->state;
            // A writer resets the state to 0, while a reader subtracts one: three readers, two on
            // other threads, leave 1.
            state.store(held->writing ? 0 : state.load(std::memory_order_relaxed) - 1,
                        std::memory_order_relaxed);
            unlink(*held);
        }
        held = next;
    }
}

} // namespace velk::python
