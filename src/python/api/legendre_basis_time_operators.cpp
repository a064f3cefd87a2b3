// LegendreBasis for time-Galerkin methods: the time matrices (scipy.sparse.csr_array), quadrature
// on the partition, the L2 projection from samples, the transfer to another Legendre space and the
// change of basis from the Lagrange space. numpy and scipy are imported on first use.
#include "classes.hpp"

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
#include "core/nodal_spaces/lagrange_matrix.hpp"
#include "core/time_operators/gauss_quadrature.hpp"
#include "core/time_operators/partition_quadrature.hpp"
#include "core/time_operators/time_matrices.hpp"
#include "core/time_operators/transfer_matrix.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace velk::python {

namespace {

using BasisInstance = Instance<PiecewiseLegendre>;

constexpr const char* class_name = "LegendreBasis";
constexpr const char* periodic_params[] = {"periodic"};
constexpr const char* quadrature_params[] = {"points", "kind"};
constexpr const char* project_params[] = {"values"};
constexpr const char* transfer_params[] = {"target"};
// The last number in each descriptor counts the arguments without a default: `periodic` may be
// left out, while `points`, `values` and `target` may not. The N in each `bind<N>` call below
// equals the length of the name array, so a new parameter means changing the array, the `bind`
// count and the signature in the method's docstring together.
constexpr CallDescriptor upwind_call{"upwind_matrix", class_name, periodic_params, 0};
constexpr CallDescriptor quadrature_call{"quadrature", class_name, quadrature_params, 1};
constexpr CallDescriptor project_call{"project", class_name, project_params, 1};
constexpr CallDescriptor transfer_call{"transfer_matrix", class_name, transfer_params, 1};
constexpr CallDescriptor lagrange_call{"lagrange_matrix", class_name, periodic_params, 0};

// The space of a basis. Its fields never change after construction (its partition is shared,
// not copied), so a copy serves the whole call, also without the interpreter lock.
PiecewiseLegendre space_of(PyObject* self) {
    // The read access lasts only as long as the copy. Callers then work on their own copy and hold
    // no access to the instance while they compute or run Python code.
    BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
    ReadAccess access(basis.access);
    return basis.record;
}

// Builds a matrix without the interpreter lock and hands it to scipy.sparse.csr_array. `work`
// (entries, or a bound on them) decides whether Ctrl-C is asked for between pieces
// (interrupt_check.hpp).
template <class Build>
Object sparse_result(const char* caller, std::uint64_t work, Build&& build) {
    // Both modules are fetched before the work starts, while the interpreter lock is still held,
    // so a failed import is reported before any time goes into the matrix.
    numpy_module(caller);
    scipy_sparse_module(caller);
    // Declared outside the block so that the arrays outlive it, and optional because there is
    // nothing to put in it until `build` returns.
    std::optional<CsrArrays> matrix;
    {
        // The order of declaration matters: destructors run in reverse, so the interpreter lock is
        // taken back before the interrupt check goes away. The same holds when `build` throws, so
        // the exception reaches `guarded` with the lock held.
        InterruptCheck interrupt(work);
        ReleasedLock unlocked;
        // The check is given the lock guard because asking Python about Ctrl-C needs the
        // interpreter lock, which this thread has given up here.
        const StopCheck should_stop = [&] { return interrupt.interrupted(unlocked); };
        matrix.emplace(build(should_stop));
    }
    // Creating Python objects needs the interpreter lock, so this stands after the block that
    // released it. The arrays are moved, not copied.
    return csr_array(std::move(*matrix));
}

// Shared body of the three matrix methods without arguments. The kind of matrix is fixed at
// compile time, and `time_matrix_entries` gives the amount of work that `sparse_result` uses to
// decide on Ctrl-C checks.
template <TimeMatrix Which>
PyObject* time_matrix_method(PyObject* self, const char* caller) {
    // C++ exceptions must not unwind into the interpreter's C frames, so each method runs its
    // whole body inside `guarded`, which also turns the returned Object into the PyObject* that
    // Python receives.
    return guarded([&] {
        const PiecewiseLegendre space = space_of(self);
        // The inner lambda may capture `space` by reference, since `sparse_result` runs it to
        // completion before it returns.
        return sparse_result(caller, time_matrix_entries(space, Which), [&](const StopCheck& stop) {
            return time_matrix(space, Which, stop);
        });
    });
}

// The second parameter is there only because METH_NOARGS functions have a two-argument C
// signature; it carries nothing.
PyObject* mass_matrix(PyObject* self, PyObject*) {
    return time_matrix_method<TimeMatrix::mass>(self, "LegendreBasis.mass_matrix");
}

PyObject* derivative_matrix(PyObject* self, PyObject*) {
    return time_matrix_method<TimeMatrix::derivative>(self, "LegendreBasis.derivative_matrix");
}

PyObject* stiffness_matrix(PyObject* self, PyObject*) {
    return time_matrix_method<TimeMatrix::stiffness>(self, "LegendreBasis.stiffness_matrix");
}

// Unlike the three methods above, the kind of matrix depends on a run-time flag, so this calls
// `sparse_result` directly instead of going through `time_matrix_method`.
PyObject* upwind_matrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(upwind_call, args, nargs, kwnames);
        const PiecewiseLegendre space = space_of(self);
        // A left-out `periodic` gives the plain upwind matrix, without the coupling of interval 0
        // to the last interval.
        const TimeMatrix which =
            optional_bool("periodic", bound[0]) ? TimeMatrix::upwind_periodic : TimeMatrix::upwind;
        return sparse_result(
            "LegendreBasis.upwind_matrix", time_matrix_entries(space, which),
            [&](const StopCheck& stop) { return time_matrix(space, which, stop); });
    });
}

