// sum_as_string(a, b): the decimal text of the sum of two unsigned 64-bit integers.
#include "module_functions.hpp"

#include "python/binding/argument_conversion.hpp"
#include "python/binding/call_binding.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/result_objects.hpp"

#include "core/checked_count.hpp"

namespace velk::python {

namespace {

constexpr const char* params[] = {"a", "b"};
constexpr CallDescriptor call{"sum_as_string", nullptr, params, 2};

PyObject* sum_as_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<2>(call, args, nargs, kwnames);
        const std::uint64_t a = convert("a", bound[0], to_unsigned);
        const std::uint64_t b = convert("b", bound[1], to_unsigned);
        // The sum of two 64-bit values needs 65 bits, so it is formed in 128 bits.
        return str_result(decimal_text(static_cast<unsigned __int128>(a) + b));
    });
}

} // namespace

PyMethodDef sum_as_string_function = {
    call.name, as_method(sum_as_string), METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string."};

} // namespace velk::python
