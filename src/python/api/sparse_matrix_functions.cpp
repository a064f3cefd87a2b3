// lagrange_prolongation_matrix and lagrange_to_legendre_basis_transformation.
#include "module_functions.hpp"

#include "python/binding/argument_conversion.hpp"
#include "python/binding/call_binding.hpp"
#include "python/binding/failure_boundary.hpp"
#include "python/binding/result_objects.hpp"

#include "core/memory_limit.hpp"
#include "core/nodal_spaces/lagrange_basis.hpp"
#include "core/nodal_spaces/lagrange_prolongation.hpp"
#include "core/nodal_spaces/lagrange_to_legendre.hpp"
#include "core/sparse_matrix_tools/triplet_arrays.hpp"

#include <algorithm>

namespace velk::python {

namespace {

// The position of each name is the index at which the entry routine reads bound, so reordering the
// names means reordering those reads.
constexpr const char* prolongation_params[] = {"nt_coarse", "nt_fine", "degree", "periodic"};
// The 3 leaves the last of the four parameters, periodic, optional, in line with periodic=False in
// the text signature.
constexpr CallDescriptor prolongation_call{"lagrange_prolongation_matrix", nullptr,
                                           prolongation_params, 3};

constexpr const char* transformation_params[] = {"degree", "n_t", "periodic"};
constexpr CallDescriptor transformation_call{"lagrange_to_legendre_basis_transformation", nullptr,
                                             transformation_params, 2};

// Hands a sparse matrix to Python as (row indices, column indices, values), in row order.
Object triplet_tuple(CompressedRowMatrix&& matrix) {
    // Read before the matrix is moved from on the next line.
    const std::uint64_t ncols = matrix.ncols;
    const TripletArrays triplets = to_triplet_arrays(std::move(matrix));
    // Rows come sorted, so sharing repeats covers them; columns go through a table, no larger
    // than the entries themselves.
    const std::uint64_t column_table = std::min<std::uint64_t>(ncols, triplets.cols.size());
    // With 1000 columns and 40 entries the column table gets size 40; with 10 columns and 40
    // entries, size 10.
    Object items[] = {list_of_shared_ints(triplets.rows, 0),
                      list_of_shared_ints(triplets.cols, column_table),
                      list_of_floats(triplets.values)};
    return tuple_of(items);
}

// Binds and converts the arguments, checks the size of the result, then builds the coarse basis
// and its prolongation to nt_fine. Conversion follows the parameter order, so with several bad
// arguments the first one is reported.
PyObject* lagrange_prolongation_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<4>(prolongation_call, args, nargs, kwnames);
        const std::uint64_t nt_coarse = convert("nt_coarse", bound[0], to_unsigned);
        const std::uint64_t nt_fine = convert("nt_fine", bound[1], to_unsigned);
        const std::uint64_t degree = convert("degree", bound[2], to_unsigned);
        const bool periodic = optional_bool("periodic", bound[3]);
        // Comes before the basis and the matrix are built, so a refused size costs no such work.
        // It is given the bytes per entry of the Python lists because the result is returned as
        // lists. Here degree goes first, unlike in the Python signature.
        check_lagrange_prolongation(degree, nt_coarse, nt_fine, periodic, sparse_list_entry_bytes,
                                    "the entries of the prolongation matrix and their lists");
        // Python callers cannot set the third argument; both functions in this group pass 1.0.
        const LagrangeBasis coarse = make_lagrange_basis(degree, nt_coarse, 1.0, periodic);
        return triplet_tuple(lagrange_prolongation(coarse, nt_fine));
    });
}

// Follows the same sequence as lagrange_prolongation_matrix, but needs only one n_t because the
// matrix is built from a single basis.
PyObject* lagrange_to_legendre_basis_transformation(PyObject*, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto bound = bind<3>(transformation_call, args, nargs, kwnames);
        const std::uint64_t degree = convert("degree", bound[0], to_unsigned);
        const std::uint64_t n_t = convert("n_t", bound[1], to_unsigned);
        const bool periodic = optional_bool("periodic", bound[2]);
        // As above, the check has to precede make_lagrange_basis to stop an oversized request
        // early.
        check_lagrange_to_legendre(degree, n_t, periodic, sparse_list_entry_bytes,
                                   "the entries of the change-of-basis matrix and their lists");
        const LagrangeBasis basis = make_lagrange_basis(degree, n_t, 1.0, periodic);
        return triplet_tuple(lagrange_to_legendre(basis));
    });
}

} // namespace

// Defined outside the unnamed namespace so that module.cpp can register it. The interpreter takes
// the text before the "--" line as the signature, so it must be kept in step with
// prolongation_params.
PyMethodDef lagrange_prolongation_matrix_function = {
    prolongation_call.name, as_method(lagrange_prolongation_matrix), METH_FASTCALL | METH_KEYWORDS,
    "lagrange_prolongation_matrix(nt_coarse, nt_fine, degree, periodic=False)\n--\n\n"};

// The name comes from the call descriptor, so the registered function and its argument binding
// share one spelling.
PyMethodDef lagrange_to_legendre_basis_transformation_function = {
    transformation_call.name, as_method(lagrange_to_legendre_basis_transformation),
    METH_FASTCALL | METH_KEYWORDS,
    "lagrange_to_legendre_basis_transformation(degree, n_t, periodic=False)\n--\n\n"};

} // namespace velk::python
