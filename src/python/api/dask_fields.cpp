/*
 * Turns evaluation and end values of a dask field into further lazy dask arrays, going through the
 * Python C API. is_dask_array picks out the arguments meant for this path. Both entry points first
 * pass the coefficients through field_blocks, which checks the shape and leaves a two-dimensional
 * array with all rows in one block, then give map_blocks the basis's own Python method. The
 * numerical work therefore runs later, block by block of components, while shape errors and the
 * conversion of the times come up at the call. Coefficients of shape (n,) travel as one column,
 * which first_component removes from the result.
 */
#include "dask_fields.hpp"

#include "field_argument.hpp"

#include "python/binding/numpy_results.hpp"
#include "python/binding/python_error.hpp"
#include "python/binding/result_objects.hpp"

#include <string>
#include <vector>

namespace velk::python {

namespace {

Object attribute(PyObject* object, const char* name) {
    return Object::steal(checked(PyObject_GetAttrString(object, name)));
}

// Takes the positional arguments by value because their references move into the argument tuple.
// The keyword values stay owned by the list, since the dict takes references of its own.
Object call(PyObject* callable, std::vector<Object> positional,
            std::initializer_list<std::pair<const char*, Object>> keywords) {
    Object args = Object::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(positional.size()))));
    for (std::size_t k = 0; k < positional.size(); ++k) {
        // PyTuple_SET_ITEM steals the reference, hence release(); it also drops no earlier item,
        // which is right only for a tuple just made.
        PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(k), positional[k].release());
    }
    Object kwargs = Object::steal(checked(PyDict_New()));
    for (const auto& [name, value] : keywords) {
        if (PyDict_SetItemString(kwargs.get(), name, value.get()) != 0) {
            throw_pending();
        }
    }
    return Object::steal(checked(PyObject_Call(callable, args.get(), kwargs.get())));
}

Object int_object(std::uint64_t value) {
    return Object::steal(checked(PyLong_FromUnsignedLongLong(value)));
}

// Moves the references of the items into a new tuple, so the caller passes copies of the handles
// it still needs.
Object tuple_from(std::vector<Object> items) {
    Object tuple = Object::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t k = 0; k < items.size(); ++k) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), items[k].release());
    }
    return tuple;
}

// An empty float64 array of `dimensions` dimensions: the block type dask is told to expect, so
// that it does not call velk on a sample block to find out.
Object empty_meta(std::size_t dimensions) {
    PyObject* numpy = numpy_module("LegendreBasis.evaluate");
    std::vector<Object> zeros;
    // For 3 dimensions this leads to numpy.empty((0, 0, 0)), whose dtype is float64 by numpy's
    // default.
    for (std::size_t d = 0; d < dimensions; ++d) {
        zeros.push_back(int_object(0));
    }
    Object empty = attribute(numpy, "empty");
    return call(empty.get(), {tuple_from(std::move(zeros))}, {});
}

// The coefficients as an (n, m) dask array whose rows are one block, after the checks of the
// numpy methods; `one_dimensional` says whether they were (n,).
Object field_blocks(PyObject* coefficients, const PiecewiseLegendre& space, bool& one_dimensional) {
    const Object shape_object = attribute(coefficients, "shape");
    ArrayShape shape;
    // Returns -1 with an exception set when the shape is no tuple, so the unchecked
    // PyTuple_GET_ITEM below meets a real tuple only.
    const Py_ssize_t dimensions = PyTuple_Size(shape_object.get());
    if (dimensions < 0) {
        throw_pending();
    }
    for (Py_ssize_t d = 0; d < dimensions; ++d) {
        PyObject* extent = PyTuple_GET_ITEM(shape_object.get(), d);
        // dask writes an unknown extent as the float NaN, which is no Python int.
        if (!PyLong_Check(extent)) {
            throw_new(PyExc_ValueError,
                      "argument 'coefficients': a dask array of unknown shape; call its "
                      "compute_chunk_sizes() first");
        }
        // The error value of this conversion is also a possible result, so only PyErr_Occurred
        // tells a failure, such as a negative extent, from a number.
        shape.push_back(PyLong_AsUnsignedLongLong(extent));
        if (PyErr_Occurred()) {
            throw_pending();
        }
    }
    check_field_shape(shape, space);
    one_dimensional = shape.size() == 1;
    Object field = Object::borrow(coefficients);
    if (one_dimensional) {
        // x[:, None]
        Object all = Object::steal(checked(PySlice_New(nullptr, nullptr, nullptr)));
        Object index = tuple_from({all, Object::borrow(Py_None)});
        field = Object::steal(checked(PyObject_GetItem(field.get(), index.get())));
    }
    // {0: -1}: all rows in one block, the components' blocks as they are.
    Object rows = Object::steal(checked(PyDict_New()));
    // One time point needs coefficients from the whole column's layout, so a block must hold
    // complete columns: chunks ((5, 3), (2, 1)) become ((8,), (2, 1)).
    Object whole = Object::steal(checked(PyLong_FromLong(-1)));
    if (PyDict_SetItem(rows.get(), int_object(0).get(), whole.get()) != 0) {
        throw_pending();
    }
    Object rechunk = attribute(field.get(), "rechunk");
    return call(rechunk.get(), {rows}, {});
}

// The blocks of the components: field.chunks[1].
Object component_chunks(PyObject* field) {
    // Relies on field_blocks having made the field two-dimensional; chunks ((8,), (2, 1)) give (2,
    // 1).
    const Object chunks = attribute(field, "chunks");
    return Object::borrow(checked(PySequence_GetItem(chunks.get(), 1)));
}

