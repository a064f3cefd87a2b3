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

Object float_result(double value);
Object str_result(std::string_view text);
Object list_of_floats(std::span<const double> values);
Object list_of_ints(std::span<const std::uint64_t> values);
// A tuple that takes over the given objects, in order.
Object tuple_of(std::span<Object> items);

} // namespace velk::python
