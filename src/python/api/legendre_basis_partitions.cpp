// LegendreBasis spaces made from another one's partition: a window of some of its intervals (with
// the rows of its coefficients that belong to it) and a refinement at midpoints. numpy is imported
// on first use.
#include "classes.hpp"

#include "python/binding/argument_conversion.hpp"
#include "python/binding/call_binding.hpp"
#include "python/binding/class_instance.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/numpy_results.hpp"
#include "python/binding/result_objects.hpp"

#include "core/checked_count.hpp"
#include "core/memory_limit.hpp"
#include "core/time_partition/derived_partitions.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace velk::python {

namespace {

// Both entry points follow the same path: bind the arguments, copy the space's record out of the
// instance, work on that copy and its partition, and pass a new space to restore_legendre_basis.
// The window path turns two indices into a shorter partition plus a list of row numbers. The
// refine path reduces whatever marks it was given to one flag per interval before the partition is
// rebuilt. Each runs inside guarded, and the helpers report bad input by throwing.
constexpr const char* class_name = "LegendreBasis";
constexpr const char* window_params[] = {"first", "stop"};
constexpr const char* refine_params[] = {"marked"};
// The last number counts the required arguments: window needs both of its own, while refine may be
// called with none, in which case bound[0] is null.
constexpr CallDescriptor window_call{"window", class_name, window_params, 2};
constexpr CallDescriptor refine_call{"refine", class_name, refine_params, 0};

// The record is copied while the ReadAccess object lives; the caller then works on its own copy,
// so no access is held while numpy or a conversion runs Python code.
PiecewiseLegendre space_of(PyObject* self) {
    Instance<PiecewiseLegendre>& basis = instance_of<PiecewiseLegendre>(self);
    ReadAccess access(basis.access);
    return basis.record;
}

// An interval index: any int (or __index__); a negative one is a ValueError naming the argument,
// one beyond 64 bits the largest count (out of range for every space).
std::uint64_t interval_index(const char* name, PyObject* given) {
    // PyNumber_Index takes ints and objects with __index__ but refuses floats, so 2.0 is an error
    // and not the index 2.
    const Object index = convert(name, given, [](PyObject* object) {
        return Object::steal(checked(PyNumber_Index(object)));
    });
    int overflow = 0;
    // A value that does not fit long long sets overflow to 1 or -1 and returns -1 without raising.
    // A returned -1 is therefore a failure only when an exception is pending; otherwise it goes on
    // to the sign check.
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        throw_pending();
    }
    // Two ways to be negative: below -2**63, where overflow is -1, or an ordinary value such as
    // -3, where overflow is 0.
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        const Object text = Object::steal(checked(PyUnicode_FromFormat(
            "argument '%s': must be an interval index, 0 or more, got %R", name, index.get())));
        throw_new(PyExc_ValueError, utf8_text(text.get()).c_str());
    }
    // From 2**63 on overflow is 1 and the result is UINT64_MAX, even for values that an unsigned
    // 64-bit integer could hold.
    return overflow > 0 ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

PyObject* window(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(window_call, args, nargs, kwnames);
        const PiecewiseLegendre space = space_of(self);
        const std::uint64_t first = interval_index("first", bound[0]);
        const std::uint64_t stop = interval_index("stop", bound[1]);
        // numpy is needed for the rows array at the end; asking for it here lets a failed import
        // end the call before the partition and the rows are built.
        numpy_module("LegendreBasis.window");
        // This comes before stop - first is formed below: the difference is unsigned, so stop <
        // first would wrap to a huge count.
        const TimePartition part = window_partition(partition_of(space), first, stop);
        const std::uint64_t count =
            checked_product(stop - first, space.degree + 1, "the window's coefficients");
        require_memory(count, sizeof(std::int64_t), "the rows of the window");
        std::vector<std::int64_t> rows(count);
        // Coefficient a of interval i is row i + n_t*a. With n_t = 10, degree 1 and the window 2
        // .. 5, count is 3 * 2 = 6 and the rows are 2, 3, 4, 12, 13, 14.
        write_window_rows(space.n_t, space.degree, first, stop, rows);
        // rows is moved into the array here, so its shape is taken from count.
        Object pair[] = {restore_legendre_basis(legendre_space(space.degree, part)),
                         numpy_array(std::move(rows), {count})};
        return tuple_of(pair);
    });
}