// The estimate of the work saturates instead of wrapping: a product that wrapped to a small number
// could switch off the Ctrl-C checks for exactly the largest matrices. For degree 3 and 10
// intervals it is 10 * 4 * 4 = 160.
PyObject* lagrange_matrix_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(lagrange_call, args, nargs, kwnames);
        const PiecewiseLegendre space = space_of(self);
        const bool periodic = optional_bool("periodic", bound[0]);
        // About (degree + 1)^2 entries per interval.
        const std::uint64_t entries =
            saturating_product(space.n_t, saturating_product(space.degree + 1, space.degree + 1));
        return sparse_result("LegendreBasis.lagrange_matrix", entries, [&](const StopCheck& stop) {
            return lagrange_matrix(space.degree, space.n_t, periodic, stop);
        });
    });
}

// The transfer maps between partitions of one span. Equal steps of [0, T] compare T: a NaN T is
// the same interval as itself (and as any other NaN T), so that no space refuses a transfer to
// itself. Where either has uneven steps, the first and the last end must be the same. The values
// are shown as repr shows them: 0.3 and 0.30000000000000004 differ.
void refuse_another_interval(double here, double there) {
    if (here == there || (std::isnan(here) && std::isnan(there))) {
        return;
    }
    // PyUnicode_FromFormat has no conversion for a C double, so the numbers become Python floats
    // first and %R prints their repr.
    const Object here_float = Object::steal(checked(PyFloat_FromDouble(here)));
    const Object there_float = Object::steal(checked(PyFloat_FromDouble(there)));
    const Object text = Object::steal(checked(PyUnicode_FromFormat(
        "argument 'target': must be a LegendreBasis on the same [0, T], T = %R here, T = %R there",
        here_float.get(), there_float.get())));
    throw_new(PyExc_ValueError, utf8_text(text.get()).c_str());
}

