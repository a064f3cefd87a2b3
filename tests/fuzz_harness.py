"""Fuzz harness: turns a string of bytes into one call of a velk function, constructor or method
with arbitrary arguments, and checks that only documented outcomes come out.

Both drivers feed it bytes: scripts/fuzz.py through atheris (coverage-guided), tests/test_fuzz.py
from a seeded random generator. `run_one(data)` raises `Finding` for an outcome that velk does not
document; a crash or a hang ends the process, which is the driver's finding.

Sizes are bounded so that no call legitimately needs gigabytes or more than a fraction of a second,
even in the sanitized build: counts are small (0 to 16) or so large (from 2**35 on) that velk must
refuse them at once, and sequences, ranges and arrays hold at most MAX_ITEMS values or so many that
velk refuses them before it reads one (`items_asked` measures what a value asks for). The field and
time methods of LegendreBasis also get zero-stride views of REFUSED_LENGTH elements or more over a
single value (`huge_view`): every result they take part in has as many elements, or none, so velk
must refuse it (or its count beyond 64 bits) before it reads one.
"""

import array
import contextlib
import faulthandler
import math
import os
import re
import struct
import sys
import tempfile
import warnings

import numpy as np

import velk

try:
    import _testbuffer  # CPython's test exporter: indirect (PIL-style) arrays with sub-offsets
except ImportError:
    _testbuffer = None