[[noreturn]] void refuse_marks(PyObject* type, const std::string& text) {
    throw_new(type, ("argument 'marked': " + text).c_str());
}

std::string shape_text(PyObject* array) {
    const Object shape = Object::steal(checked(PyObject_GetAttrString(array, "shape")));
    const Object text = Object::steal(checked(PyObject_Repr(shape.get())));
    return utf8_text(text.get());
}

// numpy.ascontiguousarray(array, dtype=numpy.<dtype>), its bytes read while `read` runs.
template <class Read>
void read_as(PyObject* numpy, PyObject* array, const char* dtype, Read&& read) {
    const Object type = Object::steal(checked(PyObject_GetAttrString(numpy, dtype)));
    const Object function =
        Object::steal(checked(PyObject_GetAttrString(numpy, "ascontiguousarray")));
    PyObject* call_args[] = {array, type.get()};
    const Object contiguous =
        Object::steal(checked(PyObject_Vectorcall(function.get(), call_args, 2, nullptr)));
    Py_buffer view;
    if (PyObject_GetBuffer(contiguous.get(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        throw_pending();
    }
    // release is declared after contiguous and so destroyed first: the buffer is given back while
    // its array is still held, also when read throws, as the index check in marks_from does.
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    read(view.buf, static_cast<std::uint64_t>(view.len));
}

// The marks of refine: None marks every interval; a bool array has one flag per interval; an
// array of integers names intervals (repeats allowed). Anything numpy turns into such an array
// is taken; an empty one marks nothing.
std::unique_ptr<bool[]> marks_from(PyObject* given, std::uint64_t n_t) {
    require_memory(n_t, sizeof(bool), "the marks of the intervals");
    std::unique_ptr<bool[]> marks(new bool[n_t]);
    // given is null when the argument was left out and None when passed as such; both mean every
    // interval, and numpy is not touched.
    const bool all = given == nullptr || given == Py_None;
    std::fill(marks.get(), marks.get() + n_t, all);
    if (all) {
        return marks;
    }
    PyObject* numpy = numpy_module("LegendreBasis.refine");
    const Object asarray = Object::steal(checked(PyObject_GetAttrString(numpy, "asarray")));
    const Object array = Object::steal(checked(PyObject_CallOneArg(asarray.get(), given)));
    const Object ndim_object = Object::steal(checked(PyObject_GetAttrString(array.get(), "ndim")));
    const Object size_object = Object::steal(checked(PyObject_GetAttrString(array.get(), "size")));
    const long ndim = PyLong_AsLong(ndim_object.get());
    const long long size = PyLong_AsLongLong(size_object.get());
    if (PyErr_Occurred()) {
        throw_pending();
    }
    if (ndim != 1) {
        refuse_marks(PyExc_ValueError, "must be one-dimensional (n_t flags or interval indices), "
                                       "got shape " +
                                           shape_text(array.get()));
    }
    // This must precede the dtype check: numpy makes a float64 array of an empty list, which would
    // otherwise be refused as not being integers.
    if (size == 0) {
        return marks; // no indices
    }
    const Object dtype = Object::steal(checked(PyObject_GetAttrString(array.get(), "dtype")));
    const Object kind_object = Object::steal(checked(PyObject_GetAttrString(dtype.get(), "kind")));
    const char* kind = PyUnicode_AsUTF8(kind_object.get());
    if (kind == nullptr) {
        throw_pending();
    }
    // Flags are matched to intervals by position, hence the exact length. A plain list such as
    // [True, False] arrives here too, as numpy gives it the bool dtype.
    if (std::strcmp(kind, "b") == 0) {
        if (static_cast<std::uint64_t>(size) != n_t) {
            refuse_marks(PyExc_ValueError,
                         "a bool array needs one flag per interval: " + std::to_string(n_t) +
                             " here, got " + std::to_string(size));
        }
        read_as(numpy, array.get(), "bool_", [&](const void* data, std::uint64_t bytes) {
            check_equal(bytes, n_t, "bytes of the bool marks");
            const auto* flags = static_cast<const unsigned char*>(data);
            for (std::uint64_t i = 0; i < n_t; ++i) {
                marks[i] = flags[i] != 0;
            }
        });
        return marks;
    }
    const bool is_signed = std::strcmp(kind, "i") == 0;
    if (!is_signed && std::strcmp(kind, "u") != 0) {
        const Object name = Object::steal(checked(PyObject_Str(dtype.get())));
        refuse_marks(PyExc_TypeError, "must be a bool array of n_t flags or an array of interval "
                                      "indices (integers), not an array of " +
                                          utf8_text(name.get()));
    }
    // Widening to the 64-bit type of the same signedness keeps each value as it was; a large
    // uint64 read as int64 would turn negative.
    read_as(numpy, array.get(), is_signed ? "int64" : "uint64",
            [&](const void* data, std::uint64_t bytes) {
                check_equal(bytes, static_cast<std::uint64_t>(size) * 8, "bytes of the indices");
                for (long long k = 0; k < size; ++k) {
                    // The eight bytes are taken as raw bits for both dtypes. For int64 the sign is
                    // tested separately, so that -1 is reported as -1 and not as 2**64 - 1.
                    std::uint64_t bits = 0;
                    std::memcpy(&bits, static_cast<const char*>(data) + 8 * k, 8);
                    const bool negative = is_signed && static_cast<std::int64_t>(bits) < 0;
                    // With n_t = 4 the index 3 marks the last interval and 4 is refused. On a
                    // space without intervals each index is refused, and the bound is printed as
                    // -1 because n_t - 1 would wrap.
                    if (negative || bits >= n_t) {
                        refuse_marks(PyExc_ValueError,
                                     "interval index " +
                                         (negative ? std::to_string(static_cast<std::int64_t>(bits))
                                                   : std::to_string(bits)) +
                                         " at position " + std::to_string(k) +
                                         " is outside 0 .. n_t - 1 = " +
                                         (n_t == 0 ? std::string("-1") : std::to_string(n_t - 1)));
                    }
                    // Setting a flag twice changes nothing, which is why repeats are harmless: [1,
                    // 1] cuts interval 1 once.
                    marks[bits] = true;
                }
            });
    return marks;
}

PyObject* refine(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<1>(refine_call, args, nargs, kwnames);
        const PiecewiseLegendre space = space_of(self);
        const std::unique_ptr<bool[]> marks = marks_from(bound[0], space.n_t);
        // The span borrows marks, which has to stay alive through this call. Marking one interval
        // of three gives a space of four, with the degree kept.
        const TimePartition refined =
            refined_partition(partition_of(space), std::span<const bool>(marks.get(), space.n_t));
        return restore_legendre_basis(legendre_space(space.degree, refined));
    });
}

} // namespace

// The table is static because the returned span only points to it. It has no null entry at its
// end; the span carries the length.
std::span<const PyMethodDef> legendre_basis_partition_methods() {
    static const PyMethodDef methods[] = {
        {"window", as_method(window), METH_FASTCALL | METH_KEYWORDS,
         "window($self, first, stop)\n--\n\n"
         "(space, rows): the LegendreBasis of intervals first .. stop - 1 alone, on\n"
         "[breakpoints[first], breakpoints[stop]], and the int64 array of the rows of this\n"
         "space's coefficients that belong to it, in its layout: space.evaluate(c[rows], t)\n"
         "is self.evaluate(c, t) for t in the window."},
        {"refine", as_method(refine), METH_FASTCALL | METH_KEYWORDS,
         "refine($self, marked=None)\n--\n\n"
         "A new LegendreBasis on the same span in which each marked interval is cut in two at\n"
         "its midpoint: marked is a bool array of n_t flags or an array of interval indices;\n"
         "None marks all."},
    };
    return methods;
}

} // namespace velk::python