// Returns quietly when the spans agree and throws ValueError otherwise. Only the ends count, not
// the inner breakpoints or the number of intervals: equal steps on [0, 2] and an uneven partition
// 0, 0.5, 2 are accepted together.
void refuse_another_span(const PiecewiseLegendre& source, const PiecewiseLegendre& target) {
    if (source.uneven.is_uniform() && target.uneven.is_uniform()) {
        refuse_another_interval(source.T, target.T);
        return;
    }
    // At least one side has uneven steps here, but the other may still be uniform, so both are
    // brought to the common form of a partition before their ends are compared.
    const TimePartition here = partition_of(source);
    const TimePartition there = partition_of(target);
    if (same_span(here, there)) {
        return;
    }
    // The array owns the four floats until the message is formatted; `get()` only lends the
    // pointers to PyUnicode_FromFormat.
    const Object values[] = {Object::steal(checked(PyFloat_FromDouble(here.start()))),
                             Object::steal(checked(PyFloat_FromDouble(here.end()))),
                             Object::steal(checked(PyFloat_FromDouble(there.start()))),
                             Object::steal(checked(PyFloat_FromDouble(there.end())))};
    const Object text = Object::steal(checked(PyUnicode_FromFormat(
        "argument 'target': must be a LegendreBasis on the same span (the same first and last "
        "end), [%R, %R] here, [%R, %R] there",
        values[0].get(), values[1].get(), values[2].get(), values[3].get())));
    throw_new(PyExc_ValueError, utf8_text(text.get()).c_str());
}

PyObject* transfer_matrix_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(transfer_call, args, nargs, kwnames);
        const PiecewiseLegendre source = space_of(self);
        PyObject* given = bound[0];
        // This test has to come before `space_of(given)`, which treats the object as a basis
        // instance without checking its type. Instances of subclasses pass too. The class object
        // is set while the module is initialised, before a basis can exist.
        if (!PyObject_TypeCheck(given, legendre_basis_class_object())) {
            const Object name = type_qualname(given);
            const std::string text = "argument 'target': must be a LegendreBasis (the space to "
                                     "project onto), not " +
                                     utf8_text(name.get());
            throw_new(PyExc_TypeError, text.c_str());
        }
        // The access to `self` has already been released at this point, so a transfer from a basis
        // to itself never holds two accesses to one instance.
        const PiecewiseLegendre target = space_of(given);
        refuse_another_span(source, target);
        // Its integrals can take long at any size (one pair of intervals of degree 999 takes
        // seconds): Ctrl-C is always asked for.
        return sparse_result(
            "LegendreBasis.transfer_matrix", UINT64_MAX,
            [&](const StopCheck& stop) { return transfer_matrix(source, target, stop); });
    });
}

// A null pointer means that the argument was left out and selects the Gauss rule. An explicit None
// is not a str and so ends in the TypeError.
QuadratureKind kind_argument(PyObject* given) {
    if (given == nullptr) {
        return QuadratureKind::gauss;
    }
    if (!PyUnicode_Check(given)) {
        const Object name = type_qualname(given);
        const std::string text =
            "argument 'kind': must be 'gauss', 'lobatto' or 'radau', not " + utf8_text(name.get());
        throw_new(PyExc_TypeError, text.c_str());
    }
    Py_ssize_t size = 0;
    // The text belongs to the str object and is valid only while that object lives, so it is used
    // at once and not stored. The call fails for a str that has no UTF-8 form, such as one with a
    // lone surrogate, and Python's own error is then passed on.
    const char* text = PyUnicode_AsUTF8AndSize(given, &size);
    if (text == nullptr) {
        throw_pending();
    }
    return quadrature_kind(std::string_view(text, static_cast<std::size_t>(size)));
}

PyObject* quadrature(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(quadrature_call, args, nargs, kwnames);
        const PiecewiseLegendre space = space_of(self);
        const std::uint64_t points = convert("points", bound[0], to_unsigned);
        const QuadratureKind kind = kind_argument(bound[1]);
        // The number of points is checked against the kind before anything is sized or allocated
        // from it.
        check_quadrature_points(kind, points);
        numpy_module("LegendreBasis.quadrature");
        // An overflowing product is refused rather than wrapped, as a wrapped count would make
        // arrays too short for the writes below. With n_t = 4 and 3 points, both arrays hold 12
        // values.
        const std::uint64_t count = checked_product(space.n_t, points, "n_t*points");
        // Both arrays are created while the interpreter lock is held; the unlocked block only
        // writes into their memory. If it is interrupted, the exception drops them and no
        // half-filled array reaches the caller.
        Float64Result nodes({count}, "the quadrature nodes");
        Float64Result weights({count}, "the quadrature weights");
        {
            InterruptCheck interrupt(count);
            ReleasedLock unlocked;
            write_partition_quadrature(space, reference_rule(kind, points), nodes.values(),
                                       weights.values(),
                                       [&] { return interrupt.interrupted(unlocked); });
        }
        Object pair[] = {nodes.take(), weights.take()};
        return tuple_of(pair);
    });
}