# The most items that one generated sequence, range or buffer holds.
MAX_ITEMS = 10_000
# A length from which a float64 copy would need 2**50 bytes, more memory than any machine has:
# velk refuses it before it reads an item, so it costs nothing.
REFUSED_LENGTH = 2**47
# Shapes of zero-stride views, of REFUSED_LENGTH elements or more: their counts multiplied with
# each other pass 64 bits (2**47 * 2**47 is 0 modulo 2**64); numpy describes fewer than 2**60
# float64 elements.
HUGE_SHAPES = [(2**47,), (2**47,), (2**47 + 1,), (2**56,), (2**60 // 9,), (2**60 - 1,), (2**24, 2**24),
               (2**30, 2**29)]
SMALL_INTS = list(range(-3, 17))
HUGE_INTS = sorted({s * (2**k + d) for k in (35, 52, 53, 62, 63, 64, 65, 100, 1000) for d in (-1, 0, 1)
                    for s in (1, -1)})
FLOATS = [0.0, -0.0, 0.5, -0.5, 1.0, 2.0, -3.25, 0.3, 1e-300, 5e-324, -5e-324, 1.7976931348623157e308,
          -1.7976931348623157e308, math.inf, -math.inf, math.nan, -math.nan, 0.9999999999999999, 2.5e15]
DTYPES = ["<f8", ">f8", "=f8", "<f4", ">f4", "<f2", "<i8", ">i8", "<u8", "<i4", "u1", "i1", "?", "<c16",
          "<c8", "O", "<M8[s]", "<m8[s]", "V8", "S8", "<U2"]
SOLVER_PARAMETERS = ["M", "A", "u0", "source", "solve", "method", "out"]
NAMES = {
    "sum_as_string": ["a", "b"],
    "get_lagrange_points": ["degree", "n_t", "T", "periodic"],
    "lagrange_prolongation_matrix": ["nt_coarse", "nt_fine", "degree", "periodic"],
    "lagrange_to_legendre_basis_transformation": ["degree", "n_t", "periodic"],
    "LegendreBasis": ["degree", "n_t", "T"],
    "LegendreBasisEvaluator": ["degree", "n_t", "T"],
    "evaluate_at": ["t", "legendre_vals"],
    "evaluate_all_basis_functions": ["t"],
    "evaluate_all_basis_function_derivatives": ["t"],
    "set_dofs": ["legendre_vals"],
    "evaluate_derivative_at": ["t"],
    "evaluate_many": ["t_values"],
    "evaluate_derivative_many": ["t_values"],
    "evaluate_many_into": ["t_values", "out"],
    "evaluate_derivative_many_into": ["t_values", "out"],
    "_reconstruct": ["class_name", "degree", "n_t", "T", "coefficients"],
    "evaluate": ["coefficients", "t_values", "derivative", "out"],
    "end_values": ["coefficients", "derivative"],
    "evaluation_matrix": ["t_values", "derivative"],
    "mass_matrix": [],
    "derivative_matrix": [],
    "stiffness_matrix": [],
    "upwind_matrix": ["periodic"],
    "quadrature": ["points", "kind"],
    "project": ["values"],
    "transfer_matrix": ["target"],
    "lagrange_matrix": ["periodic"],
    "integrate": ["coefficients", "a", "b"],
    "interval_integrals": ["coefficients"],
    "antiderivative": ["coefficients", "initial"],
    "jumps": ["coefficients", "initial"],
    "radau_reconstruction": ["coefficients", "initial"],
    "error_indicators": ["coefficients", "initial", "M"],
    "dg_solve": SOLVER_PARAMETERS,
    "cg_solve": SOLVER_PARAMETERS,
}
# LegendreBasis's methods for fields: coefficients (n,) or (n, m), numpy results.
FIELD_METHODS = ["evaluate", "end_values", "evaluation_matrix"]
# LegendreBasis's methods for time-Galerkin methods: scipy csr_arrays and numpy arrays.
TIME_METHODS = ["mass_matrix", "derivative_matrix", "stiffness_matrix", "upwind_matrix", "quadrature", "project",
                "transfer_matrix", "lagrange_matrix"]
SPARSE_TIME_METHODS = {"mass_matrix", "derivative_matrix", "stiffness_matrix", "upwind_matrix", "transfer_matrix",
                       "lagrange_matrix"}
# LegendreBasis's methods after the solve: coefficients as for fields; floats, arrays and pairs.
AFTER_SOLVE_METHODS = ["integrate", "interval_integrals", "antiderivative", "jumps", "radau_reconstruction",
                       "error_indicators"]
# LegendreBasis's time-Galerkin solvers: (n, m) numpy results.
SOLVER_METHODS = ["dg_solve", "cg_solve"]
BASIS_METHODS = ["evaluate_at", "evaluate_all_basis_functions", "evaluate_all_basis_function_derivatives",
                 *FIELD_METHODS, *TIME_METHODS, *AFTER_SOLVE_METHODS, *SOLVER_METHODS]
EVALUATOR_METHODS = ["set_dofs", "evaluate_at", "evaluate_derivative_at", "evaluate_many",
                     "evaluate_derivative_many", "evaluate_many_into", "evaluate_derivative_many_into"]
INTO_METHODS = {"evaluate_many_into": "evaluate_many", "evaluate_derivative_many_into": "evaluate_derivative_many"}
# _reconstruct is private but callable by anyone: pickle calls it with what a file holds.
MODULE_FUNCTIONS = ["sum_as_string", "get_lagrange_points", "lagrange_prolongation_matrix",
                    "lagrange_to_legendre_basis_transformation", "LegendreBasis", "LegendreBasisEvaluator",
                    "_reconstruct"]
# What the reconstructor may raise: it converts nothing through hooks and checks before it builds.
RECONSTRUCT_ERRORS = (TypeError, ValueError, MemoryError)

# The internal failures that velk documents, by the start of their text.
DOCUMENTED_INTERNAL_FAILURES = (
    "assertion `left == right` failed: LegendreBasisEvaluator: set_dofs: input vector has wrong length",
    "Matrix view: input data buffer too small.",
    "Lagrange prolongation requires polynomial degree at least 1",
    "Lagrange prolongation requires at least one coarse interval",
    "Lagrange prolongation requires at least one fine interval",
    "Lagrange to Legendre conversion not meaningful for degree 0",
)
ACCESS_REFUSALS = ("Already borrowed", "Already mutably borrowed")


class Finding(Exception):
    """An outcome that velk does not document."""


class HookError(Exception):
    """Raised by the fuzzer's own hooks; velk must let it through unchanged."""


class Source:
    """Draws choices from a string of bytes; past its end every draw is 0."""

    def __init__(self, data):
        self.data = data
        self.position = 0

    def byte(self):
        if self.position >= len(self.data):
            return 0
        self.position += 1
        return self.data[self.position - 1]

    def below(self, n):
        """A number in range(n)."""
        if n <= 256:
            return self.byte() % n
        return int.from_bytes(bytes(self.byte() for _ in range(8)), "little") % n

    def pick(self, options):
        return options[self.below(len(options))]

    def chance(self, in_256):
        return self.byte() < in_256

    def float64(self):
        return struct.unpack("<d", bytes(self.byte() for _ in range(8)))[0]


class State:
    """The velk objects that hooks may call back into while velk converts their arguments."""

    def __init__(self):
        self.basis = velk.LegendreBasis(2, 3, 1.5)
        self.evaluator = velk.LegendreBasisEvaluator(2, 3, 1.5)
        self.coefficients = [0.25 * k - 1.0 for k in range(9)]
        self.evaluator.set_dofs(self.coefficients)
        self.expected = self.evaluator.evaluate_at(0.4)
        self.extra = []  # objects that fuzzed constructors made, for method calls on them


def reentrant_call(state, source):
    """A call into velk made from inside a hook, on the shared objects."""
    choice = source.below(7)
    if choice == 0:
        return lambda: state.evaluator.set_dofs(state.coefficients)
    if choice == 1:
        return lambda: state.evaluator.evaluate_at(0.3)
    if choice == 2:
        return lambda: state.evaluator.evaluate_many(np.linspace(0.0, 1.5, 3000))
    if choice == 3:
        return lambda: state.basis.evaluate_all_basis_functions(0.2)
    if choice == 4:
        return lambda: velk.get_lagrange_points(2, 2, 1.0)
    if choice == 5:
        return lambda: state.evaluator.evaluate_many_into(np.linspace(0.0, 1.5, 3000), np.empty(3000))
    return lambda: state.evaluator.evaluate_derivative_many(np.zeros(5))


def hostile(source, state, depth):
    """An object whose conversion hooks raise, return nonsense or call back into velk."""
    mode = source.below(5)  # 0 raise, 1 nonsense, 2 re-enter then a value, 3 value, 4 re-enter and raise
    nonsense = source.pick(["text", None, 2**70, -5, 1.5, [1.0], math.nan, True, object()])
    value = source.pick(SMALL_INTS + FLOATS)
    call = reentrant_call(state, source)
    length = source.pick([0, 1, 3, 9, -1, 2**62, 2**63 - 1])
    items = [make_value(source, state, depth + 1) for _ in range(source.below(4))]

    def hook(kind):
        def run(self=None):
            if mode in (2, 4):
                try:
                    call()
                except RuntimeError as exc:
                    if str(exc) not in ACCESS_REFUSALS:
                        raise
                if mode == 4:
                    raise HookError(kind)
            if mode == 0:
                raise HookError(kind)
            if mode == 1:
                return nonsense
            if kind == "float":
                return float(value) if not isinstance(value, float) else value
            if kind == "index":
                return int(value) if isinstance(value, int) else 3
            return None

        return run

    index_hook, float_hook, len_hook = hook("index"), hook("float"), hook("len")

    class Hostile:
        def __index__(self):
            return index_hook()

        def __float__(self):
            return float_hook()

        def __len__(self):
            result = len_hook()
            return length if result is None else result

        def __getitem__(self, k):
            if mode == 0:
                raise HookError("getitem")
            if not isinstance(k, int) or k >= len(items):
                raise IndexError(k)
            return items[k]

        def __iter__(self):
            if mode == 0:
                raise HookError("iter")
            if mode == 1:
                return nonsense  # not an iterator
            call_back = mode in (2, 4)

            def generate():
                for item in items:
                    if call_back:
                        try:
                            call()
                        except RuntimeError as exc:
                            if str(exc) not in ACCESS_REFUSALS:
                                raise
                    yield item
                if mode == 4:
                    raise HookError("next")

            return generate()

    return Hostile()


def bounded_range(start, stop, step):
    """range(start, stop, step), cut to its first MAX_ITEMS items unless velk refuses it before it
    reads one: 2**64 items from step 2**40 would take minutes to convert."""
    whole = range(start, stop, step)
    return whole if items_asked(whole) == 0 else whole[:MAX_ITEMS]


def huge_view(source, leading=(), writable=False):
    """A zero-stride float64 view of REFUSED_LENGTH elements or more over one value: a shape of
    HUGE_SHAPES after the `leading` extents (e.g. the rows of coefficients), as numpy.broadcast_to
    (read-only) or as_strided (writable, for out) make them."""
    shape = (*leading, *source.pick(HUGE_SHAPES))
    if math.prod(shape) >= 2**60:  # more than numpy describes
        shape = (*leading, REFUSED_LENGTH)
    value = np.full(1, source.pick(FLOATS))
    if writable:
        return np.lib.stride_tricks.as_strided(value, shape, (0,) * len(shape), writeable=True)
    return np.broadcast_to(value.reshape(()), shape)


def is_huge_view(value):
    """Whether `value` is one of huge_view's: every element at one place, and too many to read."""
    return (isinstance(value, np.ndarray) and value.size >= REFUSED_LENGTH and value.dtype == np.float64
            and not any(value.strides))


def items_asked(value):
    """The most items that velk may read one by one when it converts `value`: the length of a
    range, sequence, collection or buffer, or of the longest one within, where velk does not refuse
    that length at once. Objects with hooks and generators are bounded where they are made; a huge
    view (huge_view) asks for none, since every result it takes part in is refused first."""
    if is_huge_view(value):
        return 0
    if isinstance(value, range):
        try:
            length = len(value)
        except OverflowError:  # more than sys.maxsize items: len() itself refuses
            return 0
        return 0 if length >= REFUSED_LENGTH else length
    if isinstance(value, (list, tuple, set, frozenset, dict)):
        return max([len(value), *(items_asked(item) for item in value)])
    if isinstance(value, np.ndarray):
        items = value.ravel() if value.dtype.kind == "O" else []
        return max([value.size, *(items_asked(item) for item in items)])
    try:
        view = memoryview(value)
    except (TypeError, ValueError):
        return 0
    return math.prod(view.shape)


def mutating_list(source, state):
    """A list whose items change the list while velk converts it."""
    values = [source.pick(FLOATS) for _ in range(source.below(12))]
    action = source.below(3)

    class Mutator:
        def __float__(self):
            if action == 0:
                values.clear()
            elif action == 1:
                values.extend([1.0] * 50)
            else:
                del values[: len(values) // 2]
            return 0.5

    values.insert(source.below(len(values) + 1), Mutator())
    return values


def without_strides(array_):
    """The same memory as a ctypes array, which exports a shape but no strides (C-contiguous)."""
    if not isinstance(array_, np.ndarray) or not array_.flags.c_contiguous:
        return array_
    try:
        return np.ctypeslib.as_ctypes(array_)
    except (TypeError, NotImplementedError):  # read-only, or a dtype ctypes lacks
        return array_


def indirect(array_, writable=False):
    """The values of a float64 array as an indirect array, whose rows are reached through
    sub-offsets; the array itself unless CPython's test exporter is there."""
    if _testbuffer is None or array_.dtype != np.float64 or array_.ndim == 0 or array_.size == 0:
        return array_
    flags = _testbuffer.ND_PIL | (_testbuffer.ND_WRITABLE if writable else 0)
    return _testbuffer.ndarray(array_.ravel().tolist(), shape=list(array_.shape), format="d", flags=flags)


def make_array(source, state):
    dtype = np.dtype(source.pick(DTYPES))
    shape = source.pick([(), (0,), (1,), (3,), (7,), (2048,), (4100,), (2, 3), (0, 4), (3, 0, 2), (5, 4, 3)])
    count = math.prod(shape)
    if dtype.kind == "O":
        flat = np.full(count, 0.5, dtype=object)
        for k in range(min(count, 8)):
            flat[k] = make_value(source, state, 3)  # one by one: numpy would unpack sequences
    elif dtype.kind in "fc":
        flat = np.array([source.pick(FLOATS) for _ in range(min(count, 64))] * (count // 64 + 1))[:count]
    elif dtype.kind in "SUV":
        flat = np.zeros(count, dtype=dtype)
    else:
        flat = np.arange(count) % 7
    with np.errstate(all="ignore"):
        array_ = np.asarray(flat).astype(dtype).reshape(shape)
    layout = source.below(9)
    if layout == 1 and array_.ndim >= 1 and array_.shape[0] > 1:
        array_ = array_[::2]  # strided
    elif layout == 2 and array_.ndim >= 1:
        array_ = array_[::-1]  # negative stride
    elif layout == 3 and dtype.itemsize == 8 and dtype.kind != "O":  # misaligned by 1 to 7 bytes
        offset = 1 + source.below(7)
        raw = np.zeros(count * 8 + 8, dtype=np.uint8)
        array_ = raw[offset: offset + count * 8].view(dtype).reshape(shape)
    elif layout == 4:
        array_ = np.asfortranarray(array_)
    elif layout == 5 and array_.ndim == 1 and array_.size:
        array_ = np.broadcast_to(array_[:1], (source.pick([5, 3000]),))  # stride 0
    elif layout == 6:
        return without_strides(array_)
    elif layout == 7:
        return indirect(array_, writable=source.chance(128))
    if source.chance(64) and array_.flags.writeable:
        array_.flags.writeable = False
    return array_


def make_value(source, state, depth=0):
    kind = source.below(26 if depth < 2 else 10)
    if kind == 0:
        return source.pick(SMALL_INTS)
    if kind == 1:
        return source.pick(HUGE_INTS)
    if kind == 2:
        return source.pick(FLOATS)
    if kind == 3:
        return source.float64()
    if kind == 4:
        return source.pick([True, False])
    if kind == 5:
        return source.pick([None, "", "1", "1.0", "nan", "x" * 40, "\udcff"])
    if kind == 6:
        return source.pick([np.int64(3), np.uint64(2**64 - 1), np.int8(-1), np.float32(0.5), np.float64(-0.0),
                            np.bool_(True), np.bool_(False), np.float16(math.inf), np.complex128(1j),
                            np.uint8(4), np.longdouble(2.5), np.datetime64(1, "s")])
    if kind == 7:
        return source.pick([0, 1, 2, 3, 9, 27]) * source.pick([1.0, 0.5, -1.0, math.nan])
    if kind == 8:
        return hostile(source, state, depth)
    if kind == 9:
        return make_array(source, state) if depth < 3 else 0.5
    if kind == 10:
        return [make_value(source, state, depth + 1) for _ in range(source.below(10))]
    if kind == 11:
        return tuple(source.pick(FLOATS) for _ in range(source.pick([0, 1, 4, 9, 27, 36])))
    if kind == 12:
        return [float(k) for k in range(source.pick([0, 1, 4, 9, 10, 27, 36, 51]))]
    if kind == 13:
        start, stop = source.pick(SMALL_INTS + HUGE_INTS), source.pick(SMALL_INTS + HUGE_INTS)
        step = source.pick([1, 2, -1, 3, 2**40])
        return bounded_range(start, stop, step)
    if kind == 14:
        return bytes(source.below(256) for _ in range(source.pick([0, 4, 9, 8, 16])))
    if kind == 15:
        return bytearray(source.below(256) for _ in range(source.pick([0, 8, 16, 24])))
    if kind == 16:
        return {source.pick(FLOATS): 1.0 for _ in range(source.below(4))}
    if kind == 17:
        return source.pick([set, frozenset])(source.pick(SMALL_INTS) for _ in range(source.below(5)))
    if kind == 18:
        return (float(k) for k in range(source.below(10)))
    if kind == 19:
        return source.pick([array.array("d", [0.5] * source.pick([0, 3, 2049])), array.array("f", [0.5, 1.0]),
                            array.array("q", [1, 2]), memoryview(b"\0" * 16), memoryview(b"\0" * 16).cast("d"),
                            memoryview(b"\0" * 24).cast("d", (3, 1)), memoryview(bytes(17))[1:].cast("d"),
                            memoryview(bytearray(24)).cast("B").cast("d")])
    if kind == 20:
        return mutating_list(source, state)
    if kind == 21:
        return source.pick([state.evaluator, state.basis, velk, object(), type, Ellipsis, NotImplemented])
    if kind == 22:
        return [hostile(source, state, depth + 1) for _ in range(source.below(4))]
    if kind == 23:
        return np.zeros(source.pick([0, 1, 4, 9, 27]), dtype=source.pick(["f8", "f4", "i8", "O"]))
    if kind == 24:
        return source.pick([np.float64(source.float64()), np.array(source.float64()), np.array(3)])
    return source.pick(FLOATS + SMALL_INTS)


COUNT_PARAMETERS = {"a", "b", "degree", "n_t", "nt_coarse", "nt_fine"}


def field_coefficients(source, state):
    """Coefficients for the field methods of the shared basis (9 rows): one expansion or m
    components, in the layouts and types numpy converts, and some shapes that are refused."""
    m = source.pick([1, 2, 3, 0, 5])
    rows = source.pick([9, 9, 9, 9, 9, 9, 8, 10, 0])
    values = np.array([source.pick(FLOATS) if source.chance(64) else source.float64() for _ in range(rows * m)])
    values = values.reshape(rows, m)
    form = source.below(10)
    if form == 9:
        return huge_view(source, (rows,))
    if form == 0:
        return values[:, 0].copy() if m else values.ravel()
    if form == 1:
        return np.asfortranarray(values)
    if form == 2:
        return values.tolist()
    if form == 3:
        with np.errstate(all="ignore"):
            return values.astype(source.pick(["<f4", ">f8", "<i8", "O", "<c16"]))
    if form == 4:
        return np.repeat(values, 2, axis=0)[::2]
    if form == 5:
        return values.reshape(rows, m, 1)
    if form == 6:
        return make_array(source, state)
    return values


def field_derivative(source, state):
    if source.chance(230):
        return source.pick([0, 0, 1, 1, 2, 3, 5])
    return source.pick([-1, 2**64, 2**70, -(2**70), 1.0, np.int64(2), np.uint8(1), True, None, "1",
                        hostile(source, state, 1)])


def field_arguments(source, state):
    """(coefficients, t_values, derivative, out) for evaluate: out separate, or sharing memory with
    the times or the coefficients, shifted, reversed or with elements at one place."""
    m, n = source.pick([1, 3]), source.pick([0, 1, 5, 700, 2100])
    storage = np.array([source.pick(FLOATS[:10]) for _ in range(64)] * ((9 * m + 2 * n * m) // 64 + 2))
    c = storage[: 9 * m].reshape(9, m)
    if m == 1 and source.chance(128):
        c = c[:, 0]
    t = np.linspace(-0.2, 1.7, n)
    mode = source.below(6)
    if mode == 5:  # zero-stride views: results beyond memory, their count maybe beyond 64 bits
        # (256 or 2048 times of 2**56 components are 0 modulo 2**64, as are 2**47 of 2**47)
        c = huge_view(source, (9,)) if source.chance(192) else c
        t = huge_view(source) if source.chance(96) else np.linspace(-0.2, 1.7, source.pick([1, 256, 2048]))
        out = source.pick([np.empty(0), np.empty(0), storage[:n * m], huge_view(source, writable=True)])
        return [c, t, field_derivative(source, state), out]
    if mode == 0:
        out = np.full((n, m) if c.ndim == 2 else (n,), math.nan)
    elif mode == 1:  # the times among the results
        t = storage[9 * m + source.below(5):][:n]
        out = storage[9 * m + source.below(5):][: n * m]
    elif mode == 2:  # over the coefficients, maybe reversed
        out = storage[source.below(9):][: n * m]
        out = out[::-1] if source.chance(128) else out
    elif mode == 3:  # every element at one place
        out = writable_view(storage[source.below(16):], (n * m,), (0,))
    else:
        out = storage[9 * m:][: n * m].reshape(-1, m)
    return [c, t, field_derivative(source, state), out]


def after_solve_argument(parameter, source, state):
    """coefficients as for fields; the ends a and b mostly in the span [0, 1.5], maybe beyond or
    NaN; initial values as floats, (m,) arrays or wrong shapes; M dense, sparse or of a wrong size."""
    if parameter == "coefficients":
        return field_coefficients(source, state)
    if parameter in ("a", "b"):
        if source.chance(200):
            return source.pick([None, 0.0, 0.2, 0.5, 0.75, 1.0, 1.2, 1.5])
        return source.pick([*FLOATS, math.nan, -0.1, 1.6, hostile(source, state, 1)])
    m = source.pick([1, 2, 3, 0, 5])
    if parameter == "initial":
        form = source.below(6)
        if form == 0:
            return source.float64()
        if form == 1:
            return np.array([source.float64() for _ in range(m)])
        if form == 2:
            return make_array(source, state)
        if form == 3:
            return hostile(source, state, 1)
        return source.pick(FLOATS)
    # M
    import scipy.sparse

    form = source.below(5)
    if form == 0:
        return scipy.sparse.eye_array(m, format="csr")
    if form == 1:
        return np.diag(np.arange(1.0, m + 1))
    if form == 2:
        return make_array(source, state)
    if form == 3:
        return None
    return make_value(source, state)


def solver_argument(parameter, source, state):
    """dg_solve and cg_solve: small matrices in every form, u0, sources, factories, methods, out."""
    import scipy.sparse

    m = source.pick([1, 2, 3, 3, 0])
    if parameter in ("M", "A"):
        dense = np.eye(m) * 2.0 + np.diag(np.full(max(m - 1, 0), -0.5), 1)
        form = source.below(8)
        if form == 0:
            return scipy.sparse.csr_array(dense)
        if form == 1:
            return scipy.sparse.coo_matrix(dense)
        if form == 2:
            return dense.tolist()
        if form == 3:
            return dense * np.nan if source.chance(128) else dense + 1j
        if form == 4:
            return make_value(source, state)
        return dense
    if parameter == "u0":
        return np.ones(m) if source.chance(160) else make_array(source, state)
    if parameter == "source":
        form = source.below(4)
        if form == 0:
            return None
        if form == 1:
            return lambda t: np.ones((len(t), m))
        return make_array(source, state)
    if parameter == "solve":
        return source.pick([None, None, lambda S: (lambda b: b), lambda S: None, 3,
                            lambda S: (lambda b: b * np.nan)])
    if parameter == "method":
        return source.pick(["auto", "eig", "schur", "block", "lu", None, 1])
    # out
    return np.zeros((9, m)) if source.chance(128) else make_array(source, state)


def plausible(parameter, source, state, name=None):
    """A value of the kind the parameter takes, mostly valid, from every form that kind accepts."""
    if name in AFTER_SOLVE_METHODS:
        return after_solve_argument(parameter, source, state)
    if name in SOLVER_METHODS:
        return solver_argument(parameter, source, state)
    if name in TIME_METHODS and parameter != "periodic":
        return time_argument(parameter, source, state)
    if name in FIELD_METHODS:
        if parameter == "coefficients":
            return field_coefficients(source, state)
        if parameter == "derivative":
            return field_derivative(source, state)
        if parameter == "out":
            if source.chance(24):
                return huge_view(source, writable=True)
            return field_arguments(source, state)[3] if source.chance(128) else make_array(source, state)
        if parameter == "t_values" and source.chance(24):
            return huge_view(source)
    if parameter in COUNT_PARAMETERS:
        value = source.pick(SMALL_INTS[3:] * 4 + HUGE_INTS[len(HUGE_INTS) // 2:] + [-1])
        form = source.below(8)
        if form == 0:
            return np.uint64(value) if 0 <= value < 2**64 else value
        if form == 1:
            return bool(value % 2)
        if form == 2:
            return hostile(source, state, 1)
        return value
    if parameter in ("T", "t"):
        form = source.below(6)
        if form == 0:
            return source.pick(SMALL_INTS + HUGE_INTS)
        if form == 1:
            return np.float64(source.pick(FLOATS))
        if form == 2:
            return hostile(source, state, 1)
        return source.pick(FLOATS) if source.chance(128) else source.float64()
    if parameter == "class_name":
        return source.pick(["LegendreBasis", "LegendreBasisEvaluator", "LegendreBasisEvaluator", "Other", "",
                            "LegendreBasis\0", b"LegendreBasis", None, "\udcff"])
    if parameter == "coefficients":
        form = source.below(8)
        length = 8 * source.pick([0, 1, 4, 9, 12]) + source.pick([0, 0, 0, 1, -1, 7])
        if form == 0:
            return bytearray(max(length, 0))
        if form == 1:
            return memoryview(bytes(max(length, 0)))
        if form == 2:
            return np.zeros(9).tolist()
        if form == 3:
            return None
        return bytes(source.byte() for _ in range(max(length, 0)))
    if parameter == "periodic":
        return source.pick([True, False, np.bool_(True), np.bool_(False), 1, None])
    if parameter == "legendre_vals":
        length = source.pick([0, 1, 8, 9, 10, 4, 12, 27, 36]) if source.chance(128) else 9
        items = [source.pick(FLOATS) if source.chance(200) else make_value(source, state, 2) for _ in range(length)]
        form = source.below(6)
        if form == 0:
            return tuple(items)
        if form == 1:
            return np.array([source.pick(FLOATS) for _ in range(length)])
        if form == 2:
            return range(length)
        return items
    # t_values
    if source.chance(160):
        times = np.array([source.pick(FLOATS) for _ in range(64)] * 70)[: source.pick([0, 1, 5, 2047, 2048, 4100])]
        form = source.below(5)
        if form == 1 and times.size > 1:
            return times[::2]
        if form == 2:
            return times.reshape(1, -1)
        if form == 3:
            times.flags.writeable = False
        return times
    return make_array(source, state)


def writable_view(array_, shape, strides):
    """A writable view of `array_`'s memory that numpy would not make itself: elements repeated or
    overlapping each other."""
    return np.lib.stride_tricks.as_strided(array_, shape, strides, writeable=True)


def into_arguments(source, state):
    """(t_values, out) for an *_into method: mostly buffers of the same element count, in every
    layout, separate or sharing memory (the same array, shifted or reversed views, elements that
    overlap each other)."""
    n = source.pick([0, 1, 5, 12, 511, 513, 2047, 2048, 4100])
    storage = np.array([source.pick(FLOATS) for _ in range(64)] * (2 * n // 64 + 2))[: 2 * n + 16]
    mode = source.below(9)
    if mode == 0:  # the same array: in place
        t = out = storage[:n]
    elif mode == 1:  # shifted views of one array
        t, out = storage[source.below(9): ][:n], storage[source.below(9):][:n]
    elif mode == 2:  # reversed onto itself
        t, out = storage[:n][::-1], storage[:n]
    elif mode == 3:  # every element at one place, in place or not
        out = writable_view(storage[source.below(16):], (n,), (0,))
        t = out if source.chance(128) else storage[:n]
    elif mode == 4:  # a sliding window, elements overlapping their neighbours
        out = writable_view(storage, (n, 2), (8, 8))
        t = out if source.chance(128) else storage[16:][: 2 * n].reshape(n, 2)[::-1]
        return t, out
    elif mode == 5:  # misaligned views of one byte buffer
        raw = np.zeros(16 * n + 32, dtype=np.uint8)
        t = raw[source.below(9):][: 8 * n].view(np.float64)
        out = raw[source.below(9):][: 8 * n].view(np.float64)
    else:  # separate arrays
        t, out = storage[:n].copy(), np.full(n, math.nan)
    # Any shape and strides of the same elements.
    layout = source.below(9)
    if layout == 1 and n % 4 == 0 and out.flags.c_contiguous:  # a view: a copy would share nothing
        out = out.reshape(4, -1)
    elif layout == 2 and n % 4 == 0 and t.flags.c_contiguous:
        t = t.reshape(-1, 4).T
    elif layout == 3:
        out = array.array("d", bytes(8 * n)) if source.chance(128) else memoryview(bytearray(8 * n)).cast("d")
    elif layout == 4 and source.chance(128):
        out = out.copy()
        out.flags.writeable = False
    elif layout == 5:  # no strides, on the same memory
        out = without_strides(out)
        t = without_strides(t) if source.chance(128) else t
    elif layout == 6:
        t = without_strides(t)
    elif layout == 7 and isinstance(t, np.ndarray):
        t = indirect(t)
    elif layout == 8 and isinstance(out, np.ndarray) and source.chance(32):  # refused as an output
        out = indirect(out, writable=True)
    return t, out


def time_argument(parameter, source, state):
    """points, kind, values (samples or a function of the nodes) or target."""
    if parameter == "points":
        value = source.pick([-1, 0, 1, 2, 3, 5, 64, 200, 1000, 1001, *HUGE_INTS])
        return hostile(source, state, 1) if source.chance(16) else value
    if parameter == "kind":
        return source.pick(["gauss", "lobatto", "radau", "Gauss", "", "gauss\0", b"gauss", None, 3,
                            "\udcff"])
    if parameter == "values":
        rows = source.pick([0, 8, 9, 10, 18])
        samples = np.array([source.pick(FLOATS) for _ in range(rows * 2)]).reshape(rows, 2)
        form = source.below(8)
        if form == 6:
            return huge_view(source, (rows,))
        if form == 7:
            huge = huge_view(source, (rows,))
            return lambda t: huge
        if form == 0:
            return samples[:, 0]
        if form == 1:
            return samples
        if form == 2:
            return lambda t: np.sin(t) if source.chance(200) else make_value(source, state, 1)
        if form == 3:
            return samples.tolist()
        return make_array(source, state)
    # target
    return source.pick([state.basis, state.basis, velk.LegendreBasis(1, 2, 1.5), velk.LegendreBasis(3, 5, 1.5),
                        velk.LegendreBasis(0, 0, 1.5), velk.LegendreBasis(2, 3, 2.0), state.evaluator, *state.extra,
                        None, 1.5])


def choose_call(source, state):
    """(name, callable, positional arguments, keyword arguments)."""
    target = source.below(10)
    if target < 4:
        name = source.pick(MODULE_FUNCTIONS)
        function = getattr(velk, name)
    else:
        if target < 6:
            owner, names = state.basis, BASIS_METHODS
        elif target < 9:
            owner, names = state.evaluator, EVALUATOR_METHODS
        else:
            owner = source.pick(state.extra) if state.extra else state.evaluator
            names = BASIS_METHODS if isinstance(owner, velk.LegendreBasis) else EVALUATOR_METHODS
        name = source.pick(names)
        function = getattr(owner, name)
    parameters = NAMES[name]
    # Mostly the right number of arguments, sometimes too few or too many.
    count = len(parameters) if source.chance(200) else source.below(len(parameters) + 3)
    values = [plausible(parameters[k], source, state, name) if k < len(parameters) and source.chance(200)
              else make_value(source, state) for k in range(count)]
    if name == "evaluate" and count >= 2 and source.chance(128):
        values[:4] = field_arguments(source, state)[: max(count, 2)]
        count = len(values)
    if name in INTO_METHODS and count >= 2 and source.chance(160):
        values[:2] = into_arguments(source, state)
    if name == "_reconstruct" and source.chance(128):
        values = reconstructor_state(source, state)
        count = len(values)
    positional = source.below(count + 1) if source.chance(64) else count
    keywords = {}
    for k in range(positional, count):
        key = parameters[k] if k < len(parameters) and source.chance(220) else source.pick(
            [*parameters, "bogus", "T ", "\u00e9", "t_value"])
        keywords[key] = values[k]
    return name, function, values[:positional], keywords


def reconstructor_state(source, state):
    """What an object's __reduce__ gives to the reconstructor, with one part changed at times."""
    owner = source.pick([state.basis, state.evaluator, *state.extra])
    values = list(owner.__reduce__()[1])
    if source.chance(128):
        k = source.below(len(values))
        values[k] = source.pick([*SMALL_INTS, *HUGE_INTS, *FLOATS, True, np.uint64(3), "LegendreBasis", b"",
                                 bytes(8), None])
    elif source.chance(64):
        values.append(bytes(8 * source.below(10)))
    return values


def check_exception(name, exc):
    if name == "_reconstruct":
        if type(exc) in RECONSTRUCT_ERRORS:
            return
        raise Finding(f"{name}: undocumented {type(exc).__module__}.{type(exc).__qualname__}: {exc!r}") from exc
    if isinstance(exc, (TypeError, OverflowError, ValueError, BufferError, MemoryError, HookError)):
        return
    if type(exc) is RuntimeError and str(exc) in ACCESS_REFUSALS:
        return
    # Raised by an argument's own iteration, as `for x in memoryview(...)` does: not velk's.
    if type(exc) is NotImplementedError and "sub-views are not implemented" in str(exc):
        return
    internal = type(exc).__name__ == "InternalFailure" and type(exc).__module__ == "velk_runtime"
    if internal and str(exc).startswith(DOCUMENTED_INTERNAL_FAILURES):
        return
    raise Finding(f"{name}: undocumented {type(exc).__module__}.{type(exc).__qualname__}: {exc!r}") from exc


def row_major(buffer):
    """The elements of a float64 buffer in row-major order, as a contiguous array."""
    view = memoryview(buffer)
    if view.suboffsets:  # an indirect array, which numpy does not read
        return np.array(view.tolist(), dtype=np.float64).ravel()
    return np.array(np.asarray(view), dtype=np.float64).ravel()


def element_offsets(buffer):
    """The byte offset of every element of a buffer from its first, in row-major order."""
    view = memoryview(buffer)
    offsets = np.zeros((), dtype=np.int64)
    for extent, stride in zip(view.shape, view.strides, strict=True):
        offsets = offsets[..., None] + np.arange(extent, dtype=np.int64) * stride
    return offsets.ravel()


def check_into(name, function, args, kwargs, times, result):
    """An *_into call returned its out, and out holds what the list method gives for the times as
    they were before the call; where elements of out share a place, the last of them in row-major
    order."""
    out = args[1] if len(args) > 1 else kwargs.get("out")
    if result is not out:
        raise Finding(f"{name}: returned {result!r:.100} instead of out")
    if times is None:
        return
    expected = np.array(getattr(function.__self__, INTO_METHODS[name])(times), dtype=np.float64)
    offsets = element_offsets(out)
    places, last_from_end = np.unique(offsets[::-1], return_index=True)
    if np.any(np.diff(places) < 8):
        return  # elements that overlap in part: no element holds a whole result
    last = len(offsets) - 1 - last_from_end  # per place, the last element written there
    written = expected[last[np.searchsorted(places, offsets)]] if len(offsets) else expected
    if not np.array_equal(row_major(out).view(np.int64), written.view(np.int64)):
        raise Finding(f"{name}: out differs from {INTO_METHODS[name]} for times {times[:8]!r}")


def snapshot_field(name, args, kwargs):
    """For evaluate: its coefficients, times and plain-int order as float64 copies taken before the
    call, for computing what it must return; None where they are not of that kind."""
    if name != "evaluate":
        return None
    bound = dict(zip(NAMES[name], args, strict=False)) | kwargs
    derivative = bound.get("derivative", 0)
    if type(derivative) is not int or "coefficients" not in bound or "t_values" not in bound:
        return None
    pieces = []
    for key in ("coefficients", "t_values"):
        value = bound[key]
        if is_huge_view(value):  # refused, or an empty result: no copy to compare with
            return None
        if not isinstance(value, (np.ndarray, float)) or (
                isinstance(value, np.ndarray) and value.dtype.kind not in "fiub"):
            return None
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                pieces.append(np.array(value, dtype=np.float64))
        except Exception:  # noqa: BLE001 - the call itself refuses what numpy cannot convert
            return None
    return (*pieces, derivative, bound.get("out"))


def check_field(function, snapshot, result):
    """evaluate returned what it returns for separate float64 copies of its inputs as they were; an
    out holds it in row-major order (the last element written to a shared place)."""
    coefficients, times, derivative, out = snapshot
    expected = np.asarray(function(coefficients, times, derivative), dtype=np.float64).ravel()
    if out is None:
        got = result
        if not (isinstance(got, np.ndarray) and got.dtype == np.float64 and got.flags.writeable):
            raise Finding(f"evaluate: unexpected result {got!r:.200}")
        if not np.array_equal(got.ravel().view(np.int64), expected.view(np.int64)):
            raise Finding(f"evaluate: differs from the same call on copies for times {times.ravel()[:8]!r}")
        return
    if result is not out:
        raise Finding(f"evaluate: returned {result!r:.100} instead of out")
    offsets = element_offsets(out)
    places, last_from_end = np.unique(offsets[::-1], return_index=True)
    if np.any(np.diff(places) < 8):
        return
    last = len(offsets) - 1 - last_from_end
    written = expected[last[np.searchsorted(places, offsets)]] if len(offsets) else expected
    if not np.array_equal(row_major(out).view(np.int64), written.view(np.int64)):
        raise Finding(f"evaluate: out differs from the same call on copies for times {times.ravel()[:8]!r}")


def check_field_shape(name, function, result):
    """end_values has n_t rows; the evaluation matrix n_t*(degree + 1) columns and degree + 1
    entries per row; the methods after the solve n_t rows (n_t - 1 for jumps without an initial
    value), or n_t*(degree + 2) in the space of degree + 1."""
    _, degree, n_t, _ = function.__self__.__reduce__()[1]
    if name == "end_values":
        ok = result[0].shape[:1] == (n_t,)
    elif name == "integrate":
        ok = True
    elif name in ("antiderivative", "radau_reconstruction"):
        space, coefficients = result
        ok = (space.__reduce__()[1][1:3] == (degree + 1, n_t)
              and coefficients.shape[:1] == (n_t * (degree + 2),))
    elif name in ("interval_integrals", "error_indicators"):
        ok = result.shape[:1] == (n_t,)
    elif name == "jumps":
        ok = result.shape[:1] in ((n_t,), (max(n_t - 1, 0),))
    else:
        ok = result.shape[1] == n_t * (degree + 1) and result.nnz == (degree + 1) * result.shape[0]
    if not ok:
        raise Finding(f"{name}: result of the wrong shape {result!r:.200}")


def check_reconstructed(args, result):
    """The reconstructor built the object that its arguments describe."""
    class_name, degree, n_t, T = args[:4]
    state = result.__reduce__()[1]
    ok = (type(result).__name__ == class_name and state[1:3] == (degree, n_t)
          and struct.pack("<d", state[3]) == struct.pack("<d", T) and state[4:] == tuple(args[4:]))
    if not ok:
        raise Finding(f"_reconstruct: {args!r:.200} built {state!r:.200}")


def check_result(name, result, state):
    if name == "sum_as_string":
        ok = isinstance(result, str) and result.isdigit()
    elif name == "get_lagrange_points" or name.startswith("evaluate_all") or name.endswith("_many"):
        ok = type(result) is list and all(type(v) is float for v in result)
    elif name in ("lagrange_prolongation_matrix", "lagrange_to_legendre_basis_transformation"):
        ok = (type(result) is tuple and len(result) == 3 and len({len(part) for part in result}) == 1
              and all(type(v) is int and v >= 0 for v in result[0] + result[1])
              and all(type(v) is float for v in result[2]))
    elif name in INTO_METHODS or name == "evaluate":
        ok = True  # checked by check_into and check_field
    elif name == "end_values":
        ok = (type(result) is tuple and len(result) == 2 and result[0].shape == result[1].shape
              and all(type(a) is np.ndarray and a.dtype == np.float64 for a in result))
    elif name == "evaluation_matrix":
        ok = type(result).__name__ == "csr_array" and result.has_canonical_format
    elif name in SPARSE_TIME_METHODS:
        ok = (type(result).__name__ == "csr_array" and result.has_canonical_format
              and not (name == "transfer_matrix" and np.any(result.data == 0.0)))
    elif name == "quadrature":
        ok = (type(result) is tuple and len(result) == 2 and result[0].shape == result[1].shape
              and all(type(a) is np.ndarray and a.dtype == np.float64 and a.ndim == 1 for a in result))
    elif name in SOLVER_METHODS:
        ok = isinstance(result, np.ndarray) and result.dtype == np.float64 and result.ndim == 2
    elif name == "project":
        ok = type(result) is np.ndarray and result.dtype == np.float64 and result.ndim in (1, 2)
    elif name == "integrate":
        ok = type(result) is float or (type(result) is np.ndarray and result.dtype == np.float64
                                       and result.ndim == 1)
    elif name in ("interval_integrals", "jumps", "error_indicators"):
        ok = type(result) is np.ndarray and result.dtype == np.float64 and result.ndim in (1, 2)
    elif name in ("antiderivative", "radau_reconstruction"):
        ok = (type(result) is tuple and len(result) == 2 and type(result[0]) is velk.LegendreBasis
              and type(result[1]) is np.ndarray and result[1].dtype == np.float64)
    elif name in ("LegendreBasis", "LegendreBasisEvaluator", "_reconstruct"):
        ok = type(result) in (velk.LegendreBasis, velk.LegendreBasisEvaluator)
        if name != "_reconstruct":
            ok = ok and type(result) is getattr(velk, name)
        if ok and len(state.extra) < 8:
            state.extra.append(result)
    elif name == "set_dofs":
        ok = result is None
    else:
        ok = type(result) is float
    if not ok:
        raise Finding(f"{name}: unexpected result {result!r:.200}")


def check_state(state):
    """Every access was given back, and the shared objects are as they were (set_dofs from a hook
    sets the same coefficients)."""
    try:
        state.evaluator.set_dofs(state.coefficients)
    except RuntimeError as exc:
        raise Finding(f"access not given back: {exc}") from exc
    for extra in state.extra:
        if isinstance(extra, velk.LegendreBasisEvaluator):
            try:
                extra.evaluate_many(np.zeros(0))
            except RuntimeError as exc:
                raise Finding(f"access not given back on a fuzzed evaluator: {exc}") from exc
    if state.evaluator.evaluate_at(0.4) != state.expected:
        raise Finding("the shared evaluator's coefficients changed")


# The report that an internal failure writes to standard error before it is raised: a header
# naming the thread and the source location, then the failure's text and a line feed.
REPORT_HEADER = re.compile(r"thread '[^'\n]*' failed at [^\n]*:[0-9]+:\n")


class CapturedStandardError:
    """Sends what is written to file descriptor 2 (from C++ as from Python) to a file during a
    call, and hands it back as text; one file serves every call."""

    _file = None

    def __enter__(self):
        if CapturedStandardError._file is None:
            CapturedStandardError._file = tempfile.TemporaryFile()
        self.file = CapturedStandardError._file
        self.file.seek(0)
        self.file.truncate()
        sys.stderr.flush()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc_info):
        sys.stderr.flush()
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode("utf-8", errors="replace")


def check_reports(name, exc, text):
    """An internal failure comes with exactly one report on standard error, ending in its text; any
    other outcome with none. Returns what else was written there (by Python, e.g. an unraisable
    exception of a hook), which is not velk's."""
    headers = list(REPORT_HEADER.finditer(text))
    internal = exc is not None and type(exc).__name__ == "InternalFailure"
    if internal:
        if len(headers) != 1 or text[headers[0].end():] != f"{exc}\n":
            raise Finding(f"{name}: internal failure {exc!r:.200} without its one report: {text!r:.600}")
        return text[: headers[0].start()]
    if headers or "velk:" in text:
        raise Finding(f"{name}: a failure report without an internal failure: {text!r:.600}")
    return text


class HangGuard:
    """Ends the process with the stacks of every thread when a call watched by `watching()` runs
    longer than `seconds`. The stacks go to a copy of descriptor `terminal` taken when the guard is
    made: during a call the harness points descriptor 2 at a file (CapturedStandardError), where a
    dump would never be read."""

    def __init__(self, seconds, terminal=2):
        self.seconds = seconds
        self.terminal = terminal

    def __enter__(self):
        self.descriptor = os.dup(self.terminal)
        return self

    def __exit__(self, *exc_info):
        os.close(self.descriptor)

    @contextlib.contextmanager
    def watching(self):
        faulthandler.dump_traceback_later(self.seconds, exit=True, file=self.descriptor)
        try:
            yield
        finally:
            faulthandler.cancel_dump_traceback_later()


def run_one(data, state):
    """One fuzzed call from `data`; raises Finding for an undocumented outcome and returns the
    name of what it called. What the call writes to standard error is captured and checked; only
    what is not velk's is passed on."""
    source = Source(data)
    name, function, args, kwargs = choose_call(source, state)
    times = None  # an *_into call's times as they were, when they are a buffer of float64
    if name in INTO_METHODS:
        with contextlib.suppress(Exception):  # anything else is refused by the call itself
            t = args[0] if args else kwargs["t_values"]
            view = memoryview(t)
            if view.itemsize == 8 and view.format in ("d", "@d", "=d", f"{'<' if sys.byteorder == 'little' else '>'}d"):
                times = row_major(t)
    field = snapshot_field(name, args, kwargs)
    failure = None
    with CapturedStandardError() as captured:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # numpy's, e.g. for a complex number's __float__
                result = function(*args, **kwargs)
        except BaseException as exc:
            if isinstance(exc, (KeyboardInterrupt, SystemExit)) and not isinstance(exc, HookError):
                raise
            failure = exc
    if failure is not None:
        check_exception(name, failure)
    else:
        check_result(name, result, state)
        if name in INTO_METHODS:
            check_into(name, function, args, kwargs, times, result)
        elif field is not None:
            check_field(function, field, result)
        if name in ("end_values", "evaluation_matrix", *AFTER_SOLVE_METHODS):
            check_field_shape(name, function, result)
        elif name == "_reconstruct":
            check_reconstructed(args, result)
    other = check_reports(name, failure, captured.text)
    if other:
        sys.stderr.write(other)
    check_state(state)
    return name
