// LegendreBasisEvaluator: keeps one expansion's coefficients in native storage and evaluates it
// at single times and at batches of times, the batches without the interpreter lock.
#include "classes.hpp"
#include "legendre_space_arguments.hpp"
#include "pickling.hpp"
#include "space_description.hpp"

#include "python/binding/class_creation.hpp"
#include "python/binding/class_instance.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/float_buffer.hpp"
#include "python/binding/fork_recovery.hpp"
#include "python/binding/interrupt_check.hpp"
#include "python/binding/released_lock.hpp"
#include "python/binding/result_objects.hpp"

#include "core/modal_evaluation/batch_evaluation.hpp"
#include "core/modal_evaluation/stored_expansion.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>

namespace velk::python {

namespace {

using EvaluatorInstance = Instance<LegendreExpansion>;

constexpr const char* dofs_params[] = {"legendre_vals"};
constexpr const char* t_params[] = {"t"};
constexpr const char* t_values_params[] = {"t_values"};
constexpr const char* t_values_and_out_params[] = {"t_values", "out"};

constexpr const char* class_name = "LegendreBasisEvaluator";
constexpr CallDescriptor new_call{"__new__", class_name, legendre_space_params, 3};
constexpr CallDescriptor from_breakpoints_call{"from_breakpoints", class_name,
                                               from_breakpoints_params, 2};
constexpr CallDescriptor set_dofs_call{"set_dofs", class_name, dofs_params, 1};
constexpr CallDescriptor evaluate_at_call{"evaluate_at", class_name, t_params, 1};
constexpr CallDescriptor derivative_at_call{"evaluate_derivative_at", class_name, t_params, 1};
constexpr CallDescriptor evaluate_many_call{"evaluate_many", class_name, t_values_params, 1};
constexpr CallDescriptor derivative_many_call{"evaluate_derivative_many", class_name,
                                              t_values_params, 1};
constexpr CallDescriptor evaluate_many_into_call{"evaluate_many_into", class_name,
                                                 t_values_and_out_params, 2};
constexpr CallDescriptor derivative_many_into_call{"evaluate_derivative_many_into", class_name,
                                                   t_values_and_out_params, 2};

EvaluatorInstance& evaluator(PyObject* self) {
    return instance_of<LegendreExpansion>(self);
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const PiecewiseLegendre space = legendre_space_from(bind<3>(new_call, args, kwargs));
        return Object::steal(new_instance(type, make_zero_expansion(space)));
    });
}

PyObject* from_breakpoints(PyObject* type, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(from_breakpoints_call, args, nargs, kwnames);
        const PiecewiseLegendre space = space_from_breakpoints(bound[0], bound[1]);
        return Object::steal(
            new_instance(reinterpret_cast<PyTypeObject*>(type), make_zero_expansion(space)));
    });
}

const PiecewiseLegendre& space_of(PyObject* self) {
    return evaluator(self).record.space;
}

PyObject* repr(PyObject* self) {
    return guarded([&] { return space_repr(class_name, space_of(self)); });
}

PyObject* set_dofs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(set_dofs_call, args, nargs, kwnames);
        EvaluatorInstance& instance = evaluator(self);
        WriteAccess access(instance.access);
        const DoubleValues values = convert("legendre_vals", bound[0],
                                            [](PyObject* object) { return DoubleValues(object); });
        check_equal(values.values().size(), instance.record.count,
                    "LegendreBasisEvaluator: set_dofs: input vector has wrong length");
        set_coefficients(instance.record, values.values());
        return Object::borrow(Py_None);
    });
}

template <double (*EvaluateAt)(const kernel::PreparedSpace&, double, const CoefficientMatrix&)>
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

// Runs `start`, which starts a batch of `count` times; its own storage (and the pool's, when the
// pool starts with it) is small, but the address space may be used up.
template <class Start>
void start_batch(std::size_t count, Start&& start) {
    try {
        start();
    } catch (const std::bad_alloc&) {
        throw StorageRefusal("not enough memory to start the evaluation of " +
                             std::to_string(count) + " times");
    }
}

FloatBuffer times_argument(PyObject* t_values) {
    return convert("t_values", t_values, [](PyObject* object) { return FloatBuffer(object); });
}

// Evaluates the batch without the interpreter lock. Other threads may run meanwhile: the read
// access keeps set_dofs off this instance, and the work reads only the native record and the
// buffers, which stay acquired. Listed so that a child forked meanwhile gives back what this call
// holds. Ctrl-C stops it (BatchStopped) with `out` partly written.
void evaluate_unlocked(EvaluatorInstance& instance, Quantity quantity, FloatBuffer& times,
                       FloatBuffer* out, const StridedDoubles& source,
                       const StridedDoubles& results) {
    InterruptCheck interrupt(source.count);
    const UnlockedBatch listed(times, out);
    ReleasedLock unlocked;
    const LegendreExpansion& expansion = instance.record;
    start_batch(source.count, [&] {
        evaluate_batch(expansion.space, coefficient_matrix(expansion), quantity, source, results,
                       [&] { return interrupt.interrupted(unlocked); });
    });
}