// Writes a shape the way Python prints a tuple: {12} gives "(12,)" with the trailing comma, {12,
// 3} gives "(12, 3)" and an empty shape gives "()".
std::string shape_text(const ArrayShape& shape) {
    std::string text = "(";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        text += (d > 0 ? ", " : "") + std::to_string(shape[d]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Takes samples or a callable that produces them. A callable is first replaced by its result,
// after which both forms go through the same conversion, shape check and projection.
PyObject* project(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(project_call, args, nargs, kwnames);
        const PiecewiseLegendre space = space_of(self);
        numpy_module("LegendreBasis.project");
        const std::uint64_t n = coefficient_count(space);
        // Holds the samples for the rest of the call. With a callable, it is reassigned to the
        // result, which nothing else may be keeping alive.
        Object values = Object::borrow(bound[0]);
        // Checked before the callable runs, so a degree that cannot be projected does not cost a
        // call of the user's function.
        check_projection_degree(space.degree);
        // Being callable decides first: an object that is both callable and convertible to an
        // array is called.
        const bool called = PyCallable_Check(bound[0]) != 0;
        if (called) {
            // f(nodes), once, on the Gauss points of p + 1 points per interval.
            Float64Result nodes({n}, "the quadrature nodes");
            // `write_partition_quadrature` fills nodes and weights together; only the nodes are
            // passed to the callable. There are n of each because the rule has degree + 1 points
            // per interval: degree 2 on 4 intervals gives 12.
            Float64Result weights({n}, "the quadrature weights");
            InterruptCheck interrupt(n);
            write_partition_quadrature(
                space, reference_rule(QuadratureKind::gauss, space.degree + 1), nodes.values(),
                weights.values(), [&] { return interrupt.interrupted(); });
            const Object node_array = nodes.take();
            // User code runs here with the interpreter lock held. If it raises, the call returns
            // null and `checked` passes the error on.
            values = Object::steal(checked(PyObject_CallOneArg(bound[0], node_array.get())));
        }
        const char* what = called ? "values(nodes)" : "values";
        Float64Input input(values.get(),
                           called ? "values (the result of values(nodes))" : "values");
        const ArrayShape shape = input.shape();
        // The number of dimensions is tested first, so `shape[0]` is never read for a
        // zero-dimensional input, such as a callable that returns a plain number.
        if ((shape.size() != 1 && shape.size() != 2) || shape[0] != n) {
            const std::string text = std::string(what) +
                                     " must hold the samples at quadrature(degree + 1, 'gauss')" +
                                     " nodes: shape (" + std::to_string(n) + ",) or (" +
                                     std::to_string(n) + ", m), got shape " + shape_text(shape);
            throw_new(PyExc_ValueError, text.c_str());
        }
        const StridedDoubles& e = input.elements();
        SampleMatrix samples;
        samples.data = reinterpret_cast<const double*>(e.base);
        samples.rows = n;
        samples.columns = shape.size() == 2 ? shape[1] : 1;
        // Strides count bytes, while the projection steps in doubles. The cast to a signed type
        // keeps a negative stride (a reversed view) negative; dividing by the unsigned `sizeof`
        // would not. A row-major (12, 3) array has strides 24 and 8, which become steps 3 and 1.
        samples.row_step = e.strides[0] / static_cast<std::ptrdiff_t>(sizeof(double));
        samples.column_step =
            shape.size() == 2 ? e.strides[1] / static_cast<std::ptrdiff_t>(sizeof(double)) : 1;
        // The result has the shape of the samples: (n,) stays one-dimensional and (n, m) keeps its
        // m columns, each projected separately.
        ArrayShape result_shape = shape;
        Float64Result result(std::move(result_shape), "the projected coefficients");
        {
            InterruptCheck interrupt(saturating_product(n, samples.columns));
            // Declared between the interrupt check and the released lock, so the input buffer is
            // listed, and later unlisted, with the interpreter lock held, and stays listed for the
            // whole unlocked stretch.
            const UnlockedBatch listed({&input.buffer(), nullptr, nullptr});
            ReleasedLock unlocked;
            project_samples(space, samples, result.values(),
                            [&] { return interrupt.interrupted(unlocked); });
        }
        return result.take();
    });
}

} // namespace

