// LegendreBasis.dg_solve and cg_solve: dG(q) and cG(q) for M u' + A u = f on the span of the
// space, solved interval by interval in the core (core/time_stepping/). This file converts M and A
// (any scipy.sparse array or matrix, or a dense array), u0, the source, the caller's `solve`
// factory and `out`, and runs the loop without the interpreter lock where the solver is velk's
// own. numpy and scipy are imported on first use.
#include "classes.hpp"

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

#include "core/checked_count.hpp"
#include "core/memory_limit.hpp"
#include "core/time_operators/partition_quadrature.hpp"
#include "core/time_stepping/galerkin_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velk::python {

namespace {

using BasisInstance = Instance<PiecewiseLegendre>;

// Both solvers go through galerkin_solve, which differs between them in the scheme and the call
// descriptor. It checks and converts the arguments, describes the system in a GalerkinProblem that
// refers to its local variables, and hands that to galerkin_steps together with a factoring object
// and the memory to fill. The loop calls back for source rows, for factors where the caller
// supplied a factory, and for interrupts. With velk's own LU the interpreter lock is released
// around the loop, so a callback that runs Python must take it back; with the caller's factory the
// lock stays held.
constexpr const char* class_name = "LegendreBasis";
constexpr const char* solve_params[] = {"M", "A", "u0", "source", "solve", "method", "out"};
constexpr std::size_t positional_params = 4; // solve, method and out are keyword-only
// The last number counts the required arguments, M, A and u0; the others arrive as null when left
// out.
constexpr CallDescriptor dg_call{"dg_solve", class_name, solve_params, 3};
constexpr CallDescriptor cg_call{"cg_solve", class_name, solve_params, 3};

// The lengths of the space's intervals, in order, from its partition: on a uniform space
// T/n_t for every interval, whatever its computed ends round to; on breakpoints each interval's
// right end minus its left. The stepping makes one set of factorisations per distinct length.
std::vector<double> interval_lengths(const PiecewiseLegendre& space) {
    require_memory(space.n_t, sizeof(double), "the interval lengths");
    const TimePartition partition = partition_of(space);
    std::vector<double> lengths(space.n_t);
    for (std::uint64_t i = 0; i < space.n_t; ++i) {
        lengths[i] = partition.length(i);
    }
    return lengths;
}

// The solve may run the caller's Python code for a long time, so it works on a copy of the record
// and holds no access to the instance meanwhile.
PiecewiseLegendre space_of(PyObject* self) {
    BasisInstance& basis = instance_of<PiecewiseLegendre>(self);
    ReadAccess access(basis.access);
    return basis.record;
}

[[noreturn]] void refuse(PyObject* type, const std::string& text) {
    throw_new(type, text.c_str());
}

std::string type_name(PyObject* object) {
    const Object name = type_qualname(object);
    return utf8_text(name.get());
}

// dtype_kind does not go through this helper, because there a missing attribute is an answer and
// not an error.
Object attribute(PyObject* object, const char* name) {
    return Object::steal(checked(PyObject_GetAttrString(object, name)));
}

Object call(PyObject* callable, PyObject* argument) {
    return Object::steal(checked(PyObject_CallOneArg(callable, argument)));
}

// numpy.ascontiguousarray(x, dtype=<dtype>) as a buffer of its values.
template <class Value>
std::vector<Value> contiguous_values(PyObject* array, const char* dtype) {
    PyObject* numpy = numpy_module("LegendreBasis.dg_solve");
    const Object function = attribute(numpy, "ascontiguousarray");
    const Object type = attribute(numpy, dtype);
    const Object converted = Object::steal(
        checked(PyObject_CallFunctionObjArgs(function.get(), array, type.get(), nullptr)));
    Py_buffer view{};
    if (PyObject_GetBuffer(converted.get(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        throw_pending();
    }
    // view.len is in bytes, so 24 bytes of float64 give 3 values. Value and the dtype name passed
    // by the caller must describe the same type, as the bytes are copied unchanged.
    std::vector<Value> values(static_cast<std::size_t>(view.len) / sizeof(Value));
    if (!values.empty()) { // an empty array's buffer may be null
        std::memcpy(values.data(), view.buf, values.size() * sizeof(Value));
    }
    PyBuffer_Release(&view);
    return values;
}

// The dtype kind of an array-like's dtype attribute ('f', 'i', 'c', ...), or 0 without one (a
// class such as a sparse matrix type has a descriptor there, not a dtype).
char dtype_kind(PyObject* object) {
    // Neither lookup is checked: an object without a dtype, or with one that has no kind, gives
    // null, which the single test below catches.
    const Object dtype = Object::steal(PyObject_GetAttrString(object, "dtype"));
    const Object kind =
        dtype ? Object::steal(PyObject_GetAttrString(dtype.get(), "kind")) : Object{};
    const char* text = kind && PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (text == nullptr) {
        // A failed lookup leaves an exception pending, which would surface in some later,
        // unrelated call if it were not cleared.
        PyErr_Clear();
        return 0;
    }
    // text points into the string held by kind, which is released on return, so the one character
    // is returned by value.
    return text[0];
}

// M or A: any scipy.sparse array or matrix, or anything numpy reads as a 2-d real array; summed
// duplicates, as compressed columns of float64.
SparseReal matrix_argument(const char* name, PyObject* given, const char* caller) {
    // Sparse and dense input take separate ways only as far as numpy.asarray; the checks on kind
    // and shape and the conversion through csc_array are common to both. The result is a matrix of
    // its own that shares no memory with the argument.
    PyObject* numpy = numpy_module(caller);
    PyObject* sparse = scipy_sparse_module(caller);
    const std::string argument = std::string("argument '") + name + "'";
    const Object issparse = attribute(sparse, "issparse");
    const bool is_sparse = PyObject_IsTrue(call(issparse.get(), given).get()) == 1;
    Object array = Object::borrow(given);
    if (!is_sparse) {
        const Object asarray = attribute(numpy, "asarray");
        // Not wrapped in checked: numpy's own error is dropped in favour of a TypeError that names
        // the argument and the type it was given.
        array = Object::steal(PyObject_CallOneArg(asarray.get(), given));
        if (!array) {
            PyErr_Clear();
            refuse(PyExc_TypeError, argument +
                                        ": must be a scipy.sparse array or matrix or a "
                                        "2-d real array, not " +
                                        type_name(given));
        }
    }
    // Complex is tested ahead of the other kinds to give a ValueError with advice. Object or
    // string arrays fall through to the TypeError below.
    const char kind = dtype_kind(array.get());
    if (kind == 'c') {
        refuse(PyExc_ValueError, argument + ": must be real, got complex values (solve the real "
                                            "and imaginary parts of a complex problem as a real "
                                            "system of twice the size)");
    }
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
        refuse(PyExc_TypeError,
               argument +
                   ": must be a scipy.sparse array or matrix or a 2-d "
                   "real array, not " +
                   type_name(given) +
                   (kind == 0 ? "" : " of dtype kind '" + std::string(1, kind) + "'"));
    }
    // A one-dimensional array of 3 values is refused here as having 1 dimension; numpy is not
    // asked to reshape anything.
    const Object shape = attribute(array.get(), "shape");
    if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2) {
        refuse(PyExc_ValueError,
               argument + ": must be a square 2-d matrix (m, m), got " +
                   std::to_string(PyTuple_Check(shape.get()) ? PyTuple_GET_SIZE(shape.get()) : 0) +
                   " dimensions");
    }
    const std::uint64_t rows = to_unsigned(PyTuple_GET_ITEM(shape.get(), 0));
    const std::uint64_t columns = to_unsigned(PyTuple_GET_ITEM(shape.get(), 1));
    if (rows != columns) {
        refuse(PyExc_ValueError, argument + ": must be square (m, m), got shape (" +
                                     std::to_string(rows) + ", " + std::to_string(columns) + ")");
    }
    // Rows and columns are cast to int for the triplets below, which is exact only under this
    // limit.
    if (rows > static_cast<std::uint64_t>(INT32_MAX)) {
        refuse(PyExc_ValueError, argument + ": more than 2**31 - 1 rows");
    }
    // csc_array accepts a dense 2-d array as well as a sparse one of another format, so from here
    // on there is one layout to read.
    const Object csc_type = attribute(sparse, "csc_array");
    const Object csc = call(csc_type.get(), array.get());
    const std::vector<std::int64_t> indptr =
        contiguous_values<std::int64_t>(attribute(csc.get(), "indptr").get(), "int64");
    const std::vector<std::int64_t> indices =
        contiguous_values<std::int64_t>(attribute(csc.get(), "indices").get(), "int64");
    const std::vector<double> data =
        contiguous_values<double>(attribute(csc.get(), "data").get(), "float64");
    // Positions within the compressed arrays must fit 32 bits too: CallerFactoring::make passes
    // such index arrays on as int32.
    if (data.size() > static_cast<std::size_t>(INT32_MAX)) {
        refuse(PyExc_ValueError, argument + ": more than 2**31 - 1 stored entries");
    }
    std::vector<Eigen::Triplet<double, int>> entries;
    entries.reserve(data.size());
    // Column j owns the entries indptr[j] up to but not including indptr[j + 1]: with indptr 0, 2,
    // 3 column 0 has entries 0 and 1, and column 1 has entry 2. Writing column + 1 < size, not
    // column < size - 1, avoids wrapping on an empty indptr.
    for (std::size_t column = 0; column + 1 < indptr.size(); ++column) {
        for (std::int64_t k = indptr[column]; k < indptr[column + 1]; ++k) {
            const double value = data[static_cast<std::size_t>(k)];
            if (!std::isfinite(value)) {
                refuse(PyExc_ValueError, argument + ": holds non-finite values (NaN or infinity)");
            }
            entries.emplace_back(static_cast<int>(indices[static_cast<std::size_t>(k)]),
                                 static_cast<int>(column), value);
        }
    }
    const auto m = static_cast<Eigen::Index>(rows);
    SparseReal matrix(m, m);
    // Entries at the same position are added up: 1.0 and 2.0 both at (0, 0) give 3.0. The order of
    // the triplets does not matter.
    matrix.setFromTriplets(entries.begin(), entries.end());
    matrix.makeCompressed();
    return matrix;
}

// Written as Python prints tuples: (3, 2), and (3,) with the trailing comma for one dimension.
std::string shape_text(const ArrayShape& shape) {
    std::string text = "(";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        text += (d > 0 ? ", " : "") + std::to_string(shape[d]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

void check_finite(const std::vector<double>& values, const char* name) {
    for (const double value : values) {
        if (!std::isfinite(value)) {
            refuse(PyExc_ValueError, std::string("argument '") + name +
                                         "': holds non-finite values (NaN or infinity)");
        }
    }
}

// u0: m float64 values, real and finite.
std::vector<double> initial_value(PyObject* given, std::uint64_t m) {
    // A plain Python complex number has no dtype, so dtype_kind gives 0 for it and it needs a test
    // of its own.
    if (dtype_kind(given) == 'c' || PyComplex_Check(given)) {
        refuse(PyExc_ValueError, "argument 'u0': must be real, got complex values");
    }
    Float64Input input(given, "u0");
    const ArrayShape shape = input.shape();
    if (shape.size() != 1 || shape[0] != m) {
        refuse(PyExc_ValueError, "argument 'u0': needs shape (" + std::to_string(m) +
                                     ",), one value per row of M, got shape " + shape_text(shape));
    }
    // The values are copied before the solve writes anything, so out may share memory with the
    // array given as u0.
    std::vector<double> values(m);
    gather(input.elements(), 0, m, values.data());
    check_finite(values, "u0");
    return values;
}

// Leaving the argument out and passing 'auto' are the same. None is not: it is no string and gets
// the TypeError.
StepMethod method_argument(PyObject* given, GalerkinScheme scheme, std::uint64_t degree) {
    if (given == nullptr) {
        return automatic_method(scheme, degree);
    }
    if (!PyUnicode_Check(given)) {
        refuse(PyExc_TypeError, "argument 'method': must be 'auto', 'eig', 'schur' or 'block', "
                                "not " +
                                    type_name(given));
    }
    const std::string text = utf8_text(given);
    if (text == "auto") {
        return automatic_method(scheme, degree);
    }
    if (text == "eig") {
        return StepMethod::eig;
    }
    if (text == "schur") {
        return StepMethod::schur;
    }
    if (text == "block") {
        return StepMethod::block;
    }
    refuse(PyExc_ValueError,
           "argument 'method': must be 'auto', 'eig', 'schur' or 'block', got '" + text + "'");
}

// A float64 numpy array over a copy of `values` (reshaped to the complex128 view when `complex`).
Object numpy_copy(std::span<const double> values, bool complex) {
    // The array owns its copy, so Python code may keep it or write into it without touching the
    // solver's memory.
    Object array =
        numpy_array(std::vector<double>(values.begin(), values.end()), ArrayShape{values.size()});
    if (!complex) {
        return array;
    }
    // Complex values lie as pairs of real and imaginary part, so viewing the doubles 1, 2, 3, 4 as
    // complex128 gives the two values 1+2j and 3+4j and halves the length.
    const Object view = attribute(array.get(), "view");
    const Object type = attribute(numpy_module("LegendreBasis.dg_solve"), "complex128");
    return call(view.get(), type.get());
}

// A factor of the caller's: s(b) for 1-d b, called with the interpreter lock held.
class CallerFactor final : public SparseFactor {
public:
    // complex_ records the type of the factorised matrix, which decides whether the real or the
    // complex solve below belongs to this factor. The object holds its own reference to s.
    CallerFactor(Object solver, bool complex) : solver_(std::move(solver)), complex_(complex) {}
    using SparseFactor::solve;
    void solve(std::span<double> b) const override {
        if (complex_) {
            SparseFactor::solve(b);
        }
        run(b, false);
    }
    void solve(std::span<std::complex<double>> b) const override {
        if (!complex_) {
            SparseFactor::solve(b);
        }
        // std::complex<double> is laid out as two doubles, real part first, so m complex values
        // can be passed on as 2 * m doubles.
        run(std::span<double>(reinterpret_cast<double*>(b.data()), 2 * b.size()), true);
    }

private:
    // s gets a copy of b, and its result is written over b only after its kind, shape and size
    // have been checked; a refused result leaves b as it was.
    void run(std::span<double> b, bool complex) const {
        const Object right_side = numpy_copy(b, complex);
        const Object x = call(solver_.get(), right_side.get());
        const std::size_t m = complex ? b.size() / 2 : b.size();
        // Converting to float64 would drop the imaginary parts, so this has to be caught first.
        // The other way round is fine: a real x for a complex matrix is widened to complex128.
        if (!complex && dtype_kind(x.get()) == 'c') {
            refuse(PyExc_ValueError, "argument 'solve': s(b) returned complex values for a real "
                                     "matrix and a real b");
        }
        // x as a contiguous array of b's type, then its values as float64 pairs where complex.
        PyObject* numpy = numpy_module("LegendreBasis.dg_solve");
        const Object function = attribute(numpy, "ascontiguousarray");
        const Object type = attribute(numpy, complex ? "complex128" : "float64");
        const Object converted = Object::steal(
            checked(PyObject_CallFunctionObjArgs(function.get(), x.get(), type.get(), nullptr)));
        // The test is on the array before it is viewed as float64, where the length still counts
        // unknowns. A column of shape (m, 1) is refused, while for m = 1 a plain number passes, as
        // ascontiguousarray gives it one dimension.
        check_shape(converted.get(), m);
        // The float64 view doubles the length: m = 2 complex values become 4 doubles, the size of
        // b in that case.
        const Object values = complex ? call(attribute(converted.get(), "view").get(),
                                             attribute(numpy, "float64").get())
                                      : converted;
        const std::vector<double> read = contiguous_values<double>(values.get(), "float64");
        check_equal(read.size(), b.size(), "the values of s(b)");
        std::memcpy(b.data(), read.data(), b.size() * sizeof(double));
    }

    static void check_shape(PyObject* x, std::size_t m) {
        const Object shape = attribute(x, "shape");
        if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 1 ||
            PyLong_AsSize_t(PyTuple_GET_ITEM(shape.get(), 0)) != m) {
            refuse(PyExc_ValueError, "argument 'solve': s(b) must return x of shape (" +
                                         std::to_string(m) + ",) like b, got shape " +
                                         utf8_text(Object::steal(PyObject_Str(shape.get())).get()));
        }
    }

    Object solver_;
    bool complex_;
};

// The caller's factory: solve(S) with S a scipy.sparse.csc_array, once per matrix.
class CallerFactoring final : public SparseFactoring {
public:
    // factory is borrowed: the arguments of the running call keep it alive, so this object must
    // not outlive that call.
    explicit CallerFactoring(PyObject* factory) : factory_(factory) {}
    std::unique_ptr<SparseFactor> factor(const SparseReal& S, const std::string& what) override {
        return make(S, false, what);
    }
    std::unique_ptr<SparseFactor> factor(const SparseComplex& S, const std::string& what) override {
        return make(S, true, what);
    }
    // factor and the factors it returns call Python without taking the interpreter lock, so they
    // have to run on the thread that holds it, one after another.
    bool side_by_side() const override { return false; }

private:
    template <class Matrix>
    std::unique_ptr<SparseFactor> make(const Matrix& S, bool complex, const std::string& what) {
        // The values and row indices are read as count consecutive entries, so S must be in
        // compressed form, and by columns, since outerSize is used as the number of columns.
        const auto count = static_cast<std::size_t>(S.nonZeros());
        const auto* first = reinterpret_cast<const double*>(S.valuePtr());
        const Object data = numpy_copy({first, complex ? 2 * count : count}, complex);
        const auto columns = static_cast<std::size_t>(S.outerSize());
        Object indices =
            numpy_array(std::vector<std::int32_t>(S.innerIndexPtr(), S.innerIndexPtr() + count),
                        ArrayShape{count});
        // One more entry than there are columns: the last is the total count, which closes the
        // last column.
        Object indptr = numpy_array(
            std::vector<std::int32_t>(S.outerIndexPtr(), S.outerIndexPtr() + columns + 1),
            ArrayShape{columns + 1});
        PyObject* sparse = scipy_sparse_module("LegendreBasis.dg_solve");
        const Object csc_type = attribute(sparse, "csc_array");
        const Object arrays =
            Object::steal(checked(PyTuple_Pack(3, data.get(), indices.get(), indptr.get())));
        // The shape is passed explicitly because scipy would otherwise infer the number of rows
        // from the largest row index, which falls short when the last rows are empty.
        const Object shape = Object::steal(checked(Py_BuildValue("(nn)", S.rows(), S.cols())));
        const Object keywords =
            Object::steal(checked(Py_BuildValue("{s:O}", "shape", shape.get())));
        // csc_array takes (data, indices, indptr) as a single argument, hence a tuple within the
        // tuple of positional arguments.
        const Object positional = Object::steal(checked(PyTuple_Pack(1, arrays.get())));
        const Object matrix =
            Object::steal(checked(PyObject_Call(csc_type.get(), positional.get(), keywords.get())));
        // A factory that returns a solution or a matrix, and not a function, is caught here, where
        // what can still say which matrix was being factorised, and not at the first solve.
        Object solver = call(factory_, matrix.get());
        if (PyCallable_Check(solver.get()) == 0) {
            refuse(PyExc_TypeError, "argument 'solve': solve(S) must return a callable s with "
                                    "x = s(b), got " +
                                        type_name(solver.get()) + " for " + what);
        }
        return std::make_unique<CallerFactor>(std::move(solver), complex);
    }

    PyObject* factory_;
};

// A callable source f(t) -> (len(t), m), projected a chunk of intervals at a time as the loop
// reaches them (so that no (n, m) projection is held): f is called with the Gauss nodes of
// about 2^16 values' worth of intervals, with the interpreter lock held (taken back for that
// moment where the loop released it). The coefficients equal those of project(f) bit for bit:
// each interval's projection depends on its own samples alone.
class ProjectedSource {
public:
    ProjectedSource(PyObject* f, const PiecewiseLegendre& space, std::uint64_t m)
        : f_(f), space_(space), m_(m), order_(space.degree + 1) {
        // The degree is checked ahead of the allocations, so an unsupported one ends the call
        // before f has been run.
        check_projection_degree(space.degree);
        const std::uint64_t n = coefficient_count(space);
        require_memory(n, 2 * sizeof(double), "the quadrature nodes of the source");
        nodes_.resize(n);
        std::vector<double> weights(n);
        // The nodes of the whole space are computed once and kept; the weights are a by-product
        // that is dropped when the constructor ends.
        write_partition_quadrature(space, reference_rule(QuadratureKind::gauss, order_), nodes_,
                                   weights);
        // For degree 1 and m = 1000 an interval takes 2000 values, and 65536 / 2000 gives chunks
        // of 32 intervals. For m = 100000 the quotient is 0 and is raised to 1, so one interval is
        // the least. The max with 1 avoids a division by zero when m is 0.
        const std::uint64_t per_interval = std::max<std::uint64_t>(order_ * m, 1);
        chunk_ = std::clamp<std::uint64_t>((std::uint64_t{1} << 16) / per_interval, 1, space.n_t);
    }

    // Null, the initial state, means that the calling thread holds the interpreter lock and f can
    // be called directly. Otherwise the pointer must stay valid for as long as load is called.
    void set_unlocked(ReleasedLock* unlocked) { unlocked_ = unlocked; }

    // Rows a = 0 .. r-1 of interval i into `rows` (r x m).
    void load(std::uint64_t i, std::span<double> rows) {
        // Before the first call count_ is 0, so no interval counts as loaded. Going through the
        // intervals in order calls f once per chunk; stepping back to an earlier chunk would call
        // it again.
        if (i < first_ || i >= first_ + count_) {
            if (unlocked_ != nullptr) {
                unlocked_->with_lock([&] { project_chunk(i); });
            } else {
                project_chunk(i);
            }
        }
        // The number of rows wanted follows from the span: cG asks for degree of the degree + 1
        // projected rows. m_ is not 0 here, because galerkin_solve returns early when there are no
        // components.
        const std::uint64_t r = rows.size() / m_;
        for (std::uint64_t a = 0; a < r; ++a) {
            // Within the chunk the coefficients are laid out as in a space of count_ intervals.
            // With first_ = 32 and count_ = 32, row a = 1 of interval 33 is row 1 + 32 = 33 of the
            // chunk.
            const double* from = coefficients_.data() + ((i - first_) + count_ * a) * m_;
            std::copy(from, from + m_, rows.data() + a * m_);
        }
    }

private:
    void project_chunk(std::uint64_t i) {
        first_ = i;
        // The last chunk may be shorter: 70 intervals in chunks of 32 are taken as 32, 32 and 6.
        count_ = std::min(chunk_, space_.n_t - i);
        const std::uint64_t samples = count_ * order_;
        // f receives a fresh array for each chunk, so it may modify or keep its argument without
        // changing nodes_.
        Float64Result nodes({samples}, "the quadrature nodes of the source");
        // Nodes are stored interval by interval, order_ of them each, so the chunk's nodes form
        // one consecutive run.
        std::copy_n(nodes_.data() + first_ * order_, samples, nodes.values().data());
        const Object node_array = nodes.take();
        const Object values = call(f_, node_array.get());
        if (dtype_kind(values.get()) == 'c') {
            refuse(PyExc_ValueError, "argument 'source': f(t) must be real, got complex values");
        }
        Float64Input input(values.get(), "source (the result of source(t))");
        const ArrayShape shape = input.shape();
        if (shape.size() != 2 || shape[0] != samples || shape[1] != m_) {
            refuse(PyExc_ValueError, "argument 'source': f(t) must return shape (len(t), m) = (" +
                                         std::to_string(samples) + ", " + std::to_string(m_) +
                                         "), got shape " + shape_text(shape));
        }
        const StridedDoubles& e = input.elements();
        SampleMatrix matrix;
        matrix.data = reinterpret_cast<const double*>(e.base);
        matrix.rows = samples;
        matrix.columns = m_;
        // Strides count bytes and the steps count doubles: a Fortran-ordered result of shape (64,
        // 10) has strides 8 and 512, which become steps 1 and 64. No copy into row order is
        // needed.
        matrix.row_step = e.strides[0] / static_cast<std::ptrdiff_t>(sizeof(double));
        matrix.column_step = e.strides[1] / static_cast<std::ptrdiff_t>(sizeof(double));
        // The projection of an interval depends on its samples alone: a uniform space of the
        // chunk's intervals projects them as the whole space would.
        const PiecewiseLegendre part{space_.degree, count_, 1.0, TimePartition()};
        coefficients_.resize(samples * m_);
        project_samples(part, matrix, coefficients_);
        // Testing the coefficients covers the samples too, since a NaN or an infinity among them
        // carries through the sums, and it also catches an overflow within the projection.
        for (const double value : coefficients_) {
            if (!std::isfinite(value)) {
                refuse(PyExc_ValueError, "argument 'source': f(t) gave non-finite values");
            }
        }
    }

    PyObject* f_;
    PiecewiseLegendre space_;
    std::uint64_t m_;
    std::uint64_t order_;
    std::uint64_t chunk_ = 1;
    std::vector<double> nodes_;
    std::vector<double> coefficients_;
    // coefficients_ holds the intervals first_ up to but not including first_ + count_; the three
    // change together in project_chunk.
    std::uint64_t first_ = 0;
    std::uint64_t count_ = 0;
    ReleasedLock* unlocked_ = nullptr;
};

// The writable C-contiguous (n, m) float64 array `out`.
void check_out(const FloatBuffer& out, std::uint64_t n, std::uint64_t m) {
    const StridedDoubles& e = out.elements();
    // The dimension is compared first, so shape[1] is read only where there are two.
    const bool shaped = e.ndim == 2 && static_cast<std::uint64_t>(e.shape[0]) == n &&
                        static_cast<std::uint64_t>(e.shape[1]) == m;
    // The solution is written through one flat span of n * m doubles, so a transposed or sliced
    // array cannot be used, even when its shape fits.
    if (!shaped || !is_contiguous(e)) {
        ArrayShape shape;
        for (int d = 0; d < e.ndim; ++d) {
            shape.push_back(static_cast<std::uint64_t>(e.shape[static_cast<std::size_t>(d)]));
        }
        refuse(PyExc_ValueError,
               "argument 'out': needs a writable C-contiguous float64 array of shape (" +
                   std::to_string(n) + ", " + std::to_string(m) + "), got shape " +
                   shape_text(shape) + (shaped ? " that is not C-contiguous" : ""));
    }
}

// The steps run from cheap checks to expensive ones, and the arguments are converted before the
// loop starts. The objects the loop uses are locals of this function, so the problem and its
// callbacks are valid only until it returns.
PyObject* galerkin_solve(GalerkinScheme scheme, const CallDescriptor& descriptor,
                         const char* caller, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        // This has to come before bind, which takes all seven names in order and would accept a
        // fifth positional argument as solve. PyVectorcall_NARGS removes the flag bit that may be
        // set in nargs.
        if (static_cast<std::size_t>(PyVectorcall_NARGS(nargs)) > positional_params) {
            const std::string text = std::string(descriptor.name) +
                                     "() takes from 3 to 4 positional arguments but " +
                                     std::to_string(PyVectorcall_NARGS(nargs)) +
                                     " were given (solve, method and out are keyword-only)";
            refuse(PyExc_TypeError, text);
        }
        const auto bound = bind<7>(descriptor, args, nargs, kwnames);
        const PiecewiseLegendre space = space_of(self);
        // Both modules are requested up front, so a missing scipy is reported before any matrix is
        // converted.
        numpy_module(caller);
        scipy_sparse_module(caller);
        // cG tests with degree - 1 and so has degree rows per interval; for degree 0 there would
        // be no equation left to advance the solution.
        if (scheme == GalerkinScheme::continuous && space.degree == 0) {
            refuse(PyExc_ValueError, "cg_solve needs degree >= 1 (a continuous piecewise constant "
                                     "cannot change): use dg_solve for degree 0, or a "
                                     "LegendreBasis of degree >= 1");
        }
        const StepMethod method = method_argument(bound[5], scheme, space.degree);
        PyObject* factory = bound[4] == Py_None ? nullptr : bound[4];
        if (factory != nullptr && PyCallable_Check(factory) == 0) {
            refuse(PyExc_TypeError, "argument 'solve': must be None or a callable solve(S) that "
                                    "returns s with x = s(b), not " +
                                        type_name(factory));
        }
        const SparseReal M = matrix_argument("M", bound[0], caller);
        const SparseReal A = matrix_argument("A", bound[1], caller);
        // matrix_argument has already made sure that each matrix is square, so comparing the row
        // counts compares the shapes.
        if (A.rows() != M.rows()) {
            refuse(PyExc_ValueError,
                   "argument 'A': must have the shape of M, (" + std::to_string(M.rows()) + ", " +
                       std::to_string(M.rows()) + "), got (" + std::to_string(A.rows()) + ", " +
                       std::to_string(A.rows()) + ")");
        }
        const auto m = static_cast<std::uint64_t>(M.rows());
        const std::vector<double> u0 = initial_value(bound[2], m);
        const std::uint64_t n = coefficient_count(space);
        const std::uint64_t size = checked_product(n, m, "n*m");
        // The number of source rows used per interval: for degree 2 it is 3 in dG and 2 in cG.
        const std::uint64_t r =
            scheme == GalerkinScheme::discontinuous ? space.degree + 1 : space.degree;

        // The source: an (n, m) array, or a callable projected as the loop goes.
        PyObject* source = bound[3] == Py_None ? nullptr : bound[3];
        std::optional<ProjectedSource> projected;
        std::optional<Float64Input> source_input;
        // Callables are tested first, so an array-like object that can also be called is treated
        // as f(t).
        if (source != nullptr && PyCallable_Check(source) != 0) {
            projected.emplace(source, space, m);
        } else if (source != nullptr) {
            if (dtype_kind(source) == 'c') {
                refuse(PyExc_ValueError, "argument 'source': must be real, got complex values");
            }
            source_input.emplace(source, "source");
            const ArrayShape shape = source_input->shape();
            // n counts degree + 1 rows per interval for both schemes, so cG too needs the full
            // array, although it reads just the first degree rows of each interval.
            if (shape.size() != 2 || shape[0] != n || shape[1] != m) {
                refuse(PyExc_ValueError,
                       "argument 'source': needs the (n, m) = (" + std::to_string(n) + ", " +
                           std::to_string(m) +
                           ") coefficients of f in this space (such as project(f) gives) or a "
                           "callable f(t) -> (len(t), m), got an array of shape " +
                           shape_text(shape));
            }
        }
        std::optional<FloatBuffer> out;
        std::optional<Float64Result> result;
        if (bound[6] != nullptr && bound[6] != Py_None) {
            convert("out", bound[6], [&](PyObject* object) {
                out.emplace(object, BufferUse::write, "out");
                return true;
            });
            check_out(*out, n, m);
            // Using the very same elements is allowed, as each interval's source is read before
            // its rows are written. In any other overlap, such as a shifted or reversed view,
            // writing one interval would change source rows that are still to be read.
            if (source_input && may_overlap(out->elements(), source_input->elements()) &&
                !same_elements(out->elements(), source_input->elements())) {
                refuse(PyExc_ValueError, "argument 'out': shares memory with the source in "
                                         "another layout; pass a separate array");
            }
        } else {
            result.emplace(ArrayShape{n, m}, "the solution's coefficients");
        }
        const std::span<double> target =
            out ? std::span<double>(reinterpret_cast<double*>(simplified(out->elements()).base),
                                    size)
                : result->values();

        // This follows the argument checks, so wrong input is reported for empty problems as well.
        // It also keeps m = 0 away from ProjectedSource::load, which divides by m.
        if (size == 0) {
            // No intervals or no components: nothing to solve, however many intervals.
            return out ? Object::borrow(bound[6]) : result->take();
        }
        const std::vector<double> lengths = interval_lengths(space);
        // The matrices are passed as pointers and the source as a callback over local variables.
        // If there is no source the callback stays unset, which is how a missing f reaches the
        // loop.
        GalerkinProblem problem;
        problem.scheme = scheme;
        problem.degree = space.degree;
        problem.lengths = lengths;
        problem.M = &M;
        problem.A = &A;
        problem.u0 = u0;
        if (projected) {
            problem.source = [&](std::uint64_t i, std::span<double> rows) {
                projected->load(i, rows);
            };
        } else if (source_input) {
            // Rows i + n_t*a for a < r, read where they are; the row of interval i is read before
            // any row of it is written, so out may be the source itself.
            const StridedDoubles& e = source_input->elements();
            const std::ptrdiff_t row_step = e.strides[0];
            const std::ptrdiff_t column_step = e.strides[1];
            // The two steps are captured by value because they are locals of this block, and the
            // callback runs after the block has ended.
            problem.source = [&, row_step, column_step](std::uint64_t i, std::span<double> rows) {
                for (std::uint64_t a = 0; a < r; ++a) {
                    // With n_t = 4, interval 1 finds its row for a = 2 at 1 + 4 * 2 = 9. The steps
                    // are in bytes and may be negative, hence the signed arithmetic on a byte
                    // pointer.
                    const std::byte* row =
                        e.base + static_cast<std::ptrdiff_t>(i + space.n_t * a) * row_step;
                    for (std::uint64_t c = 0; c < m; ++c) {
                        double value = 0.0;
                        std::memcpy(&value, row + static_cast<std::ptrdiff_t>(c) * column_step,
                                    sizeof(double));
                        // Values are checked as they are reached, not in a pass up front, so a NaN
                        // in a late interval ends the solve after earlier ones have been computed,
                        // and out may then be partly filled.
                        if (!std::isfinite(value)) {
                            // A C++ exception and not refuse, because this callback may run
                            // without the interpreter lock, where no Python exception may be set.
                            throw Refusal("argument 'source': holds non-finite values (NaN or "
                                          "infinity)");
                        }
                        rows[a * m + c] = value;
                    }
                }
            };
        }
        InterruptCheck interrupt(size);
        if (factory == nullptr) {
            EigenSparseLU factoring;
            // Declared before unlocked, so it is destroyed after it: the buffers stay listed until
            // the lock has been taken back.
            const UnlockedBatch listed(
                {source_input ? &source_input->buffer() : nullptr, out ? &*out : nullptr, nullptr});
            ReleasedLock unlocked;
            // The projection calls Python from within the loop, so it must learn of the released
            // lock before the first step; otherwise it would call f without holding it.
            if (projected) {
                projected->set_unlocked(&unlocked);
            }
            galerkin_steps(problem, method, factoring, target,
                           [&] { return interrupt.interrupted(unlocked); });
        } else {
            // No lock is released here: the factory, its factors and a callable source are all
            // Python code. The projection's lock pointer stays null, so it calls f directly.
            CallerFactoring factoring(factory);
            galerkin_steps(problem, method, factoring, target,
                           [&] { return interrupt.interrupted(); });
        }
        // The caller gets back the object passed as out, with a new reference, and not a new array
        // over the same memory.
        if (out) {
            return Object::borrow(bound[6]);
        }
        return result->take();
    });
}

