// Python results built from native values: lists are created at their final length and filled in
// place. If the interpreter cannot create an object, the objects made so far are released and the
// call fails (MemoryError passes through; any other failure is printed and becomes the internal
// failure "Python API call failed").
#pragma once

#include "object_handle.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace velk::python {

// What one element of a result costs in Python objects, in bytes, beside the native storage that
// the core prices, for refusing up front a result that the machine's memory cannot hold
// (core/memory_limit.hpp): a float in a list takes the list slot and the float object; a sparse
// matrix's entry three list slots, two int objects and a float object.
inline constexpr std::uint64_t list_float_bytes = 8 + 24;
inline constexpr std::uint64_t sparse_list_entry_bytes = 3 * 8 + 2 * 32 + 24;

inline constexpr const char* default_result_shortage =
    "not enough memory for the Python objects of the result";

// Ends the call after the interpreter failed to create a result object; a MemoryError gets the text
// `shortage`, which names what did not fit.
[[noreturn]] void result_creation_failed(const char* shortage = default_result_shortage);
// The same, naming `what` and its size: "not enough memory for {what} of {count} items
// ({bytes_each} bytes each)", composed without taking memory.
[[noreturn]] void result_creation_failed(const char* what, std::size_t count,
                                         std::size_t bytes_each);

inline Object float_result(double value) {
    PyObject* result = PyFloat_FromDouble(value);
    if (result == nullptr) {
        result_creation_failed("not enough memory for the float result");
    }
    return Object::steal(result);
}
Object str_result(std::string_view text);
Object list_of_floats(std::span<const double> values);
Object list_of_ints(std::span<const std::uint64_t> values);
// A list of floats made at its final length and filled from the front, run by run, as the values
// come (slots not yet filled are empty, which the list's own code allows).
class FloatListInProgress {
public:
    explicit FloatListInProgress(std::size_t size);
    FloatListInProgress(const FloatListInProgress&) = delete;
    FloatListInProgress& operator=(const FloatListInProgress&) = delete;
    // A list never taken is freed as far as it was filled: the slots after that are left unread
    // (untouched storage of millions of slots costs a page fault per 512 of them to read).
    ~FloatListInProgress();
    // Fills the next values.size() slots.
    void append(std::span<const double> values);
    std::size_t filled() const { return filled_; }
    // The list; call once every slot is filled.
    Object take() {
        PyObject_GC_Track(list_.get());
        return std::move(list_);
    }

private:
    Object list_;
    std::size_t size_ = 0;
    std::size_t filled_ = 0;
};
// The same list, where equal values share one int object (ints are immutable, so nothing can tell
// but `is`): a repeat of the value before reuses its object, and values below `distinct_bound`
// are looked up in a table of the objects made so far. For index lists with many repeats, such as
// the rows and columns of a sparse matrix, this makes far fewer objects.
Object list_of_shared_ints(std::span<const std::uint64_t> values, std::uint64_t distinct_bound);
// A tuple that takes over the given objects, in order.
Object tuple_of(std::span<Object> items);

} // namespace velk::python
