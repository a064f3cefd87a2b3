/*
 * Turns a Legendre object into pickle state and back. Outward, reduce_value pairs the kept
 * _reconstruct function with a tuple of class name, degree, n_t, T or breakpoint bytes, and
 * optional coefficient bytes. Back, reconstruct checks the argument count and the name, then the
 * space, then the coefficient length, and only after that calls a restore function. Doubles travel
 * little-endian in both directions, swapped only on machines of another order. keep_reconstructor
 * must have run before the first reduce_value, which otherwise raises RuntimeError.
 */
#include "pickling.hpp"

#include "classes.hpp"

#include "python/binding/argument_conversion.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/python_error.hpp"
#include "python/binding/result_objects.hpp"

#include "core/failure.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velk::python {

namespace {

// Filled once, at module initialisation, and never emptied.
PyObject* reconstructor = nullptr;

// reconstruct accepts exactly these two names, so the class_name given to reduce_value has to be
// one of them for the state to load again.
constexpr const char* basis_name = "LegendreBasis";
constexpr const char* evaluator_name = "LegendreBasisEvaluator";

// Puts the function's name before the text, as in "_reconstruct: degree must be an int".
[[noreturn]] void refuse(PyObject* type, const std::string& text) {
    throw_new(type, (std::string(reconstructor_name) + ": " + text).c_str());
}

// Takes ints only, without trying __index__, and bool passes as a subclass of int. A negative
// value or one from 2**64 on becomes a ValueError.
std::uint64_t count_from(PyObject* object, const char* name) {
    if (!PyLong_Check(object)) {
        refuse(PyExc_TypeError, std::string(name) + " must be an int");
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // 2**64 - 1 has the same bits as the error marker, so only a pending exception tells a failure
    // from that valid value. It is cleared first, so that the ValueError replaces it.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        refuse(PyExc_ValueError, std::string(name) + " must lie in [0, 2**64)");
    }
    return value;
}

void swap_bytes_of_doubles(std::span<std::byte> doubles) {
    // Goes through memcpy because the bytes may be unaligned for a 64-bit load. The loop condition
    // leaves a trailing piece shorter than 8 bytes untouched.
    for (std::size_t k = 0; k + sizeof(double) <= doubles.size(); k += sizeof(double)) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, doubles.data() + k, sizeof bits);
        bits = __builtin_bswap64(bits);
        std::memcpy(doubles.data() + k, &bits, sizeof bits);
    }
}

// The coefficients held in a bytes object of little-endian doubles, read in place where the
// machine's order and the alignment allow.
class CoefficientsFromBytes {
public:
    // The count rounds down, so callers check the byte length beforehand. On the in-place path
    // values_ points into the bytes object, which must therefore outlive this one; otherwise it
    // points into copy_.
    explicit CoefficientsFromBytes(PyObject* bytes) {
        const char* data = PyBytes_AS_STRING(bytes);
        const auto count = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)) / sizeof(double);
        if (std::endian::native == std::endian::little &&
            reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0) {
            values_ = {reinterpret_cast<const double*>(data), count};
            return;
        }
        copy_.resize(count);
        std::memcpy(copy_.data(), data, count * sizeof(double));
        if constexpr (std::endian::native != std::endian::little) {
            swap_bytes_of_doubles(std::as_writable_bytes(std::span<double>(copy_)));
        }
        values_ = copy_;
    }
    std::span<const double> values() const { return values_; }

private:
    std::vector<double> copy_;
    std::span<const double> values_;
};

// The partition of an uneven space from its ends in a bytes object of little-endian doubles: the
// n_t + 1 ends, checked as from_breakpoints checks them.
TimePartition partition_from_bytes(PyObject* bytes, std::uint64_t n_t) {
    const auto length = static_cast<std::uint64_t>(PyBytes_GET_SIZE(bytes));
    // The first test keeps (n_t + 1) * 8 from wrapping. With n_t = 2**61 - 1 the product would be
    // 2**64, that is 0, and an empty bytes object would match. For n_t = 2 the length must be 24.
    if (n_t >= std::numeric_limits<std::uint64_t>::max() / sizeof(double) ||
        length != (n_t + 1) * sizeof(double)) {
        refuse(PyExc_ValueError, "breakpoints must hold n_t + 1 = " + std::to_string(n_t + 1) +
                                     " 8-byte floats, not " + std::to_string(length) + " bytes");
    }
    const CoefficientsFromBytes ends(bytes);
    TimePartition partition;
    try {
        // A length that fits says nothing about the values; from_ends judges those, and its
        // Refusal is turned into a ValueError carrying the _reconstruct prefix.
        partition = TimePartition::from_ends(ends.values());
    } catch (const Refusal& refusal) {
        refuse(PyExc_ValueError, refusal.what());
    }
    return partition;
}

