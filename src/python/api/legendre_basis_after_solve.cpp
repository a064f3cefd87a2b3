// LegendreBasis after the solve: integrals, the continuous antiderivative, jumps, the Radau
// reconstruction of a dG solution and its error indicators, for coefficients (n,) or (n, m) as the
// field methods take them, results as numpy arrays (the antiderivative and the reconstruction with
// the LegendreBasis of degree + 1 on the same partition that they belong to). numpy is imported on
// first use.
#include "classes.hpp"
#include "field_argument.hpp"

#include "python/binding/argument_conversion.hpp"
#include "python/binding/call_binding.hpp"
#include "python/binding/class_instance.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/float64_input.hpp"
#include "python/binding/fork_recovery.hpp"
#include "python/binding/interrupt_check.hpp"
#include "python/binding/numpy_results.hpp"
#include "python/binding/released_lock.hpp"
#include "python/binding/result_objects.hpp"

#include "core/checked_count.hpp"
#include "core/memory_limit.hpp"
#include "core/solution_analysis/interval_spans.hpp"
#include "core/solution_analysis/jump_reconstruction.hpp"
#include "core/solution_analysis/solution_integrals.hpp"

#include <optional>
#include <string>
#include <utility>

namespace velk::python {

namespace {

using BasisInstance = Instance<PiecewiseLegendre>;

constexpr const char* class_name = "LegendreBasis";
constexpr const char* integrate_params[] = {"coefficients", "a", "b"};
constexpr const char* coefficients_params[] = {"coefficients"};
constexpr const char* initial_params[] = {"coefficients", "initial"};
constexpr const char* indicator_params[] = {"coefficients", "initial", "M"};
// The last number is how many leading parameters the caller must give. Optional ones that are left
// out reach the methods as null pointers, which each method has to handle before using them.
constexpr CallDescriptor integrate_call{"integrate", class_name, integrate_params, 1};
constexpr CallDescriptor interval_integrals_call{"interval_integrals", class_name,
                                                 coefficients_params, 1};
constexpr CallDescriptor antiderivative_call{"antiderivative", class_name, initial_params, 1};
constexpr CallDescriptor jumps_call{"jumps", class_name, initial_params, 1};
constexpr CallDescriptor reconstruction_call{"radau_reconstruction", class_name, initial_params, 2};
constexpr CallDescriptor indicators_call{"error_indicators", class_name, indicator_params, 2};

// A float as Python's repr writes it.
std::string float_text(double value) {
    // Format 'r' gives the shortest text that reads back as the same double, and Py_DTSF_ADD_DOT_0
    // keeps 2.0 from being written as "2". A null result comes with a Python error already set,
    // which is passed on as it is.
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        throw_pending();
    }
    // The text belongs to the caller and has to go back through PyMem_Free, so it is copied into a
    // string first.
    std::string copy(text);
    PyMem_Free(text);
    return copy;
}

// The value of each component at the start of the span: a float for every component, or an array
// of shape (m,) for (n, m) coefficients.
struct InitialArgument {
    // Holds the value itself when a plain float or nothing is given. values then points at this
    // member, so the struct is handed on by reference: a copy would still point into the object it
    // was copied from.
    double single = 0.0;
    // Set only when the argument is not an exact Python float. It stays a member because values
    // points into its memory, which has to last until the computation is over.
    std::optional<Float64Input> input;
    // The second number is the step in doubles from one component's value to the next. Step 0
    // makes every component read the same value, which is how one float serves m components.
    InitialValues values{&single, 0};

