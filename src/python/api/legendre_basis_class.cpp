// LegendreBasis: evaluates piecewise Legendre expansions whose coefficients come with every call.
#include "classes.hpp"
#include "legendre_space_arguments.hpp"
#include "pickling.hpp"
#include "space_description.hpp"

#include "python/binding/class_creation.hpp"
#include "python/binding/class_instance.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/result_objects.hpp"

#include "core/failure.hpp"
#include "core/memory_limit.hpp"

#include <iterator>
#include <vector>

namespace velk::python {

namespace {

using BasisInstance = Instance<PiecewiseLegendre>;

// These names are what callers write as keywords, so changing one changes the Python interface.
constexpr const char* t_params[] = {"t"};
constexpr const char* t_and_coefficient_params[] = {"t", "legendre_vals"};

constexpr CallDescriptor new_call{"__new__", "LegendreBasis", legendre_space_params, 3};
constexpr CallDescriptor from_breakpoints_call{"from_breakpoints", "LegendreBasis",
                                               from_breakpoints_params, 2};
constexpr CallDescriptor evaluate_at_call{"evaluate_at", "LegendreBasis", t_and_coefficient_params,
                                          2};
constexpr CallDescriptor basis_functions_call{"evaluate_all_basis_functions", "LegendreBasis",
                                              t_params, 1};
constexpr CallDescriptor basis_derivatives_call{"evaluate_all_basis_function_derivatives",
                                                "LegendreBasis", t_params, 1};

// Receives a tuple and a dict, as CPython calls a type's constructor, unlike the other methods,
// which get their arguments as an array with keyword names.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const PiecewiseLegendre space = legendre_space_from(bind<3>(new_call, args, kwargs));
        // Checked before the instance is created, so no Python object exists for a space that is
        // refused.
        check_legendre_space(space);
        return Object::steal(new_instance(type, PiecewiseLegendre(space)));
    });
}

// A class method: its first argument is the class it was called on, not an instance, which is why
// it is cast to a type and used for the new object.
PyObject* from_breakpoints(PyObject* type, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(from_breakpoints_call, args, nargs, kwnames);
        PiecewiseLegendre space = space_from_breakpoints(bound[0], bound[1]);
        return Object::steal(new_instance(reinterpret_cast<PyTypeObject*>(type), std::move(space)));
    });
}

// Gives space_properties and repr one common way to reach the record. The reference points into
// the instance and is valid only while that lives.
const PiecewiseLegendre& space_of(PyObject* self) {
    return instance_of<PiecewiseLegendre>(self).record;
}

PyObject* repr(PyObject* self) {
    return guarded([&] { return space_repr("LegendreBasis", space_of(self)); });
}

PyObject* evaluate_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(evaluate_at_call, args, nargs, kwnames);
        BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
        // Stays in scope until the result is built, because space below refers to the record
        // itself and is not a copy.
        ReadAccess access(basis.access);
        const double t = convert("t", bound[0], to_double);
        // values must outlive the span taken from it on the next line, so it is a named local.
        const DoubleValues values = convert("legendre_vals", bound[1],
                                            [](PyObject* object) { return DoubleValues(object); });
        const std::span<const double> coefficients = values.values();
        const PiecewiseLegendre& space = basis.record;
        // Surplus values are ignored; the first n_t*(degree+1) are the coefficients.
        if (coefficients.size() < coefficient_count(space)) {
            fail("Matrix view: input data buffer too small.");
        }
        return float_result(value_at(
            space, t, in_coefficient_layout(coefficients.data(), space.n_t, space.degree + 1)));
    });
}

// The function to evaluate is a template argument, so values and derivatives share one body; the
// descriptor is passed along to match, since it names the method for argument binding.
template <std::vector<double> (*BasisAt)(const PiecewiseLegendre&, double)>
PyObject* evaluate_all(const CallDescriptor& call, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(call, args, nargs, kwnames);
        BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
        ReadAccess access(basis.access);
        const double t = convert("t", bound[0], to_double);
        // Comes before the evaluation, so that a list too large for memory is refused before the
        // vector of values or the list is allocated.
        check_basis_values(basis.record, list_float_bytes, "the list of basis function values");
        return list_of_floats(BasisAt(basis.record, t));
    });
}