PyObject* evaluate_many(const CallDescriptor& call, Quantity quantity, PyObject* self,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(call, args, nargs, kwnames);
        EvaluatorInstance& instance = evaluator(self);
        ReadAccess access(instance.access);
        FloatBuffer buffer = times_argument(bound[0]);
        InterruptCheck interrupt(buffer.size());
        // The copy, evaluated in place, and the list of results.
        const std::span<double> times = buffer.copy(sizeof(double) + list_float_bytes,
                                                    "the copy of the times and their results");
        FloatListInProgress results(times.size());
        // Listed so that a child forked meanwhile gives back what this call holds.
        const UnlockedBatch listed(buffer);
        const LegendreExpansion& expansion = instance.record;
        std::optional<BatchInProgress> batch;
        {
            // Other threads may run meanwhile: the read access keeps set_dofs off this instance,
            // and the work reads only the native record and the copied times.
            ReleasedLock unlocked;
            start_batch(times.size(), [&] {
                batch.emplace(expansion.space, coefficient_matrix(expansion), quantity, times);
            });
        }
        // The list grows from the front while the pool evaluates the rest, by at most a piece at
        // a time so that Ctrl-C is noticed in between (and other threads get their turns: filling
        // a list of millions takes seconds). The lock is let go whenever the next results are not
        // ready yet.
        while (results.filled() < times.size()) {
            if (interrupt.interrupted()) {
                ReleasedLock unlocked;
                batch->abandon();
                throw BatchStopped();
            }
            std::size_t ready = batch->ready();
            if (ready == results.filled()) {
                ReleasedLock unlocked;
                ready = batch->wait_beyond(results.filled());
            }
            ready = std::min(ready, results.filled() + pool_piece_size);
            results.append(times.subspan(results.filled(), ready - results.filled()));
        }
        {
            ReleasedLock unlocked;
            batch->finish();
        }
        return results.take();
    });
}

PyObject* evaluate_many_into(const CallDescriptor& call, Quantity quantity, PyObject* self,
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(call, args, nargs, kwnames);
        EvaluatorInstance& instance = evaluator(self);
        ReadAccess access(instance.access);
        FloatBuffer times = times_argument(bound[0]);
        FloatBuffer out = convert("out", bound[1], [](PyObject* object) {
            return FloatBuffer(object, BufferUse::write, "out");
        });
        if (times.size() != out.size()) {
            const std::string text = "out has " + std::to_string(out.size()) +
                                     " elements but t_values has " + std::to_string(times.size()) +
                                     ": out needs one element per time";
            throw_new(PyExc_ValueError, text.c_str());
        }
        // Times that share memory with the results, other than each with its own, are copied
        // first, so that no result overwrites a time still to be read. So are the times of an
        // evaluation in place whose elements share memory with each other (a writable view with a
        // zero or short stride): the result for one element would overwrite the time of another.
        // Indirect times are reached only through the copy.
        StridedDoubles source = times.elements();
        if (times.indirect() ||
            (may_overlap(source, out.elements()) &&
             (!same_elements(source, out.elements()) || may_overlap_itself(out.elements())))) {
            const std::span<double> copy = times.copy(sizeof(double), "the copy of the times");
            source = contiguous_doubles(copy.data(), copy.size());
        }
        evaluate_unlocked(instance, quantity, times, &out, source, out.elements());
        return Object::borrow(bound[1]);
    });
}

PyObject* reduce(PyObject* self, PyObject*) {
    return guarded([&] {
        EvaluatorInstance& instance = evaluator(self);
        ReadAccess access(instance.access);
        const LegendreExpansion& expansion = instance.record;
        Object coefficients = coefficient_bytes(
            expansion.count, [&](std::span<std::byte> to) { copy_coefficients(expansion, to); });
        return reduce_value(class_name, expansion.space, std::move(coefficients));
    });
}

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

PyObject* evaluate_values_many_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return evaluate_many_into(evaluate_many_into_call, Quantity::value, self, args, nargs, kwnames);
}

PyObject* evaluate_derivatives_many_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return evaluate_many_into(derivative_many_into_call, Quantity::derivative, self, args, nargs,
                              kwnames);
}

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
    {"evaluate_many_into", as_method(evaluate_values_many_into), METH_FASTCALL | METH_KEYWORDS,
     "evaluate_many_into($self, t_values, out)\n--\n\n"},
    {"evaluate_derivative_many_into", as_method(evaluate_derivatives_many_into),
     METH_FASTCALL | METH_KEYWORDS, "evaluate_derivative_many_into($self, t_values, out)\n--\n\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nState for pickle and copy."},
    {"from_breakpoints", as_method(from_breakpoints), METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "from_breakpoints($type, degree, breakpoints)\n--\n\n"
     "An evaluator of `degree` on the intervals between consecutive breakpoints (n_t + 1 finite, "
     "strictly increasing floats), its coefficients 0.0 until set_dofs."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

Object restore_legendre_basis_evaluator(const PiecewiseLegendre& space,
                                        std::span<const double> coefficients) {
    LegendreExpansion expansion = make_expansion(space, coefficients);
    return Object::steal(
        new_instance(legendre_basis_evaluator_class_object(), std::move(expansion)));
}

PyTypeObject* create_legendre_basis_evaluator_class() {
    return create_class("builtins.LegendreBasisEvaluator", sizeof(EvaluatorInstance),
                        destroy_instance<LegendreExpansion>,
                        "LegendreBasisEvaluator(degree, n_t, T)\n--\n\n"
                        "Class to evaluate legendre basis more often without copying the dofs "
                        "from python each time",
                        construct, methods, space_properties<space_of>(), repr);
}

} // namespace velk::python