    // Takes the field as well, because the accepted shape depends on whether the coefficients have
    // a component axis. A null object leaves the initial value at 0.0 for every component.
    InitialArgument(PyObject* object, const FieldArgument& field) {
        if (object == nullptr) {
            return;
        }
        // A plain float needs no array conversion and no buffer, so it is stored directly.
        if (PyFloat_CheckExact(object)) {
            single = PyFloat_AS_DOUBLE(object);
            return;
        }
        input.emplace(object, "initial");
        const ArrayShape shape = input->shape();
        const StridedDoubles& e = input->elements();
        // An array without dimensions counts as a single float: step 0 repeats it for every
        // component, and there is no strides[0] to read.
        if (shape.empty()) {
            values = {reinterpret_cast<const double*>(e.base), 0};
            return;
        }
        const bool field_of_components = field.shape.size() == 2;
        // The order of the tests matters: field.shape[1] exists only for (n, m) coefficients. With
        // coefficients (12, 3) only shape (3,) passes; with (12,) any array that has a dimension
        // is refused, even one of shape (1,).
        if (!field_of_components || shape.size() != 1 || shape[0] != field.shape[1]) {
            const std::string text =
                field_of_components
                    ? "argument 'initial': needs a float or an array of shape (m,) = (" +
                          std::to_string(field.shape[1]) +
                          ",), the value of each component at the start, got shape " +
                          shape_text(shape)
                    : "argument 'initial': needs a float (the value at the start) for "
                      "coefficients of shape (n,), got shape " +
                          shape_text(shape);
            throw_new(PyExc_ValueError, text.c_str());
        }
        // Bytes to doubles again: every second element of a float64 array has a stride of 16
        // bytes, which gives step 2.
        values = {reinterpret_cast<const double*>(e.base),
                  e.strides[0] / static_cast<std::ptrdiff_t>(sizeof(double))};
    }

    // Null when the value is held in single, since there is then no Python buffer to list for the
    // unlocked part.
    FloatBuffer* buffer() { return input ? &input->buffer() : nullptr; }
};

// What every method here starts with: the space, numpy, and the coefficients.
struct AnalysisCall {
    // Declared before field, because members are initialised in this order and field's constructor
    // checks the coefficients against space. It is a copy, so the computation does not read the
    // Python object's record.
    PiecewiseLegendre space;
    FieldArgument field;

    AnalysisCall(PyObject* self, PyObject* coefficients, const char* caller)
        : space(checked_space(self, caller)), field(coefficients, space) {
        // Every method reads each coefficient (or each of the degree-0 ones) once, however small
        // its result: a zero-stride view can describe more of them than any stored array holds,
        // and more than could be read in a lifetime.
        require_memory(saturating_product(field.shape[0], components()), sizeof(double),
                       "the values that the coefficients describe");
    }

    // Runs before the coefficients are converted, which gives the numpy import its place:
    // FieldArgument requires that numpy was imported. The caller's name is handed to that import.
    static PiecewiseLegendre checked_space(PyObject* self, const char* caller) {
        numpy_module(caller);
        BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
        // Access to the record lasts only for the copy made by the return, so it is not held
        // during the long computation that follows.
        ReadAccess access(basis.access);
        return basis.record;
    }

    std::uint64_t components() const { return field.coefficients.components; }

    // (rows,) + the coefficients' trailing shape.
    ArrayShape rows_shape(std::uint64_t rows) const {
        // Braces make a shape with the single extent rows. Coefficients (12, 3) and rows = 5 give
        // (5, 3); coefficients (12,) give (5,).
        ArrayShape shape{rows};
        const ArrayShape trailing = field.trailing();
        shape.insert(shape.end(), trailing.begin(), trailing.end());
        return shape;
    }

