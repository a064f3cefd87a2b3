"""Every entry point of velk on its success path and on each of its failure paths, and the memory
that calling one of them many times leaves behind. Used by tests/test_leaks.py (a few thousand
calls each) and scripts/leak_check.py (10**5 calls each).

A case is (id, call, arguments): `call(*arguments)` runs the entry point once; an exception is the
expected outcome of a failure path. After the calls, the reference count of every argument (and of
every item of a list or tuple argument) must be what it was, that of None, the bools, the exception
types and velk's types must not have moved by a reference per call, and neither the resident memory, the
interpreter's allocated blocks nor the C heap may have grown.
"""

import array
import contextlib
import copy
import ctypes
import ctypes.util
import gc
import math
import os
import pickle
import sys

import numpy as np

import velk

SEQUENCE_COEFFICIENTS = [0.5 * k - 1.0 for k in range(9)]


def _solver_matrices():
    import scipy.sparse

    return (scipy.sparse.csr_array(np.eye(3)),
            scipy.sparse.csr_array(np.eye(3) * 2.0 - np.eye(3, k=1)), np.ones(3))


def scipy_solve(S, x):
    import scipy.sparse.linalg

    return scipy.sparse.linalg.spsolve(scipy.sparse.csc_array(S), x)


SOLVER_M, SOLVER_A, SOLVER_U0 = _solver_matrices()


