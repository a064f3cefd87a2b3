// Failures of the numerical core. The core never talks to Python; the Python layer maps each of
// these to one Python exception type at its single failure boundary.
#pragma once

#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velk {

// User input that the numerical code refuses; reaches Python as ValueError with exactly this text.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A violated invariant or failed internal check; reaches Python as velk_runtime.InternalFailure
// with exactly this text. Raise it through `fail`, which writes the report first.
class InternalFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A count that cannot be stored in 64 bits; reaches Python as OverflowError.
class CountOverflow : public std::overflow_error {
public:
    using std::overflow_error::overflow_error;
};

// Storage that the machine cannot provide; reaches Python as MemoryError with this text.
class StorageRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Not a failure: a batch that its caller asked to stop (see StopCheck in batch_evaluation.hpp)
// before it finished. The Python layer raises what made it ask (KeyboardInterrupt).
class BatchStopped : public std::exception {
public:
    const char* what() const noexcept override {
        return "the batch was stopped before it finished";
    }
};

// Writes the failure report (thread name, source location, text) to standard error and throws
// InternalFailure carrying `text`.
[[noreturn]] void fail(const std::string& text,
                       std::source_location where = std::source_location::current());

// Fails unless left == right, with the three-line text
// "assertion `left == right` failed: {message}\n  left: {left}\n right: {right}".
void check_equal(std::uint64_t left, std::uint64_t right, std::string_view message,
                 std::source_location where = std::source_location::current());

} // namespace velk
