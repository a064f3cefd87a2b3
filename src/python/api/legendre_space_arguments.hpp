// The constructor arguments shared by both Legendre classes: (degree, n_t, T).
#pragma once

#include "python/binding/argument_conversion.hpp"
#include "python/binding/call_binding.hpp"

#include "core/modal_evaluation/piecewise_legendre.hpp"

namespace velk::python {

inline constexpr const char* legendre_space_params[] = {"degree", "n_t", "T"};

// Converts `degree`, `n_t` and `T` in that order.
inline PiecewiseLegendre legendre_space_from(const BoundArguments<3>& args) {
    PiecewiseLegendre space;
    space.degree = convert("degree", args[0], to_unsigned);
    space.n_t = convert("n_t", args[1], to_unsigned);
    space.T = convert("T", args[2], to_double);
    return space;
}

} // namespace velk::python