// x[..., 0] for a result of (n,) coefficients.
Object first_component(const Object& result) {
    // The ellipsis stands for however many time axes there are: (5, 3, 1) becomes (5, 3), and (1,)
    // from a scalar time becomes zero-dimensional.
    Object index = tuple_from({Object::borrow(Py_Ellipsis), int_object(0)});
    return Object::steal(checked(PyObject_GetItem(result.get(), index.get())));
}

} // namespace

bool is_dask_array(PyObject* object) {
    // Settles common arguments cheaply: numpy arrays export the buffer protocol, so they leave
    // here without a module lookup.
    if (PyObject_CheckBuffer(object) || PyFloat_CheckExact(object) || PyList_CheckExact(object)) {
        return false;
    }
    Object name = Object::steal(checked(PyUnicode_FromString("dask.array")));
    // Looks only in sys.modules and imports nothing: a dask array can't exist before its module
    // was loaded. A null result without an exception just means that it was not.
    Object module = Object::steal(PyImport_GetModule(name.get()));
    if (!module) {
        if (PyErr_Occurred()) {
            throw_pending();
        }
        return false;
    }
    const Object array_class = Object::steal(PyObject_GetAttrString(module.get(), "Array"));
    if (!array_class) {
        // A module of that name without the class holds no dask arrays.
        PyErr_Clear();
        return false;
    }
    // Subclasses of the dask class count too; -1 means that the check itself raised.
    const int is = PyObject_IsInstance(object, array_class.get());
    if (is < 0) {
        throw_pending();
    }
    return is == 1;
}

Object lazy_evaluate(PyObject* basis, const PiecewiseLegendre& space, PyObject* coefficients,
                     PyObject* t_values, std::uint64_t derivative) {
    PyObject* numpy = numpy_module("LegendreBasis.evaluate");
    bool one_dimensional = false;
    const Object field = field_blocks(coefficients, space, one_dimensional);
    const Object asarray = attribute(numpy, "asarray");
    const Object float64 = attribute(numpy, "float64");
    // Converted once, at the call, and passed by keyword below, so that each block's evaluation
    // receives the whole array of times instead of a piece of it.
    const Object times = call(asarray.get(), {Object::borrow(t_values)}, {{"dtype", float64}});
    const Object time_shape = attribute(times.get(), "shape");
    const Py_ssize_t time_dimensions = PyTuple_GET_SIZE(time_shape.get());
    // Output blocks: the time axes whole, then the components' blocks.
    std::vector<Object> chunks;
    Object new_axes = Object::steal(checked(PyList_New(0)));
    // Times of shape (5, 3) with component blocks (2, 1) give chunks ((5,), (3,), (2, 1)) and new
    // axes [0, 1]; the coefficient axis 0 is dropped. A scalar time adds no axis and leaves ((2,
    // 1),).
    for (Py_ssize_t d = 0; d < time_dimensions; ++d) {
        chunks.push_back(tuple_from({Object::borrow(PyTuple_GET_ITEM(time_shape.get(), d))}));
        if (PyList_Append(new_axes.get(), int_object(static_cast<std::uint64_t>(d)).get()) != 0) {
            throw_pending();
        }
    }
    chunks.push_back(component_chunks(field.get()));
    const Object method = attribute(basis, "evaluate");
    const Object map_blocks = attribute(field.get(), "map_blocks");
    Object result = call(map_blocks.get(), {method},
                         {{"t_values", times},
                          {"derivative", int_object(derivative)},
                          {"dtype", float64},
                          {"chunks", tuple_from(std::move(chunks))},
                          {"drop_axis", int_object(0)},
                          {"new_axis", new_axes},
                          {"meta", empty_meta(static_cast<std::size_t>(time_dimensions) + 1)}});
    return one_dimensional ? first_component(result) : result;
}

Object lazy_end_values(PyObject* basis, const PiecewiseLegendre& space, PyObject* coefficients,
                       std::uint64_t derivative) {
    PyObject* numpy = numpy_module("LegendreBasis.end_values");
    bool one_dimensional = false;
    const Object field = field_blocks(coefficients, space, one_dimensional);
    const Object float64 = attribute(numpy, "float64");
    // The row axis stays but shrinks from the coefficients to one row per interval, so no axis is
    // dropped or added: n_t = 4 with component blocks (2, 1) gives ((4,), (2, 1)).
    const Object chunks =
        tuple_from({tuple_from({int_object(space.n_t)}), component_chunks(field.get())});
    // Blocks of (left, right) pairs, each taken apart by the blocks of the two results.
    const Object method = attribute(basis, "end_values");
    const Object map_blocks = attribute(field.get(), "map_blocks");
    // An intermediate that is not handed out: its blocks are tuples, although chunks and meta
    // describe one side's array. It becomes a proper array only through the getters below.
    const Object pairs = call(map_blocks.get(), {method},
                              {{"derivative", int_object(derivative)},
                               {"dtype", float64},
                               {"chunks", chunks},
                               {"meta", empty_meta(2)}});
    const Object operator_module = Object::steal(checked(PyImport_ImportModule("operator")));
    const Object itemgetter = attribute(operator_module.get(), "itemgetter");
    const Object pair_blocks = attribute(pairs.get(), "map_blocks");
    Object sides[2];
    for (int side = 0; side < 2; ++side) {
        // itemgetter(0) takes the left values and itemgetter(1) the right. Both results build on
        // the same pairs, so computing them together evaluates a block once.
        const Object getter =
            call(itemgetter.get(), {int_object(static_cast<std::uint64_t>(side))}, {});
        Object result = call(pair_blocks.get(), {getter},
                             {{"dtype", float64}, {"chunks", chunks}, {"meta", empty_meta(2)}});
        sides[side] = one_dimensional ? first_component(result) : std::move(result);
    }
    return tuple_of(sides);
}

} // namespace velk::python
