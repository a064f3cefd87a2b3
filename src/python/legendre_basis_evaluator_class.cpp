// LegendreBasisEvaluator: keeps one expansion's coefficients in native storage and evaluates it
// at single times and at batches of times, the batches without the interpreter lock.
#include "class_instance.hpp"
#include "classes.hpp"
#include "failure_boundary.hpp"
#include "legendre_space_arguments.hpp"
#include "released_lock.hpp"
#include "result_objects.hpp"
#include "unlocked_batches.hpp"

#include "core/piecewise_polynomials/batch_evaluation.hpp"
#include "core/piecewise_polynomials/legendre_expansion.hpp"

namespace velk::python {

namespace {

using EvaluatorInstance = Instance<LegendreExpansion>;

constexpr const char* dofs_params[] = {"legendre_vals"};
constexpr const char* t_params[] = {"t"};
constexpr const char* t_values_params[] = {"t_values"};

constexpr const char* class_name = "LegendreBasisEvaluator";
constexpr CallDescriptor new_call{"__new__", class_name, legendre_space_params, 3};
constexpr CallDescriptor set_dofs_call{"set_dofs", class_name, dofs_params, 1};
constexpr CallDescriptor evaluate_at_call{"evaluate_at", class_name, t_params, 1};
constexpr CallDescriptor derivative_at_call{"evaluate_derivative_at", class_name, t_params, 1};
constexpr CallDescriptor evaluate_many_call{"evaluate_many", class_name, t_values_params, 1};
constexpr CallDescriptor derivative_many_call{"evaluate_derivative_many", class_name,
                                              t_values_params, 1};

// The cast is unchecked: `self` must be an instance whose record is a LegendreExpansion, which
// Python's method descriptors ensure by checking the type before the call.
EvaluatorInstance& evaluator(PyObject* self) {
    return instance_of<LegendreExpansion>(self);
}

// Builds the native record before the Python object, so a rejected argument leaves no half-made
// instance behind. The record starts as a zero expansion, which lets the evaluation methods run
// before the first set_dofs.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const PiecewiseLegendre space = legendre_space_from(bind<3>(new_call, args, kwargs));
        return Object::steal(new_instance(type, make_zero_expansion(space)));
    });
}

PyObject* set_dofs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(set_dofs_call, args, nargs, kwnames);
        EvaluatorInstance& instance = evaluator(self);
        // Taken before the conversion and held until the coefficients are stored, so the record
        // stays reserved while the argument is being read.
        WriteAccess access(instance.access);
        // The whole argument is converted into a vector of its own first; if an element is
        // refused, the record still has its earlier coefficients.
        const std::vector<double> values = convert("legendre_vals", bound[0], to_double_sequence);
        set_coefficients(instance.record, values);
        return Object::borrow(Py_None);
    });
}

// Shared body of the two single-time methods, with the core function fixed at compile time. It
// uses the record's `prepared` data and keeps the interpreter lock throughout, unlike
// evaluate_many, which works from `space` and releases it.
template <double (*EvaluateAt)(const kernel::Prepared&, double, const CoefficientMatrix&)>
PyObject* evaluate_single(const CallDescriptor& call, PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(call, args, nargs, kwnames);
        EvaluatorInstance& instance = evaluator(self);
        ReadAccess access(instance.access);
        const double t = convert("t", bound[0], to_double);
        const LegendreExpansion& expansion = instance.record;
        return float_result(EvaluateAt(expansion.prepared, t, coefficient_matrix(expansion)));
    });
}

// Shared body of the two batch methods. The times are copied into a native buffer, overwritten
// there by the results without the lock, and turned into a list once the lock is back.
PyObject* evaluate_many(const CallDescriptor& call, Quantity quantity, PyObject* self,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(call, args, nargs, kwnames);
        EvaluatorInstance& instance = evaluator(self);
        // Declared before the buffer and the unlocked block, so it is released after both, and the
        // coefficients cannot be replaced at any point of the evaluation.
        ReadAccess access(instance.access);
        FloatBuffer buffer =
            convert("t_values", bound[0], [](PyObject* object) { return FloatBuffer(object); });
        // A view into `buffer`, used for input and output alike: with times {0.0, 0.5}, slot 0
        // ends up with the result at 0.0 and slot 1 with the result at 0.5. The buffer must
        // therefore outlive the list creation below.
        const std::span<double> times = buffer.values();
        {
            // Other threads may run meanwhile: the read access keeps set_dofs off this instance,
            // and the work reads only the native record and the copied times. Listed so that a
            // child forked meanwhile gives back what this call holds.
            const UnlockedBatch listed(instance.access, buffer);
            // Declared last in the block so that it is destroyed first: the lock is held again
            // before `listed` goes away, also when evaluate_batch throws. Nothing after this line
            // in the block may touch a Python object.
            ReleasedLock unlocked;
            const LegendreExpansion& expansion = instance.record;
            evaluate_batch(expansion.space, coefficient_matrix(expansion), quantity, times);
        }
        // Needs the lock, since it creates a list and its floats; by now `times` holds results, no
        // longer times.
        return list_of_floats(times);
    });
}

// The method table's call signature has no room for a descriptor, a core function or a quantity,
// so each Python method has a small wrapper that fixes them.
PyObject* evaluate_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return evaluate_single<value_at>(evaluate_at_call, self, args, nargs, kwnames);
}

PyObject* evaluate_derivative_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return evaluate_single<derivative_at>(derivative_at_call, self, args, nargs, kwnames);
}

PyObject* evaluate_values_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return evaluate_many(evaluate_many_call, Quantity::value, self, args, nargs, kwnames);
}

PyObject* evaluate_derivatives_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return evaluate_many(derivative_many_call, Quantity::derivative, self, args, nargs, kwnames);
}

// as_method casts away the routine's type, so the compiler cannot notice a mismatch: these flags
// must go with the (self, args, nargs, kwnames) signature. Python reads the text before "--" as
// the method's signature. The row of nulls ends the table, which has to live as long as the class.
PyMethodDef methods[] = {
    {"set_dofs", as_method(set_dofs), METH_FASTCALL | METH_KEYWORDS,
     "set_dofs($self, legendre_vals)\n--\n\n"},
    {"evaluate_at", as_method(evaluate_at), METH_FASTCALL | METH_KEYWORDS,
     "evaluate_at($self, t)\n--\n\n"},
    {"evaluate_derivative_at", as_method(evaluate_derivative_at), METH_FASTCALL | METH_KEYWORDS,
     "evaluate_derivative_at($self, t)\n--\n\n"},
    {"evaluate_many", as_method(evaluate_values_many), METH_FASTCALL | METH_KEYWORDS,
     "evaluate_many($self, t_values)\n--\n\n"},
    {"evaluate_derivative_many", as_method(evaluate_derivatives_many),
     METH_FASTCALL | METH_KEYWORDS, "evaluate_derivative_many($self, t_values)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// The size, the deallocator and the constructor must all agree on LegendreExpansion as the record
// type, because destroy_instance finds the record and the access state through that layout.
PyTypeObject* create_legendre_basis_evaluator_class() {
    return create_class("builtins.LegendreBasisEvaluator", sizeof(EvaluatorInstance),
                        destroy_instance<LegendreExpansion>,
                        "LegendreBasisEvaluator(degree, n_t, T)\n--\n\n"
                        "Class to evaluate legendre basis more often without copying the dofs "
                        "from python each time",
                        construct, methods);
}

} // namespace velk::python
