// lagrange_prolongation_matrix and lagrange_to_legendre_basis_transformation.
#include "argument_conversion.hpp"
#include "call_binding.hpp"
#include "failure_boundary.hpp"
#include "module_functions.hpp"

namespace velk::python {

namespace {

constexpr const char* prolongation_params[] = {"nt_coarse", "nt_fine", "degree", "periodic"};
// Three of the four parameters are required; a call without `periodic` leaves bound[3] null.
constexpr CallDescriptor prolongation_call{"lagrange_prolongation_matrix", nullptr,
                                           prolongation_params, 3};

constexpr const char* transformation_params[] = {"degree", "n_t", "periodic"};
// Two of the three parameters are required, so a call with (2, 5) binds degree and n_t and leaves
// bound[2] null.
constexpr CallDescriptor transformation_call{"lagrange_to_legendre_basis_transformation", nullptr,
                                             transformation_params, 2};

} // namespace

PyObject* lagrange_prolongation_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    // The return type is spelled out because the body has no return statement: it would otherwise
    // be deduced as void, while the other routines give guarded an Object.
    return guarded([&]() -> Object {
        const auto bound = bind<4>(prolongation_call, args, nargs, kwnames);
        // The converted values are dropped; the conversions run for their failures, so a wrong
        // argument raises its own error, in parameter order, ahead of the NotImplementedError.
        convert("nt_coarse", bound[0], to_unsigned);
        convert("nt_fine", bound[1], to_unsigned);
        convert("degree", bound[2], to_unsigned);
        if (bound[3] != nullptr) {
            convert("periodic", bound[3], to_switch);
        }
        throw_new(PyExc_NotImplementedError, "lagrange_prolongation_matrix is not available yet");
    });
}

PyObject* lagrange_to_legendre_basis_transformation(PyObject*, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Object {
        const auto bound = bind<3>(transformation_call, args, nargs, kwnames);
        convert("degree", bound[0], to_unsigned);
        convert("n_t", bound[1], to_unsigned);
        // A missing `periodic` is skipped, not converted from null.
        if (bound[2] != nullptr) {
            convert("periodic", bound[2], to_switch);
        }
        // Leaves the lambda as a PythonError, so no Object is ever returned from here.
        throw_new(PyExc_NotImplementedError,
                  "lagrange_to_legendre_basis_transformation is not available yet");
    });
}

} // namespace velk::python
