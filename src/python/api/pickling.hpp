// Pickling and copying of the two classes. `__reduce__` of an instance returns the module's private
// function _reconstruct and the instance's state: (class name, degree, n_t, T) and, for an
// evaluator, its coefficients in coefficient layout as one bytes object of little-endian 8-byte
// floats. An uneven space gives its n_t + 1 breakpoints in place of T, in bytes alike. _reconstruct
// is callable by anyone: it refuses what no `__reduce__` produces with TypeError or ValueError
// before it builds anything.
#pragma once

#include "python/binding/object_handle.hpp"

#include "core/modal_evaluation/piecewise_legendre.hpp"

#include <cstddef>
#include <span>

namespace velk::python {

inline constexpr const char* reconstructor_name = "_reconstruct";

// The method-table entry of _reconstruct.
PyMethodDef& reconstructor_definition();

// Keeps the module's _reconstruct function for `__reduce__`; called once at module initialisation.
void keep_reconstructor(PyObject* function);

// A bytes object of `count` doubles that `write` fills in the machine's byte order (through the
// byte span it gets), then stored little-endian.
template <class Write>
Object coefficient_bytes(std::size_t count, Write&& write);

// What `__reduce__` returns: (_reconstruct, (class_name, degree, n_t, T[, coefficients])).
Object reduce_value(const char* class_name, const PiecewiseLegendre& space,
                    Object coefficients = {});

// Internal to coefficient_bytes.
Object new_bytes(std::size_t count, std::span<std::byte>& contents);
void machine_to_little_endian(std::span<std::byte> doubles);

template <class Write>
Object coefficient_bytes(std::size_t count, Write&& write) {
    std::span<std::byte> contents;
    Object bytes = new_bytes(count, contents);
    write(contents);
    machine_to_little_endian(contents);
    return bytes;
}

} // namespace velk::python