    // Runs work(should_stop) without the interpreter lock, Ctrl-C stopping it between pieces.
    template <class Work>
    void run(FloatBuffer* other, std::uint64_t rows, Work&& work) {
        // rows times components sizes the work for the interrupt check. The product saturates, so
        // that huge extents cannot wrap round to a small number.
        InterruptCheck interrupt(saturating_product(rows, components()));
        // Declared before the lock is released, and so destroyed after it is taken back, since
        // locals are destroyed in reverse order. That order also holds when work throws. The null
        // entries stand for buffers that the call does not have.
        const UnlockedBatch listed({&field.input.buffer(), other, nullptr});
        ReleasedLock unlocked;
        // Python handles signals only under the interpreter lock, so the check is given the object
        // that released it. The work itself must not touch Python objects, only the memory behind
        // them.
        const StopCheck should_stop = [&] { return interrupt.interrupted(unlocked); };
        work(should_stop);
    }
};

// The result for coefficients of shape (n,) as a float, else the (m,) array.
Object per_component(const AnalysisCall& call, Float64Result& result) {
    // The number of dimensions decides, not the number of components: coefficients (n,) give a
    // float, while (n, 1) give an array of shape (1,), although both have one value.
    if (call.field.shape.size() == 1) {
        return float_result(result.values()[0]);
    }
    return result.take();
}

// An end of the integral: the given float, or the span's end where None or not given.
double integral_end(const char* name, PyObject* given, double otherwise) {
    // None and a missing argument mean the same here, so a caller can give b alone by keyword or
    // pass None for a.
    if (given == nullptr || given == Py_None) {
        return otherwise;
    }
    return convert(name, given, to_double);
}

// Accepts spans that run either way. For a span from 2 to 0 the order is turned round, so a = 1.5,
// b = 0.5 passes there and fails on a span from 0 to 2.
void check_integral_ends(const IntervalSpans& spans, double a, double b) {
    const double start = spans.start();
    const double end = spans.finish();
    // A span whose ends are equal counts as rising; a and b must then both equal that point.
    const bool rising = !(end < start);
    const auto in_order = [&](double x, double y) { return rising ? x <= y : x >= y; };
    const char* culprit = nullptr;
    // Written as the negation of what must hold, so that NaN is refused too: each comparison with
    // NaN is false, which makes the negated condition true.
    if (!(in_order(start, a) && in_order(a, end))) {
        culprit = "a";
    } else if (!(in_order(start, b) && in_order(b, end) && in_order(a, b))) {
        // A pair in the wrong order is charged to b: on the span 0 to 2, a = 1.5 and b = 0.5 both
        // lie inside, but a <= b fails, and the message names 'b'.
        culprit = "b";
    }
    if (culprit == nullptr) {
        return;
    }
    const char* relation = rising ? " <= " : " >= ";
    // For that example the text reads: argument 'b': needs 0.0 <= a <= b <= 2.0 (a and b in the
    // span of the space, in order), got a = 1.5, b = 0.5.
    const std::string text = std::string("argument '") + culprit + "': needs " + float_text(start) +
                             relation + "a" + relation + "b" + relation + float_text(end) +
                             " (a and b in the span of the space, in order), " +
                             "got a = " + float_text(a) + ", b = " + float_text(b);
    throw_new(PyExc_ValueError, text.c_str());
}

PyObject* integrate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // A C++ exception must not pass through the interpreter's C frames, so the whole body,
    // argument binding included, runs inside guarded. The other methods here do the same.
    return guarded([&] {
        const auto bound = bind<3>(integrate_call, args, nargs, kwnames);
        AnalysisCall call(self, bound[0], "LegendreBasis.integrate");
        const IntervalSpans spans = interval_spans(call.space);
        const double a = integral_end("a", bound[1], spans.start());
        const double b = integral_end("b", bound[2], spans.finish());
        // With neither end given, both are the span's own and need no check. An explicit None does
        // lead to the check, which the span's own ends satisfy.
        if (bound[1] != nullptr || bound[2] != nullptr) {
            check_integral_ends(spans, a, b);
        }
        // One value per component, also for coefficients (n,), where per_component later unpacks
        // the single value into a float.
        Float64Result result({call.components()}, "the integrals");
        // There is no initial value here, hence no second buffer. The work is sized by n_t rows
        // although the result has only one.
        call.run(nullptr, call.space.n_t, [&](const StopCheck& should_stop) {
            integrate_field(call.space, call.field.coefficients, a, b, result.values(),
                            should_stop);
        });
        return per_component(call, result);
    });
}

PyObject* interval_integrals(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(interval_integrals_call, args, nargs, kwnames);
        AnalysisCall call(self, bound[0], "LegendreBasis.interval_integrals");
        // Allocated after AnalysisCall, whose checked coefficients supply the trailing shape, and
        // before the lock is released.
        Float64Result result(call.rows_shape(call.space.n_t), "the integrals over the intervals");
        call.run(nullptr, call.space.n_t, [&](const StopCheck& should_stop) {
            write_interval_integrals(call.space, call.field.coefficients, result.values(),
                                     should_stop);
        });
        return result.take();
    });
}

// The space of degree + 1 on the same partition, where the antiderivative and the reconstruction
// live.
PiecewiseLegendre raised_space(const PiecewiseLegendre& space) {
    // Starting from a copy keeps the partition identical; only the degree changes. A degree that
    // cannot be raised without overflow is refused by checked_sum, and the new space is then
    // checked like any other.
    PiecewiseLegendre raised = space;
    raised.degree = checked_sum(space.degree, 1, "degree + 1");
    check_legendre_space(raised);
    return raised;
}

