/*
 * Reads breakpoints from Python into a space and presents a space back to Python. Incoming values
 * pass through numpy.asarray and checks of dimension and dtype into a vector of doubles, from
 * which the partition and then the checked space are built. Outgoing, a space becomes a read-only
 * array, a repr text or single property values. Helpers report failure by throwing, and the
 * property getters wrap their work in guarded because the interpreter calls them.
 */
#include "space_description.hpp"

#include "python/binding/argument_conversion.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/float64_input.hpp"
#include "python/binding/numpy_results.hpp"
#include "python/binding/python_error.hpp"
#include "python/binding/result_objects.hpp"

#include "core/memory_limit.hpp"
#include "core/strided_doubles.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace velk::python {

namespace {

// Raises ValueError("breakpoints must be {what}: {numpy's text}") with the pending exception as
// its cause; anything but a TypeError or ValueError (MemoryError, KeyboardInterrupt) passes.
[[noreturn]] void refuse_numpy_failure(const char* what) {
    // Needs a pending exception on entry. Subclasses match as well, so a UnicodeError is reworded
    // like any ValueError.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
        throw_pending();
    }
    PythonError cause;
    Object text = Object::steal(checked(PyObject_Str(cause.exception())));
    Object message = Object::steal(
        checked(PyUnicode_FromFormat("breakpoints must be %s: %U", what, text.get())));
    Object error = Object::steal(checked(PyObject_CallOneArg(PyExc_ValueError, message.get())));
    // PyException_SetCause steals a reference, hence the new one; cause keeps its own.
    PyException_SetCause(error.get(), Py_NewRef(cause.exception()));
    throw PythonError(std::move(error));
}

Object attribute(PyObject* object, const char* name) {
    return Object::steal(checked(PyObject_GetAttrString(object, name)));
}

// The ends in `breakpoints`: numpy.asarray of it, refused unless one-dimensional and of ints or
// floats, or of objects that float() takes (Fraction, Decimal, ...): strings, None, bools,
// complex numbers and dates are not ends.
std::vector<double> ends_from(PyObject* breakpoints) {
    PyObject* numpy = numpy_module("from_breakpoints");
    Object asarray = attribute(numpy, "asarray");
    // Left without checked(), so that a failure of numpy can be reworded below.
    Object array = Object::steal(PyObject_CallOneArg(asarray.get(), breakpoints));
    if (!array) {
        refuse_numpy_failure("a 1-d array-like of numbers");
    }
    // PyLong_AsLong returns -1 on failure, so a pending exception decides.
    const long ndim = PyLong_AsLong(attribute(array.get(), "ndim").get());
    if (ndim == -1 && PyErr_Occurred()) {
        throw_pending();
    }
    if (ndim != 1) {
        Object shape = Object::steal(checked(PyObject_Repr(attribute(array.get(), "shape").get())));
        PyErr_Format(PyExc_ValueError,
                     "breakpoints must be one-dimensional (the n_t + 1 ends), got an array of "
                     "shape %U",
                     shape.get());
        throw_pending();
    }
    Object dtype = attribute(array.get(), "dtype");
    const char* kind = PyUnicode_AsUTF8(attribute(dtype.get(), "kind").get());
    if (kind == nullptr) {
        throw_pending();
    }
    if (kind[0] == 'O') {
        // An array is neither list nor tuple, so this builds a new list that owns its items. A
        // __float__ method that runs in the loop and changes the array cannot take them away.
        Object items = Object::steal(checked(PySequence_Fast(array.get(), "breakpoints")));
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        std::vector<double> ends(static_cast<std::size_t>(count));
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* item = PySequence_Fast_GET_ITEM(items.get(), k);
            // Fraction(1, 2) gives 0.5 through __float__. A str is not converted at all: it gets
            // -1.0 as a placeholder and is refused by the next test.
            const double x = PyFloat_Check(item) || PyLong_Check(item) || !PyUnicode_Check(item)
                                 ? PyFloat_AsDouble(item)
                                 : -1.0;
            // -1.0 is also a legitimate breakpoint, so it counts as a failure only with an
            // exception pending.
            if ((x == -1.0 && PyErr_Occurred()) || PyUnicode_Check(item) || item == Py_None) {
                PyErr_Clear();
                Object name = type_qualname(item);
                PyErr_Format(PyExc_ValueError,
                             "breakpoints must be numbers (ints or floats): breakpoints[%zd] is "
                             "a %U",
                             k, name.get());
                throw_pending();
            }
            ends[static_cast<std::size_t>(k)] = x;
        }
        return ends;
    }
    // The numpy kinds i, u and f are signed, unsigned and floating; b, c, U and M, for example,
    // are refused here. strchr also finds the terminating null, so an empty kind would pass
    // without the first test.
    if (kind[0] == '\0' || std::strchr("iuf", kind[0]) == nullptr) {
        Object name = Object::steal(checked(PyObject_Str(dtype.get())));
        PyErr_Format(PyExc_ValueError,
                     "breakpoints must be numbers (ints or floats), got values of dtype %U",
                     name.get());
        throw_pending();
    }
    // elements refers into input, which must stay alive until gather has copied the values. The
    // returned vector no longer depends on the array.
    Float64Input input(array.get(), "breakpoints");
    const StridedDoubles& elements = input.elements();
    std::vector<double> ends(elements.count);
    gather(elements, 0, elements.count, ends.data());
    return ends;
}

