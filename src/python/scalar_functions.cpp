// sum_as_string and get_lagrange_points.
#include "argument_conversion.hpp"
#include "call_binding.hpp"
#include "failure_boundary.hpp"
#include "module_functions.hpp"
#include "result_objects.hpp"

#include "core/checked_count.hpp"
#include "core/memory_limit.hpp"
#include "core/piecewise_polynomials/lagrange_basis.hpp"

#include <string>

namespace velk::python {

namespace {

constexpr const char* sum_params[] = {"a", "b"};
constexpr CallDescriptor sum_call{"sum_as_string", nullptr, sum_params, 2};

constexpr const char* points_params[] = {"degree", "n_t", "T", "periodic"};
// Three of the four parameters are required; if `periodic` is left out, bound[3] is null.
constexpr CallDescriptor points_call{"get_lagrange_points", nullptr, points_params, 3};

} // namespace

// Only `a` is cast, which widens the whole addition: with both arguments 18446744073709551615 the
// text is "36893488147419103230" instead of a wrapped 64-bit sum.
PyObject* sum_as_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(sum_call, args, nargs, kwnames);
        const std::uint64_t a = convert("a", bound[0], to_unsigned);
        const std::uint64_t b = convert("b", bound[1], to_unsigned);
        // The sum of two 64-bit values needs 65 bits, so it is formed in 128 bits.
        return str_result(decimal_text(static_cast<unsigned __int128>(a) + b));
    });
}

PyObject* get_lagrange_points(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<4>(points_call, args, nargs, kwnames);
        const std::uint64_t degree = convert("degree", bound[0], to_unsigned);
        const std::uint64_t n_t = convert("n_t", bound[1], to_unsigned);
        const double T = convert("T", bound[2], to_double);
        // The null test has to come first, so that convert is not handed a missing argument;
        // leaving it out means false.
        const bool periodic = bound[3] != nullptr && convert("periodic", bound[3], to_bool);
        // Runs before anything is allocated and counts list_float_bytes, 8 + 24 = 32, for each
        // point on top of the native storage.
        check_lagrange_points(degree, n_t, periodic, list_float_bytes,
                              "the list of Lagrange points");
        // The basis is a temporary, but it lives until the end of this full expression, so the
        // span over its points stays valid while the list is filled.
        return list_of_floats(make_lagrange_basis(degree, n_t, T, periodic).points);
    });
}

} // namespace velk::python
