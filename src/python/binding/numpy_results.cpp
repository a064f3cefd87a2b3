/*
 * Hands computed numbers to Python as numpy arrays and scipy CSR matrices without copying the
 * elements. A vector or page block is moved into a heap-allocated holder, a small Python object
 * takes ownership of that holder and exports its bytes, and numpy.frombuffer builds the array over
 * them, so the memory lives as long as an array refers to it. The numpy and scipy.sparse objects
 * needed for this are looked up once and cached in process-wide pointers. The import functions
 * must therefore succeed before a result is converted, and all of it needs the interpreter lock.
 */
#include "numpy_results.hpp"

#include "python_error.hpp"

#include "core/checked_count.hpp"
#include "core/failure.hpp"
#include "core/memory_limit.hpp"

#include <string>
#include <type_traits>
#include <utility>

namespace velk::python {

namespace {

// Native storage that a numpy array reads and writes in place: the bytes of a vector or of a
// block, freed when the last array over them goes.
struct Storage {
    // Virtual because the Python object deletes its storage through a Storage pointer, and the
    // vector or block in the derived type must be destroyed with it.
    virtual ~Storage() = default;
    void* data = nullptr;
    Py_ssize_t bytes = 0;
};

template <class Owned>
struct OwnedStorage final : Storage {
    // The caller reads the address and size before moving the owner in, so this relies on the move
    // keeping the elements where they are, as moving a std::vector does.
    explicit OwnedStorage(Owned&& owned_, void* data_, std::size_t bytes_)
        : owned(std::move(owned_)) {
        data = data_;
        bytes = static_cast<Py_ssize_t>(bytes_);
    }
    Owned owned;
};

// The Python object that holds the storage and exports it with the buffer protocol, as writable
// bytes; numpy.frombuffer makes the array over them and keeps this object as the array's base.
// It cannot be made from Python.
struct StorageObject {
    PyObject_HEAD Storage* storage;
};

// An instance of a heap type holds a reference to its type. The type is read before the object's
// memory is freed, and its reference is dropped last because tp_free comes from it.
void destroy_storage_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<StorageObject*>(self)->storage;
    auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_memory(self);
    Py_DECREF(type);
}

// The zero marks the buffer as writable. The filled view holds a reference to self, which keeps
// the storage alive while numpy uses the bytes.
int export_storage(PyObject* self, Py_buffer* view, int flags) {
    const Storage* storage = reinterpret_cast<StorageObject*>(self)->storage;
    return PyBuffer_FillInfo(view, self, storage->data, storage->bytes, 0, flags);
}

// Created on first use and kept for the process. If creation throws, the static stays
// uninitialised and the next call tries again.
PyTypeObject* storage_class() {
    static PyTypeObject* const type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(destroy_storage_object)},
            {Py_bf_getbuffer, reinterpret_cast<void*>(export_storage)},
            {Py_tp_doc, const_cast<char*>("Native storage of an array that velk returned.")},
            {0, nullptr},
        };
        PyType_Spec storage_type{"velk.NativeStorage", sizeof(StorageObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&storage_type)));
    }();
    return type;
}

Object storage_object(std::unique_ptr<Storage> storage) {
    PyTypeObject* type = storage_class();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = checked(alloc(type, 0));
    // Ownership passes only once the allocation has succeeded; if it throws, the unique_ptr still
    // frees the storage.
    reinterpret_cast<StorageObject*>(self)->storage = storage.release();
    return Object::steal(self);
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Imports `name`; a missing module becomes ImportError("{caller} needs {what}: {install}") with the
// interpreter's own ImportError as its cause (during shutdown, a text that says so instead). Any
// other failure passes through.
PyObject* import_for(const char* name, std::string_view caller, const char* what,
                     const char* install) {
    PyObject* module = PyImport_ImportModule(name);
    if (module != nullptr) {
        return module;
    }
    // Also matches subclasses such as ModuleNotFoundError.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
        throw_pending();
    }
    PythonError cause;
    // At exit the import fails because the interpreter is taking modules down, not because the
    // module is missing: installing it would not help.
    const std::string text =
        interpreter_finalizing()
            ? std::string(caller) + " needs " + what + ", which cannot be imported now: the " +
                  "interpreter is shutting down and its modules (" + what +
                  " among them) are being torn down; call it before the program exits, not " +
                  "from a __del__ or handler that runs at shutdown"
            : std::string(caller) + " needs " + what + ": " + install;
    Object error =
        Object::steal(checked(PyObject_CallFunction(PyExc_ImportError, "s", text.c_str())));
    // PyException_SetCause steals a reference, so it is given one of its own while `cause` keeps
    // its reference.
    PyException_SetCause(error.get(), Py_NewRef(cause.exception()));
    throw PythonError(std::move(error));
}