// _reconstruct(class_name, degree, n_t, T[, coefficients]), where T is the bytes of the
// breakpoints for an uneven space
PyObject* reconstruct(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 4 && nargs != 5) {
            refuse(PyExc_TypeError, "takes (class_name, degree, n_t, T[, coefficients]), got " +
                                        std::to_string(nargs) + " arguments");
        }
        if (!PyUnicode_Check(args[0])) {
            refuse(PyExc_TypeError, "class_name must be a str");
        }
        const bool basis = PyUnicode_CompareWithASCIIString(args[0], basis_name) == 0;
        const bool evaluator = PyUnicode_CompareWithASCIIString(args[0], evaluator_name) == 0;
        if (!basis && !evaluator) {
            refuse(PyExc_ValueError, "class_name must be 'LegendreBasis' or "
                                     "'LegendreBasisEvaluator'");
        }
        // The first count check lets 4 and 5 through for either class; now that the class is
        // known, exactly one of them is right. This also guarantees that args[4] exists when it is
        // read below.
        if (nargs != (basis ? 4 : 5)) {
            refuse(PyExc_TypeError,
                   basis ? "a LegendreBasis takes no coefficients"
                         : "a LegendreBasisEvaluator takes its coefficients as a fifth argument");
        }
        PiecewiseLegendre space;
        space.degree = count_from(args[1], "degree");
        space.n_t = count_from(args[2], "n_t");
        if (PyBytes_Check(args[3])) {
            // Here n_t serves only to check the byte length; the space is then built anew from the
            // degree and the partition.
            space = legendre_space(space.degree, partition_from_bytes(args[3], space.n_t));
        } else if (PyFloat_Check(args[3])) {
            // Only a float is taken, not an int, since reduce_value writes T as a float.
            space.T = PyFloat_AS_DOUBLE(args[3]);
        } else {
            refuse(PyExc_TypeError,
                   "T must be a float (or, for an uneven space, the bytes of its breakpoints)");
        }
        std::uint64_t count = 0;
        try {
            // Done for a basis too, although it carries no coefficients, so a space whose count
            // overflows is refused for both classes.
            count = coefficient_count(space);
        } catch (const CountOverflow&) {
            refuse(PyExc_ValueError, "n_t*(degree + 1) coefficients do not fit in 64 bits");
        }
        if (basis) {
            return restore_legendre_basis(space);
        }
        if (!PyBytes_Check(args[4])) {
            refuse(PyExc_TypeError, "coefficients must be bytes");
        }
        const auto length = static_cast<std::uint64_t>(PyBytes_GET_SIZE(args[4]));
        // Dividing first keeps count * 8 within 64 bits. Degree 3 with n_t = 100 gives 400
        // coefficients, so 3200 bytes are required.
        if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(double) ||
            length != count * sizeof(double)) {
            refuse(PyExc_ValueError,
                   "coefficients must hold n_t*(degree + 1) = " + std::to_string(count) +
                       " 8-byte floats (" + std::to_string(count) + " * 8 bytes), not " +
                       std::to_string(length) + " bytes");
        }
        // May be a view into args[4], which the caller keeps alive during the call; the local
        // itself lives until the restore function has returned.
        const CoefficientsFromBytes coefficients(args[4]);
        return restore_legendre_basis_evaluator(space, coefficients.values());
    });
}

// Function objects keep a pointer to this entry, so it needs static storage. METH_FASTCALL tells
// the interpreter the real signature behind the cast, and the two must change together.
PyMethodDef definition = {
    reconstructor_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reconstruct)),
    METH_FASTCALL,
    "_reconstruct(class_name, degree, n_t, T, *coefficients)\n--\n\n"
    "Rebuilds a LegendreBasis or LegendreBasisEvaluator from the state its __reduce__ gives; "
    "pickle and copy call it."};

} // namespace

PyMethodDef& reconstructor_definition() {
    return definition;
}

// Only the first call has an effect. The reference it takes is never given back, so reduce_value
// can use the pointer for the rest of the process.
void keep_reconstructor(PyObject* function) {
    if (reconstructor == nullptr) {
        reconstructor = Py_NewRef(function);
    }
}

// The bytes start uninitialised, so the caller must write all of them before the object reaches
// Python code. The span points into the object and is valid only while that lives.
Object new_bytes(std::size_t count, std::span<std::byte>& contents) {
    const std::size_t size = count * sizeof(double); // the coefficients exist, so this fits
    Object bytes =
        Object::steal(checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
    contents = {reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get())), size};
    return bytes;
}

// Swaps in place, so it must run exactly once, after the values are written; a second run would
// undo the first.
void machine_to_little_endian(std::span<std::byte> doubles) {
    if constexpr (std::endian::native != std::endian::little) {
        swap_bytes_of_doubles(doubles);
    }
}

Object reduce_value(const char* class_name, const PiecewiseLegendre& space, Object coefficients) {
    if (reconstructor == nullptr) {
        throw_new(PyExc_RuntimeError, "velk is not initialised");
    }
    // An uneven space gives its breakpoints in place of T (the last of them), as its
    // coefficients are given: a bytes object of little-endian doubles.
    Object end = float_result(space.T);
    // table() is null for equal intervals, and then the float T stays. Otherwise three ends, for
    // example, become 24 bytes, which matches n_t = 2 in partition_from_bytes.
    if (const PartitionTable* table = space.uneven.table()) {
        end = coefficient_bytes(table->ends.size(), [&](std::span<std::byte> to) {
            std::memcpy(to.data(), table->ends.data(), to.size());
        });
    }
    // An empty coefficients handle selects the four-item state of a basis. The casts matter
    // because K reads an unsigned long long from the variadic arguments. O takes its own
    // references, so the handles can release theirs.
    Object state = Object::steal(checked(
        coefficients
            ? Py_BuildValue("(sKKOO)", class_name, static_cast<unsigned long long>(space.degree),
                            static_cast<unsigned long long>(space.n_t), end.get(),
                            coefficients.get())
            : Py_BuildValue("(sKKO)", class_name, static_cast<unsigned long long>(space.degree),
                            static_cast<unsigned long long>(space.n_t), end.get())));
    return Object::steal(checked(Py_BuildValue("(OO)", reconstructor, state.get())));
}

} // namespace velk::python