// (space, coefficients): coefficients of the degree + 1 space, written by write(values, stop).
template <class Write>
Object raised_pair(AnalysisCall& call, InitialArgument& initial, const char* what, Write&& write) {
    // The raised space is checked and the result allocated before any work starts, so a degree or
    // size that is refused costs no computation.
    const PiecewiseLegendre raised = raised_space(call.space);
    // With n_t = 4 and degree 2, coefficients of shape (12, 3) lead to 4 * (3 + 1) = 16 rows, so
    // the result has shape (16, 3).
    Float64Result result(call.rows_shape(coefficient_count(raised)), what);
    call.run(initial.buffer(), call.space.n_t,
             [&](const StopCheck& should_stop) { write(result.values(), should_stop); });
    // Creates Python objects, so it has to come after run, which holds the interpreter lock again
    // once it has returned.
    Object pair[] = {restore_legendre_basis(raised), result.take()};
    return tuple_of(pair);
}

PyObject* antiderivative(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(antiderivative_call, args, nargs, kwnames);
        AnalysisCall call(self, bound[0], "LegendreBasis.antiderivative");
        InitialArgument initial(bound[1], call.field);
        // A missing initial arrives as null, which InitialArgument reads as 0.0, so the
        // antiderivative then starts from zero in every component.
        return raised_pair(call, initial, "the antiderivative's coefficients",
                           [&](std::span<double> out, const StopCheck& should_stop) {
                               write_antiderivative(call.space, call.field.coefficients,
                                                    initial.values, out, should_stop);
                           });
    });
}

PyObject* jumps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(jumps_call, args, nargs, kwnames);
        AnalysisCall call(self, bound[0], "LegendreBasis.jumps");
        // A missing initial and an initial of 0.0 differ here: the second adds a row for the jump
        // at the start. InitialArgument turns null into 0.0 and so loses that difference, which is
        // why this flag is kept beside it.
        const bool from_initial = bound[1] != nullptr && bound[1] != Py_None;
        InitialArgument initial(from_initial ? bound[1] : nullptr, call.field);
        const std::uint64_t n_t = call.space.n_t;
        // With n_t = 4 there are 4 rows with initial and 3 without. The test for n_t = 0 keeps the
        // unsigned subtraction from wrapping round to a huge count.
        const std::uint64_t rows = from_initial ? n_t : (n_t > 0 ? n_t - 1 : 0);
        Float64Result result(call.rows_shape(rows), "the jumps");
        call.run(initial.buffer(), rows, [&](const StopCheck& should_stop) {
            // The null pointer and the row count come from the same flag and must agree, since the
            // result holds a first row for the start only when initial is given.
            write_jumps(call.space, call.field.coefficients,
                        from_initial ? &initial.values : nullptr, result.values(), should_stop);
        });
        return result.take();
    });
}

PyObject* radau_reconstruction(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(reconstruction_call, args, nargs, kwnames);
        AnalysisCall call(self, bound[0], "LegendreBasis.radau_reconstruction");
        // The descriptor makes initial compulsory for this method, so the default of 0.0 for a
        // null object is not used here.
        InitialArgument initial(bound[1], call.field);
        return raised_pair(call, initial, "the reconstruction's coefficients",
                           [&](std::span<double> out, const StopCheck& should_stop) {
                               write_radau_reconstruction(call.space, call.field.coefficients,
                                                          initial.values, out, should_stop);
                           });
    });
}