// What numpy results need of numpy, looked up once.
struct NumpyParts {
    // Doubles as the mark that the whole set is filled: the other pointers are valid exactly when
    // this one is not null.
    PyObject* module = nullptr;
    PyObject* frombuffer = nullptr;
    PyObject* empty = nullptr;
    PyObject* float64 = nullptr;
    PyObject* int32 = nullptr;
    PyObject* int64 = nullptr;
};

NumpyParts numpy_parts;
PyObject* scipy_sparse = nullptr;

PyObject* attribute(PyObject* object, const char* name) {
    return checked(PyObject_GetAttrString(object, name));
}

// Shape {2, 3} becomes (2, 3) and {5} becomes (5,). SET_ITEM steals each new integer; if a
// conversion throws midway, the tuple is released with its remaining slots null, which Python
// allows.
Object shape_tuple(const ArrayShape& shape) {
    Object tuple = Object::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(shape.size()))));
    for (std::size_t d = 0; d < shape.size(); ++d) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(d),
                         checked(PyLong_FromUnsignedLongLong(shape[d])));
    }
    return tuple;
}

// The array of `dtype` over the storage, in the given shape.
Object array_over(std::unique_ptr<Storage> storage, PyObject* dtype, const ArrayShape& shape) {
    const Object shape_object = shape_tuple(shape);
    if (storage->bytes == 0) {
        // Nothing to share: an empty array of its own.
        return Object::steal(checked(
            PyObject_CallFunctionObjArgs(numpy_parts.empty, shape_object.get(), dtype, nullptr)));
    }
    const Object owner = storage_object(std::move(storage));
    Object flat = Object::steal(
        checked(PyObject_CallFunctionObjArgs(numpy_parts.frombuffer, owner.get(), dtype, nullptr)));
    // frombuffer gives a flat array: 48 bytes of float64 make 6 elements, which shape {2, 3} then
    // turns into two rows of three. An empty shape stands for one element and is reshaped to a
    // zero-dimensional array.
    if (shape.size() == 1) {
        return flat;
    }
    const Object reshape = Object::steal(checked(PyUnicode_FromString("reshape")));
    return Object::steal(
        checked(PyObject_CallMethodOneArg(flat.get(), reshape.get(), shape_object.get())));
}

template <class Value, class Allocator>
Object vector_array(std::vector<Value, Allocator>&& values, PyObject* dtype,
                    const ArrayShape& shape) {
    check_equal(values.size(), element_count(shape), "an array has as many values as its shape");
    // Address and size are taken before the move below, after which `values` no longer owns the
    // elements.
    void* data = values.data();
    const std::size_t bytes = values.size() * sizeof(Value);
    return array_over(std::make_unique<OwnedStorage<std::vector<Value, Allocator>>>(
                          std::move(values), data, bytes),
                      dtype, shape);
}

PyObject* require_numpy() {
    if (numpy_parts.module == nullptr) {
        fail("numpy is used before it was imported");
    }
    return numpy_parts.module;
}

// Returns a borrowed reference, valid only after numpy_module has filled the cache.
template <class Index>
PyObject* index_dtype() {
    return std::is_same_v<Index, std::int32_t> ? numpy_parts.int32 : numpy_parts.int64;
}

} // namespace

// {3, 4} gives 12, a zero extent gives 0 and an empty shape gives 1. The product is checked at
// each step, so an overflow cannot pass as a small count.
std::uint64_t element_count(const ArrayShape& shape) {
    std::uint64_t count = 1;
    for (const std::uint64_t extent : shape) {
        count = checked_product(count, extent, "the number of elements of the result");
    }
    return count;
}

