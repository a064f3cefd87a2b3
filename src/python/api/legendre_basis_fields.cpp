// LegendreBasis for fields: evaluate, end_values and evaluation_matrix take the coefficients of one
// expansion (n,) or of m components (n, m), with n = n_t*(degree + 1), and return numpy arrays
// (evaluation_matrix a scipy.sparse.csr_array). numpy and scipy are imported on first use.
#include "classes.hpp"
#include "dask_fields.hpp"
#include "field_argument.hpp"

#include "python/binding/argument_conversion.hpp"
#include "python/binding/call_binding.hpp"
#include "python/binding/class_instance.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/float64_input.hpp"
#include "python/binding/float_buffer.hpp"
#include "python/binding/fork_recovery.hpp"
#include "python/binding/interrupt_check.hpp"
#include "python/binding/numpy_results.hpp"
#include "python/binding/released_lock.hpp"
#include "python/binding/result_objects.hpp"

#include "core/checked_count.hpp"
#include "core/memory_limit.hpp"
#include "core/modal_evaluation/batch_evaluation.hpp"
#include "core/modal_evaluation/evaluation_matrix.hpp"
#include "core/modal_evaluation/field_evaluation.hpp"
#include "core/worker_pool/stoppable_pieces.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::python {

namespace {

using BasisInstance = Instance<PiecewiseLegendre>;

constexpr const char* class_name = "LegendreBasis";
constexpr const char* evaluate_params[] = {"coefficients", "t_values", "derivative", "out"};
constexpr const char* end_values_params[] = {"coefficients", "derivative"};
constexpr const char* matrix_params[] = {"t_values", "derivative"};
constexpr CallDescriptor evaluate_call{"evaluate", class_name, evaluate_params, 2};
constexpr CallDescriptor end_values_call{"end_values", class_name, end_values_params, 1};
constexpr CallDescriptor matrix_call{"evaluation_matrix", class_name, matrix_params, 1};

// The space of a basis, copied for a call that runs Python code while it uses it.
PiecewiseLegendre space_of(PyObject* self) {
    BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
    ReadAccess access(basis.access);
    return basis.record;
}

// The order of the derivative: an int (or an object with __index__) from 0 on. Orders beyond 2^64
// mean the same as any order above the degree.
std::uint64_t derivative_argument(PyObject* given) {
    if (given == nullptr) {
        return 0;
    }
    Object index = Object::steal(PyNumber_Index(given));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw_pending();
        }
        PyErr_Clear();
        const Object name = type_qualname(given);
        const std::string text = "argument 'derivative': needs an int >= 0 (the order of the "
                                 "t-derivative), got " +
                                 utf8_text(name.get());
        throw_new(PyExc_TypeError, text.c_str());
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        throw_pending();
    }
    if (overflow > 0) {
        return UINT64_MAX;
    }
    if (overflow < 0 || value < 0) {
        const Object text = Object::steal(checked(PyUnicode_FromFormat(
            "argument 'derivative': needs an int >= 0 (the order of the t-derivative), got %S",
            index.get())));
        throw_new(PyExc_ValueError, utf8_text(text.get()).c_str());
    }
    return static_cast<std::uint64_t>(value);
}

// The times: a float as it is, anything else through Float64Input.
struct TimesArgument {
    double single = 0.0;
    std::optional<Float64Input> input;
    StridedDoubles elements;
    ArrayShape shape;

    explicit TimesArgument(PyObject* object) {
        if (PyFloat_CheckExact(object)) {
            single = PyFloat_AS_DOUBLE(object);
            elements = contiguous_doubles(&single, 1);
            return;
        }
        input.emplace(object, "t_values");
        elements = input->elements();
        shape = input->shape();
    }

    FloatBuffer* buffer() { return input ? &input->buffer() : nullptr; }
};