PyObject* dg_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return galerkin_solve(GalerkinScheme::discontinuous, dg_call, "LegendreBasis.dg_solve", self,
                          args, nargs, kwnames);
}

PyObject* cg_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return galerkin_solve(GalerkinScheme::continuous, cg_call, "LegendreBasis.cg_solve", self, args,
                          nargs, kwnames);
}

} // namespace

// The table is static because the returned span points into it. In each text, the signature line
// followed by -- is the form from which Python takes the signature shown by help and inspect;
// changing a parameter means changing solve_params and this line together.
std::span<const PyMethodDef> legendre_basis_solver_methods() {
    static const PyMethodDef methods[] = {
        {"dg_solve", as_method(dg_solve), METH_FASTCALL | METH_KEYWORDS,
         "dg_solve($self, M, A, u0, source=None, *, solve=None, method='auto', out=None)\n--\n\n"
         "The (n, m) Legendre coefficients of the dG(degree) solution of M u' + A u = f on the\n"
         "span of the space with u(t_0) = u0, solved interval by interval. source: None, the\n"
         "(n, m) coefficients of f, or a callable f(t) -> (len(t), m); solve: None (velk's sparse\n"
         "LU) or a factory solve(S) -> s with x = s(b); method: 'auto', 'eig', 'schur' or\n"
         "'block'; out: a writable C-contiguous (n, m) float64 array to fill and return."},
        {"cg_solve", as_method(cg_solve), METH_FASTCALL | METH_KEYWORDS,
         "cg_solve($self, M, A, u0, source=None, *, solve=None, method='auto', out=None)\n--\n\n"
         "The (n, m) Legendre coefficients of the cG(degree) solution (continuous, piecewise of\n"
         "the degree, tested with degree - 1) of M u' + A u = f with u(t_0) = u0; degree >= 1.\n"
         "Arguments as for dg_solve."},
    };
    return methods;
}

} // namespace velk::python