// Returns a borrowed reference. `caller` matters only for the error text of a failed import.
PyObject* numpy_module(std::string_view caller) {
    if (numpy_parts.module != nullptr) {
        return numpy_parts.module;
    }
    // Every look-up lands in a local owner first, so a failure in any of them leaves the cache
    // empty and a later call starts over.
    Object module = Object::steal(import_for("numpy", caller, "numpy", "pip install numpy"));
    Object frombuffer = Object::steal(attribute(module.get(), "frombuffer"));
    Object empty = Object::steal(attribute(module.get(), "empty"));
    Object float64 = Object::steal(attribute(module.get(), "float64"));
    Object int32 = Object::steal(attribute(module.get(), "int32"));
    Object int64 = Object::steal(attribute(module.get(), "int64"));
    // Kept for the life of the process, like the interpreter's own table of modules.
    numpy_parts.frombuffer = frombuffer.release();
    numpy_parts.empty = empty.release();
    numpy_parts.float64 = float64.release();
    numpy_parts.int32 = int32.release();
    numpy_parts.int64 = int64.release();
    numpy_parts.module = module.release();
    return numpy_parts.module;
}

// Returns a borrowed reference. A failed import throws before the assignment, so the pointer stays
// null and the next call imports again.
PyObject* scipy_sparse_module(std::string_view caller) {
    if (scipy_sparse == nullptr) {
        scipy_sparse = import_for("scipy.sparse", caller, "scipy", "pip install 'velk[sparse]'");
    }
    return scipy_sparse;
}

// The product of the extents must equal the number of values; the vector's memory becomes the
// array's.
Object numpy_array(std::vector<double>&& values, const ArrayShape& shape) {
    require_numpy();
    return vector_array(std::move(values), numpy_parts.float64, shape);
}

Object numpy_array(std::vector<std::int32_t>&& values, const ArrayShape& shape) {
    require_numpy();
    return vector_array(std::move(values), numpy_parts.int32, shape);
}

Object numpy_array(std::vector<std::int64_t>&& values, const ArrayShape& shape) {
    require_numpy();
    return vector_array(std::move(values), numpy_parts.int64, shape);
}

Float64Result::Float64Result(ArrayShape shape, std::string_view what) : shape_(std::move(shape)) {
    // Counted in 64 bits and checked against memory before it is narrowed to size_t and anything
    // is allocated. Shape {1000, 3} asks for 3000 values, 24000 bytes.
    const std::uint64_t count = element_count(shape_);
    require_memory(count, sizeof(double), what);
    count_ = static_cast<std::size_t>(count);
    block_ = allocating(what, count, sizeof(double), [&] {
        return PageBlock(count_ * sizeof(double), false, BlockUse::result);
    });
}

// Moves the block out, so it can be called only once per result. The block's byte size decides the
// length of the flat array and has to match the shape.
Object Float64Result::take() {
    require_numpy();
    void* data = block_.data();
    const std::size_t bytes = block_.bytes();
    return array_over(std::make_unique<OwnedStorage<PageBlock>>(std::move(block_), data, bytes),
                      numpy_parts.float64, shape_);
}

Object csr_array(CsrArrays&& arrays) {
    if (scipy_sparse == nullptr) {
        fail("scipy.sparse is used before it was imported");
    }
    require_numpy();
    // Read before the data is moved away; the same count then also checks the length of the column
    // indices.
    const std::uint64_t nnz = arrays.data.size();
    Object data = vector_array(std::move(arrays.data), numpy_parts.float64, ArrayShape{nnz});
    Object indices;
    Object indptr;
    // Row pointers and column indices share one index type, so a single visit picks the dtype for
    // both.
    std::visit(
        [&](auto& index) {
            using Index = typename std::decay_t<decltype(index.indptr)>::value_type;
            const ArrayShape pointers{index.indptr.size()};
            indptr = vector_array(std::move(index.indptr), index_dtype<Index>(), pointers);
            indices = vector_array(std::move(index.indices), index_dtype<Index>(), ArrayShape{nnz});
        },
        arrays.index);
    Object triple =
        Object::steal(checked(PyTuple_Pack(3, data.get(), indices.get(), indptr.get())));
    Object shape = shape_tuple(ArrayShape{arrays.nrows, arrays.ncols});
    // csr_array takes (data, indices, indptr) as one positional argument, hence a tuple holding
    // the triple.
    Object arguments = Object::steal(checked(PyTuple_Pack(1, triple.get())));
    // The shape is passed explicitly because scipy would otherwise infer the column count from the
    // largest index: with 3 columns and highest index 1 it would report 2. Turning copy off lets
    // the matrix use the arrays made above.
    Object keywords =
        Object::steal(checked(Py_BuildValue("{s:O,s:O}", "shape", shape.get(), "copy", Py_False)));
    Object type = Object::steal(attribute(scipy_sparse, "csr_array"));
    return Object::steal(checked(PyObject_Call(type.get(), arguments.get(), keywords.get())));
}

} // namespace velk::python