class HookError(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise HookError("index")


class RaisingFloat:
    def __float__(self):
        raise HookError("float")


class RaisingProduct:
    shape = (4, 4)

    def __matmul__(self, other):
        raise HookError("matmul")


class RaisingIter:
    def __len__(self):
        return 3

    def __getitem__(self, k):
        raise HookError("getitem")

    def __iter__(self):
        raise HookError("iter")


def make_cases():
    basis = velk.LegendreBasis(2, 3, 1.5)
    evaluator = velk.LegendreBasisEvaluator(2, 3, 1.5)
    evaluator.set_dofs(SEQUENCE_COEFFICIENTS)
    empty_space = velk.LegendreBasisEvaluator(2, 0, 1.5)

    class ReentrantFloat:  # in set_dofs: a read of the same evaluator is refused
        def __float__(self):
            with contextlib.suppress(RuntimeError):
                evaluator.evaluate_at(0.5)
            return 0.25

    class WritingFloat:  # in evaluate_at: set_dofs on the same evaluator is refused
        def __float__(self):
            with contextlib.suppress(RuntimeError):
                evaluator.set_dofs(SEQUENCE_COEFFICIENTS)
            return 0.5

    small = np.linspace(0.0, 1.5, 100)
    large = np.linspace(-0.1, 1.6, 3000)
    misaligned = np.zeros(17 * 8 + 1, dtype=np.uint8)[1:].view(np.float64)
    reentrant_list = [*SEQUENCE_COEFFICIENTS[:8], ReentrantFloat()]
    small_out, large_out = np.empty_like(small), np.empty_like(large)
    shared = np.linspace(0.0, 1.5, 3001)  # overlapping views: the times are copied first
    read_only = np.zeros(100)
    read_only.flags.writeable = False
    coefficient_array = np.array(SEQUENCE_COEFFICIENTS)
    evaluator_state = evaluator.__reduce__()[1]
    field = np.arange(36, dtype=np.float64).reshape(9, 4) / 7.0
    field_block = np.linspace(-1.0, 1.0, 300)  # coefficients, times and results in one array
    f = velk
    e, b = evaluator, basis
    return [
        # module functions, success
        ("sum_as_string", f.sum_as_string, (2**64 - 1, 7)),
        ("get_lagrange_points", f.get_lagrange_points, (3, 4, 1.0)),
        ("get_lagrange_points periodic", lambda *a: f.get_lagrange_points(*a, periodic=True), (3, 4, 1.0)),
        ("lagrange_prolongation_matrix", f.lagrange_prolongation_matrix, (3, 5, 2)),
        ("lagrange_prolongation_matrix periodic", f.lagrange_prolongation_matrix, (2, 3, 2, True)),
        ("lagrange_to_legendre_basis_transformation", f.lagrange_to_legendre_basis_transformation, (3, 4)),
        ("lagrange_to_legendre periodic", f.lagrange_to_legendre_basis_transformation, (2, 3, True)),
        ("lagrange_to_legendre degree 5", f.lagrange_to_legendre_basis_transformation, (5, 2)),
        # constructors and methods, success
        ("LegendreBasis", f.LegendreBasis, (2, 3, 1.5)),
        ("LegendreBasisEvaluator", f.LegendreBasisEvaluator, (2, 3, 1.5)),
        ("LegendreBasisEvaluator keywords", lambda d, n, t: f.LegendreBasisEvaluator(degree=d, n_t=n, T=t),
         (2, 3, 1.5)),
        ("basis.evaluate_at list", b.evaluate_at, (0.4, SEQUENCE_COEFFICIENTS)),
        ("basis.evaluate_at tuple", b.evaluate_at, (0.4, tuple(SEQUENCE_COEFFICIENTS))),
        ("basis.evaluate_at array", b.evaluate_at, (0.4, np.array(SEQUENCE_COEFFICIENTS))),
        ("basis.evaluate_at range", b.evaluate_at, (0.4, range(9))),
        ("basis.evaluate_all_basis_functions", b.evaluate_all_basis_functions, (0.4,)),
        ("basis.evaluate_all_basis_function_derivatives", b.evaluate_all_basis_function_derivatives, (0.4,)),
        ("set_dofs", e.set_dofs, (SEQUENCE_COEFFICIENTS,)),
        ("set_dofs bytes", velk.LegendreBasisEvaluator(0, 4, 1.0).set_dofs, (b"\x01\x02\x03\x04",)),
        ("evaluate_at", e.evaluate_at, (0.4,)),
        ("evaluate_at numpy float", e.evaluate_at, (np.float64(0.4),)),
        ("evaluate_derivative_at", e.evaluate_derivative_at, (0.4,)),
        ("evaluate_many small", e.evaluate_many, (small,)),
        ("evaluate_many large", e.evaluate_many, (large,)),
        ("evaluate_derivative_many large", e.evaluate_derivative_many, (large,)),
        ("evaluate_many 2-D strided", e.evaluate_many, (large.reshape(30, 100)[:, ::3],)),
        ("evaluate_many 0-D", e.evaluate_many, (np.array(0.3),)),
        ("evaluate_many empty", e.evaluate_many, (np.zeros(0),)),
        ("evaluate_many memoryview", e.evaluate_many, (memoryview(small),)),
        ("evaluate_many_into small", e.evaluate_many_into, (small, small_out)),
        ("evaluate_many_into large", e.evaluate_many_into, (large, large_out)),
        ("evaluate_derivative_many_into large", e.evaluate_derivative_many_into, (large, large_out)),
        ("evaluate_many_into 2-D strided", e.evaluate_many_into,
         (large.reshape(30, 100)[:, ::3], large_out[:1020].reshape(34, 30).T)),
        ("evaluate_many_into in place", lambda t: e.evaluate_many_into(t, t), (large.copy(),)),
        ("evaluate_many_into overlapping", lambda a: e.evaluate_many_into(a[:-1], a[1:]), (shared,)),
        ("evaluate_many_into memoryview out", e.evaluate_many_into,
         (small, memoryview(array.array("d", bytes(800))))),
        ("evaluate_many_into keywords", lambda t, o: e.evaluate_many_into(t_values=t, out=o),
         (small, small_out)),
        ("set_dofs float64 array", e.set_dofs, (coefficient_array,)),
        ("set_dofs strided array", e.set_dofs, (np.repeat(coefficient_array, 2)[::2],)),
        ("set_dofs array.array", e.set_dofs, (array.array("d", SEQUENCE_COEFFICIENTS),)),
        ("evaluator __reduce__", e.__reduce__, ()),
        ("basis __reduce__", b.__reduce__, ()),
        ("evaluator pickle round trip", lambda o: pickle.loads(pickle.dumps(o)), (e,)),
        ("evaluator deepcopy", copy.deepcopy, (e,)),
        ("basis copy", copy.copy, (b,)),
        ("_reconstruct evaluator", f._reconstruct, evaluator_state),
        ("_reconstruct basis", f._reconstruct, ("LegendreBasis", 2, 3, 1.5)),
        # fields (LegendreBasis.evaluate, end_values, evaluation_matrix), success
        ("basis.evaluate field", b.evaluate, (field, large)),
        ("basis.evaluate one expansion at a float", b.evaluate, (coefficient_array, 0.4)),
        ("basis.evaluate order 2, fortran order", lambda c, t: b.evaluate(c, t, 2), (np.asfortranarray(field), small)),
        ("basis.evaluate lists, converted", b.evaluate, (SEQUENCE_COEFFICIENTS, [0.1, 0.2])),
        ("basis.evaluate into", lambda c, t, o: b.evaluate(c, t, 1, o), (coefficient_array, large, large_out)),
        ("basis.evaluate into overlapping inputs",
         lambda a: b.evaluate(a[:36].reshape(9, 4), a[36:86], out=a[:200].reshape(50, 4)), (field_block,)),
        ("basis.end_values field", b.end_values, (field,)),
        ("basis.end_values order 3", lambda c: b.end_values(c, derivative=3), (coefficient_array,)),
        ("basis.evaluation_matrix", b.evaluation_matrix, (large,)),
        ("basis.evaluation_matrix order 1, 2-D times", lambda t: b.evaluation_matrix(t, 1), (small.reshape(10, 10),)),
        # time-Galerkin (time matrices, quadrature, projection, transfer), success
        ("basis.mass_matrix", b.mass_matrix, ()),
        ("basis.derivative_matrix", b.derivative_matrix, ()),
        ("basis.stiffness_matrix", b.stiffness_matrix, ()),
        ("basis.upwind_matrix", b.upwind_matrix, ()),
        ("basis.upwind_matrix periodic, one interval", velk.LegendreBasis(3, 1, 1.0).upwind_matrix, (True,)),
        ("basis.quadrature", b.quadrature, (4,)),
        ("basis.quadrature radau keyword", lambda n: b.quadrature(n, kind="radau"), (3,)),
        ("basis.project samples", b.project, (field,)),
        ("basis.project function", b.project, (np.sin,)),
        ("basis.project list", b.project, (SEQUENCE_COEFFICIENTS,)),
        ("basis.transfer_matrix", b.transfer_matrix, (velk.LegendreBasis(3, 7, 1.5),)),
        ("basis.transfer_matrix to itself", b.transfer_matrix, (b,)),
        ("basis.lagrange_matrix", b.lagrange_matrix, ()),
        ("basis.lagrange_matrix periodic", b.lagrange_matrix, (True,)),
        # after the solve (integrals, antiderivative, jumps, reconstruction, indicators), success
        ("basis.integrate", b.integrate, (coefficient_array,)),
        ("basis.integrate field, ends", b.integrate, (field, 0.2, 1.3)),
        ("basis.interval_integrals field", b.interval_integrals, (field,)),
        ("basis.antiderivative", b.antiderivative, (coefficient_array,)),
        ("basis.antiderivative field, initial per component", b.antiderivative, (field, np.arange(4.0))),
        ("basis.jumps", b.jumps, (field,)),
        ("basis.jumps initial", b.jumps, (SEQUENCE_COEFFICIENTS, 0.5)),
        ("basis.radau_reconstruction", b.radau_reconstruction, (np.asfortranarray(field), 1.0)),
        ("basis.error_indicators", b.error_indicators, (coefficient_array, 0.0)),
        ("basis.error_indicators in the M-norm", b.error_indicators, (field, np.zeros(4), np.eye(4))),
        # binding failures
        ("too many positional", f.get_lagrange_points, (1, 2, 3.0, False, 5)),
        ("unexpected keyword", lambda: f.get_lagrange_points(1, 2, 3.0, foo=1), ()),
        ("multiple values", lambda: f.get_lagrange_points(1, 2, 3.0, degree=1), ()),
        ("missing arguments", f.get_lagrange_points, (1,)),
        ("method too many positional", e.evaluate_at, (0.1, 0.2)),
        ("constructor missing arguments", f.LegendreBasis, ()),
        # conversion failures
        ("negative count", f.get_lagrange_points, (-1, 2, 1.0)),
        ("count beyond 64 bits", f.sum_as_string, (2**64, 1)),
        ("float count", f.get_lagrange_points, (2.0, 2, 1.0)),
        ("raising __index__", f.get_lagrange_points, (RaisingIndex(), 2, 1.0)),
        ("str T", f.get_lagrange_points, (1, 2, "1")),
        ("raising __float__", e.evaluate_at, (RaisingFloat(),)),
        ("int periodic", f.get_lagrange_points, (1, 2, 1.0, 1)),
        ("str legendre_vals", e.set_dofs, ("abc",)),
        ("dict legendre_vals", e.set_dofs, ({1.0: 2.0},)),
        ("bad item in legendre_vals", e.set_dofs, ([1.0, "x", 2.0],)),
        ("raising __iter__", e.set_dofs, (RaisingIter(),)),
        ("list t_values", e.evaluate_many, ([0.5, 0.6],)),
        ("float32 t_values", e.evaluate_many, (np.zeros(4, dtype=np.float32),)),
        ("big-endian t_values", e.evaluate_many, (np.zeros(4, dtype=">f8"),)),
        ("misaligned t_values", e.evaluate_many, (misaligned,)),
        ("into: read-only out", e.evaluate_many_into, (small, read_only)),
        ("into: list out", e.evaluate_many_into, (small, [0.0] * 100)),
        ("into: float32 out", e.evaluate_many_into, (small, np.zeros(100, dtype=np.float32))),
        ("into: misaligned out", e.evaluate_derivative_many_into, (small[:17], misaligned)),
        ("into: element counts differ", e.evaluate_many_into, (small, large_out)),
        ("into: list t_values", e.evaluate_many_into, ([0.5, 0.6], small_out[:2])),
        ("into: missing out", e.evaluate_many_into, (small,)),
        ("_reconstruct: no arguments", f._reconstruct, ()),
        ("_reconstruct: unknown class", f._reconstruct, ("Other", 2, 3, 1.5)),
        ("_reconstruct: int T", f._reconstruct, ("LegendreBasis", 2, 3, 1)),
        ("_reconstruct: negative degree", f._reconstruct, ("LegendreBasis", -1, 3, 1.5)),
        ("_reconstruct: counts beyond 64 bits", f._reconstruct, ("LegendreBasisEvaluator", 2**63, 2, 1.0, b"")),
        ("_reconstruct: bytearray coefficients", f._reconstruct, (*evaluator_state[:4], bytearray(72))),
        ("_reconstruct: short coefficients", f._reconstruct, (*evaluator_state[:4], bytes(71))),
        ("evaluate: str t_values", b.evaluate, (coefficient_array, "abc")),
        ("evaluate: object t_values", b.evaluate, (coefficient_array, [object()])),
        ("evaluate: float derivative", b.evaluate, (coefficient_array, small, 1.0)),
        ("evaluate: raising __index__ derivative", b.evaluate, (coefficient_array, small, RaisingIndex())),
        ("evaluate: read-only out", b.evaluate, (coefficient_array, small, 0, read_only)),
        ("evaluate: float32 out", b.evaluate, (coefficient_array, small, 0, np.zeros(100, dtype=np.float32))),
        ("evaluate: out of another size", b.evaluate, (field, small, 0, small_out)),
        ("end_values: ragged coefficients", b.end_values, ([[1.0], [2.0, 3.0]],)),
        ("evaluation_matrix: dict t_values", b.evaluation_matrix, ({"t": 1.0},)),
        ("mass_matrix: an argument", b.mass_matrix, (1,)),
        ("quadrature: str points", b.quadrature, ("3",)),
        ("quadrature: int kind", b.quadrature, (3, 1)),
        ("transfer_matrix: an evaluator", b.transfer_matrix, (e,)),
        ("upwind_matrix: int periodic", b.upwind_matrix, (1,)),
        # time-Galerkin solvers, success
        ("basis.dg_solve sparse", b.dg_solve, (SOLVER_M, SOLVER_A, SOLVER_U0)),
        ("basis.dg_solve dense, source, out",
         lambda F, o: b.dg_solve(SOLVER_M.toarray(), SOLVER_A.toarray(), SOLVER_U0, F, out=o),
         (np.ones((9, 3)), np.zeros((9, 3)))),
        ("basis.cg_solve schur, callable source",
         lambda f: b.cg_solve(SOLVER_M, SOLVER_A, SOLVER_U0, f, method="schur"),
         (lambda t: np.ones((len(t), 3)),)),
        ("basis.dg_solve block, a solve factory",
         lambda s: b.dg_solve(SOLVER_M, SOLVER_A, SOLVER_U0, solve=s, method="block"),
         (lambda S: (lambda x: scipy_solve(S, x)),)),
        # time-Galerkin solvers, refusals
        ("dg_solve: A of another size", b.dg_solve, (SOLVER_M, np.eye(2), SOLVER_U0)),
        ("dg_solve: complex M", b.dg_solve, (SOLVER_M * 1j, SOLVER_A, SOLVER_U0)),
        ("dg_solve: unknown method", lambda: b.dg_solve(SOLVER_M, SOLVER_A, SOLVER_U0, method="lu"), ()),
        ("dg_solve: raising factory", lambda: b.dg_solve(SOLVER_M, SOLVER_A, SOLVER_U0, solve=lambda S: 1 / 0), ()),
        ("dg_solve: singular shifted matrix",
         lambda: velk.LegendreBasis(0, 3, 3.0).dg_solve(np.eye(2), -np.eye(2), np.ones(2)), ()),
        ("cg_solve: degree 0", velk.LegendreBasis(0, 3, 1.0).cg_solve, (SOLVER_M, SOLVER_A, SOLVER_U0)),
        # refusals
        ("quadrature: unknown kind", b.quadrature, (3, "legendre")),
        ("quadrature: one lobatto point", b.quadrature, (1, "lobatto")),
        ("quadrature: negative points", b.quadrature, (-1,)),
        ("project: wrong sample count", b.project, (np.zeros(8),)),
        ("project: raising function", b.project, (lambda t: 1 / 0,)),
        ("project: function of the wrong shape", b.project, (lambda t: t[:-1],)),
        ("transfer_matrix: another T", b.transfer_matrix, (velk.LegendreBasis(2, 3, 2.0),)),
        ("lagrange_matrix: degree 0", velk.LegendreBasis(0, 3, 1.5).lagrange_matrix, ()),
        ("integrate: a beyond the span", b.integrate, (field, 2.0)),
        ("integrate: NaN b", b.integrate, (field, 0.0, math.nan)),
        ("integrate: raising __float__ a", b.integrate, (field, RaisingFloat())),
        ("interval_integrals: wrong coefficient count", b.interval_integrals, (np.zeros(8),)),
        ("antiderivative: initial of the wrong shape", b.antiderivative, (field, np.zeros(3))),
        ("jumps: ragged initial", b.jumps, (field, [[1.0], [2.0, 3.0]])),
        ("radau_reconstruction: no initial", b.radau_reconstruction, (field,)),
        ("error_indicators: M of the wrong size", b.error_indicators, (field, 0.0, np.eye(3))),
        ("error_indicators: M without a shape", b.error_indicators, (field, 0.0, object())),
        ("error_indicators: M whose product fails", b.error_indicators, (field, 0.0, RaisingProduct())),
        ("time matrix beyond the machine", velk.LegendreBasis(3, 2**50, 1.0).upwind_matrix, ()),
        # refusals
        ("evaluate: wrong coefficient count", b.evaluate, (np.zeros(8), small)),
        ("evaluate: 3-D coefficients", b.evaluate, (np.zeros((9, 2, 2)), small)),
        ("evaluate: negative derivative", b.evaluate, (coefficient_array, small, -1)),
        ("end_values: wrong coefficient count", b.end_values, (np.zeros((10, 3)),)),
        ("field without intervals", velk.LegendreBasis(2, 0, 1.5).evaluate, (np.zeros(0), small)),
        ("matrix beyond the machine", b.evaluation_matrix, (np.broadcast_to(0.5, (2**40,)),)),
        ("periodic degree 0", f.get_lagrange_points, (0, 2, 1.0, True)),
        ("periodic prolongation zero counts", f.lagrange_prolongation_matrix, (0, 2, 1, True)),
        ("evaluation without intervals", empty_space.evaluate_at, (0.5,)),
        ("batch without intervals", empty_space.evaluate_many, (small,)),
        ("into without intervals", empty_space.evaluate_many_into, (small, small_out)),
        ("counts overflowing 64 bits", f.get_lagrange_points, (2**63, 2**63, 1.0)),
        ("storage beyond the machine", f.lagrange_prolongation_matrix, (1, 2**50, 1)),
        ("range beyond the machine", e.set_dofs, (range(2**62),)),
        # internal failures (each writes its report to standard error)
        ("set_dofs wrong length", e.set_dofs, ([1.0, 2.0],)),
        ("basis.evaluate_at too few", b.evaluate_at, (0.4, [1.0])),
        ("prolongation degree 0", f.lagrange_prolongation_matrix, (2, 3, 0)),
        ("prolongation zero coarse", f.lagrange_prolongation_matrix, (0, 3, 2)),
        ("lagrange_to_legendre degree 0", f.lagrange_to_legendre_basis_transformation, (0, 3)),
        # access conflicts
        ("read refused inside set_dofs", e.set_dofs, (reentrant_list,)),
        ("set_dofs refused inside evaluate_at", e.evaluate_at, (WritingFloat(),)),
    ]


def internal_failure_type():
    try:
        velk.lagrange_prolongation_matrix(1, 1, 0)
    except BaseException as failure:  # noqa: BLE001 - the module's own failure type is wanted
        return type(failure)
    raise AssertionError("the internal failure did not happen")


def shared_objects():
    """Objects that every call may touch and that live as long as the interpreter: None, the bools,
    the exception types velk raises (also as the causes of chained ones) and velk's own types. A
    reference to one of them kept or given back once too often per call shows only here, as a count
    that moves."""
    stderr = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)  # the report of the internal failure
    try:
        failure = internal_failure_type()
    finally:
        os.dup2(stderr, 2)
        os.close(stderr)
        os.close(devnull)
    return [None, True, False, Ellipsis, NotImplemented, TypeError, ValueError, OverflowError, MemoryError,
            BufferError, RuntimeError, SystemError, IndexError, HookError, failure, velk.LegendreBasis,
            velk.LegendreBasisEvaluator]