// Format 'r' gives the shortest digits that read back as the same double, and the flag keeps a
// whole number recognisable as a float: 1.0, not 1. The text comes from Python's allocator and
// goes back through PyMem_Free.
std::string float_text(double x) {
    char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        throw_pending();
    }
    std::string copy(text);
    PyMem_Free(text);
    return copy;
}

} // namespace

// A Refusal from from_ends is not caught here but passes on to the caller.
TimePartition partition_from_breakpoints(PyObject* breakpoints) {
    return TimePartition::from_ends(ends_from(breakpoints));
}

// The degree is converted before the breakpoints are read, so if both are bad the error is about
// the degree.
PiecewiseLegendre space_from_breakpoints(PyObject* degree, PyObject* breakpoints) {
    const std::uint64_t q = convert("degree", degree, to_unsigned);
    PiecewiseLegendre space = legendre_space(q, partition_from_breakpoints(breakpoints));
    check_legendre_space(space);
    return space;
}

Object breakpoints_array(const PiecewiseLegendre& space) {
    const TimePartition partition = partition_of(space);
    const std::uint64_t count = partition.interval_count() + 1;
    // Asked before the vector is allocated: a space of equal intervals can have a huge n_t without
    // storing any ends, and 10**12 intervals would need about 8 * 10**12 bytes here.
    require_memory(count, sizeof(double), "the breakpoints");
    std::vector<double> ends(count);
    partition.write_ends(ends);
    numpy_module("breakpoints");
    Object array = numpy_array(std::move(ends), {count});
    Object flags = attribute(array.get(), "flags");
    // The array holds a copy, so writing to it could never move the space's ends; with the flag
    // cleared such a write fails instead of being silently without effect.
    if (PyObject_SetAttrString(flags.get(), "writeable", Py_False) != 0) {
        throw_pending();
    }
    return array;
}

Object space_repr(const char* class_name, const PiecewiseLegendre& space) {
    std::string text = std::string(class_name) + "(degree=" + std::to_string(space.degree) +
                       ", n_t=" + std::to_string(space.n_t) + ", T=" + float_text(space.T);
    if (const PartitionTable* table = space.uneven.table()) {
        const std::vector<double>& ends = table->ends;
        constexpr std::size_t shown = 3;
        text += ", breakpoints=[";
        for (std::size_t k = 0; k < ends.size(); ++k) {
            // With ten ends, indices 0, 1 and 2 are printed, then k jumps from 3 to 7 and 7, 8 and
            // 9 follow. More than eight ends guarantee that the jump goes forward, to 6 at least,
            // so it happens once. The last index is always reached and closes the bracket.
            if (ends.size() > 8 && k == shown) {
                text += "..., ";
                k = ends.size() - shown;
            }
            text += float_text(ends[k]);
            text += k + 1 < ends.size() ? ", " : "]";
        }
    }
    text += ")";
    return str_result(text);
}

// Like the other getters, noexcept because its caller is C code, through which no C++ exception
// may pass. The unsigned conversion keeps values from 2**63 on positive.
PyObject* degree_property(const PiecewiseLegendre& space) noexcept {
    return guarded(
        [&] { return Object::steal(checked(PyLong_FromUnsignedLongLong(space.degree))); });
}

PyObject* n_t_property(const PiecewiseLegendre& space) noexcept {
    return guarded([&] { return Object::steal(checked(PyLong_FromUnsignedLongLong(space.n_t))); });
}

PyObject* T_property(const PiecewiseLegendre& space) noexcept {
    return guarded([&] { return float_result(space.T); });
}

// Builds a new array on each access, so a loop over the breakpoints should fetch it once.
PyObject* breakpoints_property(const PiecewiseLegendre& space) noexcept {
    return guarded([&] { return breakpoints_array(space); });
}

// Constants at namespace scope are local to their file by default; the extern declarations in the
// header make these four visible to the property tables instantiated elsewhere.
const char* const degree_doc = "The polynomial degree on every interval (int).";
const char* const n_t_doc = "The number of intervals (int).";
const char* const T_doc = "The end of the time span (float): the last breakpoint.";
// For n_t = 4 and T = 1.0 the ends are 0, 0.25, 0.5, 0.75 and 1. T itself is put last because
// n_t*(T/n_t) may round to a neighbouring double.
const char* const breakpoints_doc =
    "The n_t + 1 ends of the intervals as a read-only float64 array: i*(T/n_t) for i < n_t and "
    "T last on a space of equal intervals.";

} // namespace velk::python