PyObject* evaluate_all_basis_functions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    return evaluate_all<basis_values_at>(basis_functions_call, self, args, nargs, kwnames);
}

PyObject* evaluate_all_basis_function_derivatives(PyObject* self, PyObject* const* args,
                                                  Py_ssize_t nargs, PyObject* kwnames) {
    return evaluate_all<basis_derivatives_at>(basis_derivatives_call, self, args, nargs, kwnames);
}

// The second parameter is there because METH_NOARGS functions are called with one; it is always
// null.
PyObject* reduce(PyObject* self, PyObject*) {
    return guarded([&] {
        BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
        ReadAccess access(basis.access);
        return reduce_value("LegendreBasis", basis.record);
    });
}

// The null entry at the end is left out when the tables are joined, so methods may be added
// anywhere before it.
PyMethodDef methods[] = {
    {"evaluate_at", as_method(evaluate_at), METH_FASTCALL | METH_KEYWORDS,
     "evaluate_at($self, t, legendre_vals)\n--\n\n"},
    {"evaluate_all_basis_functions", as_method(evaluate_all_basis_functions),
     METH_FASTCALL | METH_KEYWORDS, "evaluate_all_basis_functions($self, t)\n--\n\n"},
    {"evaluate_all_basis_function_derivatives", as_method(evaluate_all_basis_function_derivatives),
     METH_FASTCALL | METH_KEYWORDS, "evaluate_all_basis_function_derivatives($self, t)\n--\n\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nState for pickle and copy."},
    {"from_breakpoints", as_method(from_breakpoints), METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "from_breakpoints($type, degree, breakpoints)\n--\n\n"
     "The space of `degree` on the intervals between consecutive breakpoints (n_t + 1 finite, "
     "strictly increasing floats): on [breakpoints[0], breakpoints[-1]]."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// Builds the Python object for a space made in C++, such as the raised one of antiderivative. It
// does not pass through construct, so the space is checked here as well. The class used is
// LegendreBasis itself, whatever object the calling method belongs to.
Object restore_legendre_basis(const PiecewiseLegendre& space) {
    check_legendre_space(space);
    return Object::steal(new_instance(legendre_basis_class_object(), PiecewiseLegendre(space)));
}

// Static, because CPython keeps pointers to the method entries for as long as the class lives. The
// vector is filled once and must not grow afterwards, since that could move the entries.
PyTypeObject* create_legendre_basis_class() {
    // This file's methods, then those of other files, then the table's end.
    static std::vector<PyMethodDef> table = [] {
        // The - 1 drops this table's null entry. If it stayed in the middle, CPython would stop
        // reading there and the methods appended after it would be missing from the class.
        std::vector<PyMethodDef> all(std::begin(methods), std::end(methods) - 1);
        const std::span<const PyMethodDef> fields = legendre_basis_field_methods();
        all.insert(all.end(), fields.begin(), fields.end());
        const std::span<const PyMethodDef> time_operators = legendre_basis_time_operator_methods();
        all.insert(all.end(), time_operators.begin(), time_operators.end());
        const std::span<const PyMethodDef> partitions = legendre_basis_partition_methods();
        all.insert(all.end(), partitions.begin(), partitions.end());
        const std::span<const PyMethodDef> after_solve = legendre_basis_after_solve_methods();
        all.insert(all.end(), after_solve.begin(), after_solve.end());
        const std::span<const PyMethodDef> solvers = legendre_basis_solver_methods();
        all.insert(all.end(), solvers.begin(), solvers.end());
        // Marks the end for CPython, so it has to stay the last entry: new tables are appended
        // above this line, without null entries of their own.
        all.push_back({nullptr, nullptr, 0, nullptr});
        return all;
    }();
    // The size and the destroy function must both belong to the same instance type, the one that
    // construct creates and instance_of reads back.
    return create_class("builtins.LegendreBasis", sizeof(BasisInstance),
                        destroy_instance<PiecewiseLegendre>,
                        "LegendreBasis(degree, n_t, T)\n--\n\n", construct, table.data(),
                        space_properties<space_of>(), repr);
}

} // namespace velk::python