SHARED = shared_objects()


def watched_objects(arguments):
    """The arguments and the items of list and tuple arguments, whose counts must not change, and the
    shared objects; not the small ints, which the interpreter shares with all other code."""
    objects = list(arguments)
    for argument in arguments:
        if type(argument) in (list, tuple):
            objects.extend(argument)
    objects = [o for o in objects if not (o is None or type(o) is bool or (type(o) is int and -5 <= o <= 256))]
    return objects + [o for o in SHARED if not any(o is p for p in objects)]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


def _heap_reader():
    """Bytes in use in the C heap (glibc's mallinfo2), or None where it is not to be had."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2

    def read():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return read


heap_bytes = _heap_reader()


def measure(call, arguments, calls):
    """Runs call(*arguments) `calls` times after a warm-up; returns the growth of (resident bytes,
    allocated blocks, heap bytes or None) and the objects whose reference count changed: any change
    for the arguments, more than the interpreter's own noise for the shared objects."""
    watched = watched_objects(arguments)
    stderr = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)  # the reports of internal failures, one per call
    try:
        for _ in range(min(calls, 1000)):
            with contextlib.suppress(BaseException):  # failure paths end in their exception
                call(*arguments)
        gc.collect()
        counts = [sys.getrefcount(o) for o in watched]
        rss, blocks, heap = resident_bytes(), sys.getallocatedblocks(), heap_bytes and heap_bytes()
        for _ in range(calls):
            with contextlib.suppress(BaseException):
                call(*arguments)
        gc.collect()
        grown = (resident_bytes() - rss, sys.getallocatedblocks() - blocks,
                 heap_bytes() - heap if heap_bytes else None)
        after = [sys.getrefcount(o) for o in watched]  # taken exactly as `counts` was
        # The interpreter itself moves the shared objects' counts by a few (None's by one now and
        # then); a reference kept or given back on every call moves them by about `calls`.
        changed = [f"{repr(o)[:60]} {new - old:+d}" for o, old, new in zip(watched, counts, after, strict=True)
                   if abs(new - old) > (calls // 100 if any(o is p for p in SHARED) else 0)]
    finally:
        os.dup2(stderr, 2)
        os.close(stderr)
        os.close(devnull)
    return grown, changed


RSS_LIMIT = 2 * 2**20  # bytes
# The interpreter's free lists and caches: after the warm-up 300 calls leave fewer than 10 blocks
# and 100 heap bytes behind. A block kept per call exceeds the limit from 100 calls on.
BLOCKS_LIMIT = 100
# glibc's smallest heap chunk: storage that every call keeps, however small, costs at least this.
SMALLEST_HEAP_CHUNK = 32  # bytes


def heap_limit(calls):
    """Heap growth allowed after `calls` calls: half the smallest chunk per call, so that storage
    kept by every call exceeds it at any call count from a few hundred on, and at most 64 KiB.
    A fixed limit alone let an expansion's storage lost at every set_dofs (176 bytes) through at
    300 calls."""
    return min(64 * 2**10, calls * SMALLEST_HEAP_CHUNK // 2)


def findings(calls, grown, changed):
    """What the growth after `calls` calls and the changed reference counts (from measure) show:
    a text per limit exceeded, keyed by what grew; empty if nothing leaked."""
    rss, blocks, heap = grown
    found = {"reference counts": f"reference counts changed: {changed}"} if changed else {}
    if blocks >= BLOCKS_LIMIT:
        found["blocks"] = f"{blocks} interpreter blocks more after {calls} calls (limit {BLOCKS_LIMIT})"
    if heap is not None and heap >= heap_limit(calls):
        found["heap"] = f"{heap} heap bytes more after {calls} calls (limit {heap_limit(calls)})"
    if rss >= RSS_LIMIT:
        found["resident"] = f"{rss} resident bytes more after {calls} calls (limit {RSS_LIMIT})"
    return found


# A leak grows in every run of calls; the interpreter, numpy and scipy now and then fill a cache or
# take a new arena once (up to 150 blocks or 240 kB of heap in 4000 calls seen), which no later run
# repeats. A growth counts only when every one of these runs shows it.
RUNS = 3


def leak_findings(call, arguments, calls):
    """Measures `calls` calls of call(*arguments), and again while something grew, up to RUNS runs;
    returns (texts of what grew in every run, growth of the last run as measure gives it)."""
    grown, changed = measure(call, arguments, calls)
    found = findings(calls, grown, changed)
    for run in range(2, RUNS + 1):
        if not found:
            break
        grown, changed = measure(call, arguments, calls)
        again = findings(calls, grown, changed)
        found = {kind: f"{text}; in run {run}: {again[kind]}" for kind, text in found.items() if kind in again}
    return list(found.values()), (grown, changed)