// M's (rows, columns), from its shape attribute (numpy arrays, scipy.sparse matrices and arrays),
// or -1 where it has none of two ints.
std::pair<long long, long long> matrix_shape(PyObject* matrix) {
    // Any object is accepted as M as long as it has a usable shape; its type is not looked at. A
    // failed look-up gives an empty Object, which the next test catches.
    Object shape = Object::steal(PyObject_GetAttrString(matrix, "shape"));
    if (!shape || !PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2) {
        // A missing attribute leaves a Python error pending. It is cleared because the caller
        // raises its own error about M, and a pending one would disturb later Python calls.
        PyErr_Clear();
        return {-1, -1};
    }
    long long extents[2];
    for (Py_ssize_t d = 0; d < 2; ++d) {
        // The item is borrowed from the tuple, which shape keeps alive until the function returns.
        extents[d] = PyLong_AsLongLong(PyTuple_GET_ITEM(shape.get(), d));
        // -1 is both a possible value and the sign of a failed conversion, so only a pending error
        // tells the two apart.
        if (extents[d] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return {-1, -1};
        }
    }
    return {extents[0], extents[1]};
}

// The indicators in the M-norm: the jumps J (n_t, m), then M @ J.T by M's own product (scipy's
// for a sparse M), then sqrt of the sum over c of J[i, c] (M J.T)[c, i], scaled.
Object indicators_in_norm(AnalysisCall& call, InitialArgument& initial, PyObject* matrix) {
    // For coefficients (n,) m is 1, so M must then have shape (1, 1).
    const std::uint64_t m = call.components();
    const std::uint64_t n_t = call.space.n_t;
    const auto [rows, columns] = matrix_shape(matrix);
    // The sign is tested before the casts, since -1 as an unsigned number would be a huge extent.
    // With m = 3, a matrix of shape (3, 4) is refused here, before any jump is computed.
    if (rows < 0 || static_cast<std::uint64_t>(rows) != m ||
        static_cast<std::uint64_t>(columns) != m) {
        const std::string got =
            rows < 0 ? "an object without a shape of two ints"
                     : "shape (" + std::to_string(rows) + ", " + std::to_string(columns) + ")";
        const std::string text = "argument 'M': needs the spatial mass matrix of the " +
                                 std::to_string(m) + " components, shape (" + std::to_string(m) +
                                 ", " + std::to_string(m) + ") (sparse or dense), got " + got;
        throw_new(PyExc_ValueError, text.c_str());
    }
    // Two dimensions even for coefficients (n,), where the shape is (n_t, 1), so that the
    // transpose below is always a matrix with m rows.
    Float64Result jumps({n_t, m}, "the jumps");
    // initial is always passed in this method, so there are n_t rows: the jump at the start comes
    // first and each interval has its own.
    call.run(initial.buffer(), n_t, [&](const StopCheck& should_stop) {
        write_jumps(call.space, call.field.coefficients, &initial.values, jumps.values(),
                    should_stop);
    });
    const Object jump_array = jumps.take();
    // numpy's T is a view of shape (m, n_t) on the same memory, so the jumps are not copied.
    const Object transposed = Object::steal(checked(PyObject_GetAttrString(jump_array.get(), "T")));
    // Runs M's own Python-level product, so the interpreter lock has to be held here: the step
    // lies between the two unlocked parts and belongs to neither.
    const Object product =
        Object::steal(checked(PyNumber_MatrixMultiply(matrix, transposed.get())));
    Float64Input weighted(product.get(), "M @ jumps.T");
    const ArrayShape shape = weighted.shape();
    // M's shape attribute does not bind what its product returns. The strides and extents used
    // below rest on this comparison, and another shape would lead to reads outside the product's
    // memory.
    if (shape != ArrayShape{m, n_t}) {
        const std::string text = "argument 'M': M @ x for the jumps x of shape (" +
                                 std::to_string(m) + ", " + std::to_string(n_t) + ") gave shape " +
                                 shape_text(shape);
        throw_new(PyExc_ValueError, text.c_str());
    }
    Float64Input jump_values(jump_array.get(), "jumps");
    // The product has shape (m, n_t), so the strides swap roles: strides[1] steps from interval to
    // interval and strides[0] from component to component. For m = 3, n_t = 5 in C order the byte
    // strides (40, 8) give row_stride 1 and component_stride 5.
    const StridedDoubles& w = weighted.elements();
    const StridedDoubles& j = jump_values.elements();
    // Row i of both: interval i; component c.
    FieldCoefficients weighted_view{reinterpret_cast<const double*>(w.base), m,
                                    w.strides[1] / static_cast<std::ptrdiff_t>(sizeof(double)),
                                    w.strides[0] / static_cast<std::ptrdiff_t>(sizeof(double))};
    Float64Result result({n_t}, "the error indicators");
    {
        // Same order as in AnalysisCall::run: the buffers are listed first and the lock released
        // second, so that it is taken back before the list is destroyed.
        const UnlockedBatch listed({&weighted.buffer(), &jump_values.buffer(), nullptr});
        ReleasedLock unlocked;
        // The jumps go in as one block of n_t * m doubles, row after row. For a row (1, 2) and M =
        // diag(2, 3), the product's column is (2, 6) and the sum 1*2 + 2*6 = 14, so that
        // interval's indicator is sqrt(14) before scaling.
        scale_error_indicators(
            call.space, std::span<const double>(reinterpret_cast<const double*>(j.base), n_t * m),
            weighted_view, result.values());
    }
    return result.take();
}