ArrayShape joined(ArrayShape front, const ArrayShape& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// The bytes that the coefficients' elements occupy, as strided doubles for the overlap checks.
const StridedDoubles& coefficient_elements(const FieldArgument& field) {
    return field.input.elements();
}

// Times as a contiguous span: where they are, or copied (into `copy`) from strided elements.
std::span<const double> contiguous_times(const StridedDoubles& times, std::vector<double>& copy) {
    if (is_contiguous(times)) {
        return {reinterpret_cast<const double*>(simplified(times).base), times.count};
    }
    // A broadcast array can describe far more times than it holds.
    require_memory(times.count, sizeof(double), "the copy of the times");
    copy.resize(times.count);
    gather(times, 0, times.count, copy.data());
    return copy;
}

PyObject* evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<4>(evaluate_call, args, nargs, kwnames);
        if (is_dask_array(bound[0])) {
            if (bound[3] != nullptr && bound[3] != Py_None) {
                throw_new(PyExc_ValueError,
                          "argument 'out': cannot be used with coefficients that are a dask "
                          "array, whose result is a dask array; compute() it into an array of "
                          "yours instead");
            }
            const std::uint64_t order = derivative_argument(bound[2]);
            return lazy_evaluate(self, space_of(self), bound[0], bound[1], order);
        }
        BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
        ReadAccess access(basis.access);
        numpy_module("LegendreBasis.evaluate");
        const PiecewiseLegendre& space = basis.record;
        FieldArgument field(bound[0], space);
        TimesArgument times(bound[1]);
        const std::uint64_t order = derivative_argument(bound[2]);
        const ArrayShape result_shape = joined(times.shape, field.trailing());
        const std::uint64_t m = field.coefficients.components;
        std::optional<FloatBuffer> out;
        std::optional<Float64Result> result;
        if (bound[3] != nullptr && bound[3] != Py_None) {
            convert("out", bound[3], [&](PyObject* object) {
                out.emplace(object, BufferUse::write, "out");
                return true;
            });
            // Times and components of zero-stride views can be many more than memory holds,
            // and their product beyond 64 bits: refused as it is without `out`.
            const std::uint64_t needed = element_count(result_shape);
            if (out->size() != needed) {
                const std::string text =
                    field.shape.size() == 1
                        ? "out has " + std::to_string(out->size()) + " elements but t_values has " +
                              std::to_string(times.elements.count) +
                              ": out needs one element per time"
                        : "out has " + std::to_string(out->size()) +
                              " elements but the result has " + std::to_string(needed) + " (" +
                              std::to_string(times.elements.count) + " times of " +
                              std::to_string(m) +
                              " components): out needs one element per time and component";
                throw_new(PyExc_ValueError, text.c_str());
            }
            // As numpy's out=: the very shape, so that a transposed buffer is not filled in
            // another order than its own.
            const ArrayShape out_shape = shape_of(out->elements());
            if (out_shape != result_shape) {
                const std::string text = "out has shape " + shape_text(out_shape) +
                                         " but the result has shape " + shape_text(result_shape) +
                                         ": out needs exactly the result's shape, "
                                         "numpy.shape(t_values) + coefficients.shape[1:]";
                throw_new(PyExc_ValueError, text.c_str());
            }
        } else {
            result.emplace(result_shape, "the evaluated field");
        }
        // Results go straight to `out` where it is one contiguous block apart from the inputs;
        // otherwise to a block of their own first, then to `out` in row-major order, so that times
        // and coefficients are read before anything that shares their memory is written, and of
        // elements that share memory the last written is the last in that order.
        const bool direct = !out || (is_contiguous(out->elements()) &&
                                     !may_overlap(out->elements(), times.elements) &&
                                     !may_overlap(out->elements(), coefficient_elements(field)));
        // The staging block is priced before anything is taken or copied: a zero-stride `out` can
        // describe far more elements than memory holds. Every element of it is written before it
        // is read, so it is taken uninitialised.
        std::unique_ptr<double[]> staging;
        if (!direct) {
            require_memory(out->size(), sizeof(double), "the staging block for argument 'out'");
        }
        // Ctrl-C stops the work between pieces, leaving `out` partly written.
        InterruptCheck interrupt(saturating_product(times.elements.count, m));
        const UnlockedBatch listed({&field.input.buffer(), times.buffer(), out ? &*out : nullptr});
        {
            ReleasedLock unlocked;
            const StopCheck should_stop = [&] { return interrupt.interrupted(unlocked); };
            // Without components there is nothing to evaluate: the times, however many a
            // zero-stride view describes, are not copied.
            std::vector<double> time_copy;
            const std::span<const double> t =
                m == 0 ? std::span<const double>() : contiguous_times(times.elements, time_copy);
            double* target = nullptr;
            if (!out) {
                target = result->values().data();
            } else if (direct) {
                target = reinterpret_cast<double*>(simplified(out->elements()).base);
            } else {
                staging = std::make_unique_for_overwrite<double[]>(out->size());
                target = staging.get();
            }
            evaluate_field(space, field.coefficients, order, t, target, should_stop);
            if (out && !direct) {
                // The copy to a strided `out` can take longer than the evaluation (each element
                // to another cache line), so Ctrl-C stops it between pieces too.
                run_pieces(out->size(), pool_piece_size, false, should_stop,
                           [&](std::uint64_t first, std::uint64_t n) {
                               scatter(staging.get() + first, first, n, out->elements());
                           });
            }
        }
        if (out) {
            return Object::borrow(bound[3]);
        }
        return result->take();
    });
}