// The table is static because Python's method objects keep pointers to their PyMethodDef entries.
// It has no null entry at the end, so users must go by the length of the span. The flags must
// match each C signature: two parameters for METH_NOARGS, four for METH_FASTCALL | METH_KEYWORDS,
// which `as_method` adapts to the table's pointer type. The first docstring line, up to "--", is
// what Python reads as the text signature.
std::span<const PyMethodDef> legendre_basis_time_operator_methods() {
    static const PyMethodDef methods[] = {
        {"mass_matrix", mass_matrix, METH_NOARGS,
         "mass_matrix($self, /)\n--\n\n"
         "The n x n mass matrix int phi_b phi_a dt as a scipy.sparse.csr_array: diagonal,\n"
         "h/(2j + 1) at row i + n_t*j."},
        {"derivative_matrix", derivative_matrix, METH_NOARGS,
         "derivative_matrix($self, /)\n--\n\n"
         "The n x n matrix of int over each interval of phi_b' phi_a dt (csr_array): 2 where\n"
         "b > a and a + b is odd, within each interval."},
        {"stiffness_matrix", stiffness_matrix, METH_NOARGS,
         "stiffness_matrix($self, /)\n--\n\n"
         "The n x n matrix of int over each interval of phi_b' phi_a' dt (csr_array):\n"
         "(2/h) k(k + 1), k = min(a, b), where a + b is even and k >= 1."},
        {"upwind_matrix", as_method(upwind_matrix), METH_FASTCALL | METH_KEYWORDS,
         "upwind_matrix($self, periodic=False)\n--\n\n"
         "The n x n dG(p) time operator (csr_array): int u' v dt + (u(t_i+) - u(t_i-)) v(t_i+)\n"
         "summed over the intervals; interval 0 couples to interval n_t - 1 when periodic."},
        {"quadrature", as_method(quadrature), METH_FASTCALL | METH_KEYWORDS,
         "quadrature($self, points, kind='gauss')\n--\n\n"
         "(nodes, weights): float64 arrays of n_t*points, interval by interval, of the rule of\n"
         "`points` points on each interval: 'gauss', 'lobatto' (both ends) or 'radau' (right "
         "end)."},
        {"project", as_method(project), METH_FASTCALL | METH_KEYWORDS,
         "project($self, values)\n--\n\n"
         "Coefficients (n,) or (n, m) of the L2 projection onto the space, from samples at the\n"
         "quadrature(degree + 1, 'gauss') nodes, or from a callable f called once with them."},
        {"transfer_matrix", as_method(transfer_matrix_method), METH_FASTCALL | METH_KEYWORDS,
         "transfer_matrix($self, target)\n--\n\n"
         "The L2 projection onto the LegendreBasis `target` (same T, any degree and n_t) as a\n"
         "csr_array of shape (target's n, n): prolongation coarse.transfer_matrix(fine),\n"
         "restriction fine.transfer_matrix(coarse)."},
        {"lagrange_matrix", as_method(lagrange_matrix_method), METH_FASTCALL | METH_KEYWORDS,
         "lagrange_matrix($self, periodic=False)\n--\n\n"
         "The change of basis from the Lagrange space of the same degree and partition as a\n"
         "csr_array: the matrix of lagrange_to_legendre_basis_transformation(degree, n_t,\n"
         "periodic), bit for bit. Degrees 1 to 59: the Vandermonde matrix of equispaced nodes\n"
         "cannot be inverted in double precision beyond."},
    };
    return methods;
}

} // namespace velk::python