PyObject* error_indicators(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<3>(indicators_call, args, nargs, kwnames);
        AnalysisCall call(self, bound[0], "LegendreBasis.error_indicators");
        // Read before M is looked at, so when both are wrong the error is about initial.
        InitialArgument initial(bound[1], call.field);
        // Only a given M needs the jumps as a Python array for its product. Without M, the core
        // computes the indicators straight from the coefficients in one unlocked run. Both ways
        // return shape (n_t,), one value per interval for all components together.
        if (bound[2] != nullptr && bound[2] != Py_None) {
            return indicators_in_norm(call, initial, bound[2]);
        }
        Float64Result result({call.space.n_t}, "the error indicators");
        call.run(initial.buffer(), call.space.n_t, [&](const StopCheck& should_stop) {
            write_error_indicators(call.space, call.field.coefficients, initial.values,
                                   result.values(), should_stop);
        });
        return result.take();
    });
}

} // namespace

std::span<const PyMethodDef> legendre_basis_after_solve_methods() {
    // Static, because the returned span points into this array. It has no closing null entry:
    // create_legendre_basis_class joins several such tables, and CPython would stop at the first
    // null entry it met.
    static const PyMethodDef methods[] = {
        {"integrate", as_method(integrate), METH_FASTCALL | METH_KEYWORDS,
         "integrate($self, coefficients, a=None, b=None)\n--\n\n"
         "The integral of the expansion from a to b (the span's ends by default): a float for\n"
         "coefficients (n,), an array (m,) for (n, m)."},
        {"interval_integrals", as_method(interval_integrals), METH_FASTCALL | METH_KEYWORDS,
         "interval_integrals($self, coefficients)\n--\n\n"
         "The integral over each interval, h_i times the degree-0 coefficient: an array of\n"
         "shape (n_t,) + coefficients.shape[1:]."},
        {"antiderivative", as_method(antiderivative), METH_FASTCALL | METH_KEYWORDS,
         "antiderivative($self, coefficients, initial=0.0)\n--\n\n"
         "(space, coefficients) of U(t) = initial + the integral of the expansion from the\n"
         "start to t: continuous, in the LegendreBasis of degree + 1 on the same partition."},
        {"jumps", as_method(jumps), METH_FASTCALL | METH_KEYWORDS,
         "jumps($self, coefficients, initial=None)\n--\n\n"
         "u(t_i+) - u(t_i-) at the interior interval ends: shape (n_t - 1,) +\n"
         "coefficients.shape[1:]; with initial, u(t_0+) - initial first (n_t rows)."},
        {"radau_reconstruction", as_method(radau_reconstruction), METH_FASTCALL | METH_KEYWORDS,
         "radau_reconstruction($self, coefficients, initial)\n--\n\n"
         "(space, coefficients) of the continuous reconstruction of a dG solution with initial\n"
         "value initial, in the LegendreBasis of degree + 1 on the same partition."},
        {"error_indicators", as_method(error_indicators), METH_FASTCALL | METH_KEYWORDS,
         "error_indicators($self, coefficients, initial, M=None)\n--\n\n"
         "eta_i, the L2 norm on each interval of the reconstruction minus the solution: shape\n"
         "(n_t,); for fields in the norm of the spatial mass matrix M if given."},
    };
    // The text up to the "--" line in each docstring is the signature that CPython shows through
    // inspect and help, so it should change together with the parameter arrays and descriptors
    // above.
    return methods;
}

} // namespace velk::python