PyObject* end_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(end_values_call, args, nargs, kwnames);
        if (is_dask_array(bound[0])) {
            const std::uint64_t order = derivative_argument(bound[1]);
            return lazy_end_values(self, space_of(self), bound[0], order);
        }
        BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
        ReadAccess access(basis.access);
        numpy_module("LegendreBasis.end_values");
        const PiecewiseLegendre& space = basis.record;
        FieldArgument field(bound[0], space);
        const std::uint64_t order = derivative_argument(bound[1]);
        const ArrayShape shape = joined({space.n_t}, field.trailing());
        Float64Result left(shape, "the values at the left ends");
        Float64Result right(shape, "the values at the right ends");
        {
            const UnlockedBatch listed({&field.input.buffer(), nullptr, nullptr});
            ReleasedLock unlocked;
            field_end_values(space, field.coefficients, order, left.values().data(),
                             right.values().data());
        }
        Object pair[] = {left.take(), right.take()};
        return tuple_of(pair);
    });
}

PyObject* evaluation_matrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(matrix_call, args, nargs, kwnames);
        BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
        ReadAccess access(basis.access);
        constexpr const char* caller = "LegendreBasis.evaluation_matrix";
        numpy_module(caller);
        scipy_sparse_module(caller);
        const PiecewiseLegendre& space = basis.record;
        TimesArgument times(bound[0]);
        const std::uint64_t order = derivative_argument(bound[1]);
        std::optional<CsrArrays> matrix;
        {
            InterruptCheck interrupt(times.elements.count);
            const UnlockedBatch listed({times.buffer(), nullptr, nullptr});
            ReleasedLock unlocked;
            matrix.emplace(velk::evaluation_matrix(
                space, order, times.elements, [&] { return interrupt.interrupted(unlocked); }));
        }
        return csr_array(std::move(*matrix));
    });
}

} // namespace

std::span<const PyMethodDef> legendre_basis_field_methods() {
    static const PyMethodDef methods[] = {
        {"evaluate", as_method(evaluate), METH_FASTCALL | METH_KEYWORDS,
         "evaluate($self, coefficients, t_values, derivative=0, out=None)\n--\n\n"
         "The expansion's derivative-th t-derivative at each time: a float64 array of shape\n"
         "numpy.shape(t_values) + coefficients.shape[1:]. coefficients: (n,) for one expansion\n"
         "or (n, m) for m components, n = n_t*(degree + 1). After Ctrl-C (KeyboardInterrupt)\n"
         "what out holds is unspecified."},
        {"end_values", as_method(end_values), METH_FASTCALL | METH_KEYWORDS,
         "end_values($self, coefficients, derivative=0)\n--\n\n"
         "(left, right): the limits inside each interval at its left and right end, arrays of\n"
         "shape (n_t,) + coefficients.shape[1:]."},
        {"evaluation_matrix", as_method(evaluation_matrix), METH_FASTCALL | METH_KEYWORDS,
         "evaluation_matrix($self, t_values, derivative=0)\n--\n\n"
         "The scipy.sparse.csr_array E of shape (number of times, n) with E @ c equal to\n"
         "evaluate(c, t_values, derivative) to rounding."},
    };
    return methods;
}

} // namespace velk::python
