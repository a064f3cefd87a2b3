// get_lagrange_points(degree, n_t, T, periodic=False): the nodes of a piecewise Lagrange space.
#include "module_functions.hpp"

#include "python/binding/argument_conversion.hpp"
#include "python/binding/call_binding.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/result_objects.hpp"

#include "core/nodal_spaces/lagrange_basis.hpp"

namespace velk::python {

namespace {

constexpr const char* params[] = {"degree", "n_t", "T", "periodic"};
// The 3 counts the required arguments: degree, n_t and T must be given, while periodic may be left
// out, which is why four slots are bound.
constexpr CallDescriptor call{"get_lagrange_points", nullptr, params, 3};

PyObject* get_lagrange_points(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<4>(call, args, nargs, kwnames);
        const std::uint64_t degree = convert("degree", bound[0], to_unsigned);
        const std::uint64_t n_t = convert("n_t", bound[1], to_unsigned);
        const double T = convert("T", bound[2], to_double);
        const bool periodic = optional_bool("periodic", bound[3]);
        // Comes before any point is computed. It is also given the bytes that a float takes in a
        // Python list, because the points exist as a native array and as a list at the same time.
        check_lagrange_points(degree, n_t, periodic, list_float_bytes,
                              "the list of Lagrange points");
        return list_of_floats(make_lagrange_basis(degree, n_t, T, periodic).points);
    });
}

} // namespace

// Python reads the text before the "--" line as the signature, so it has to agree with params and
// its required count.
PyMethodDef get_lagrange_points_function = {
    call.name, as_method(get_lagrange_points), METH_FASTCALL | METH_KEYWORDS,
    "get_lagrange_points(degree, n_t, T, periodic=False)\n--\n\n"};

} // namespace velk::python
