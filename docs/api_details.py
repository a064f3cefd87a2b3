"""What the API reference says of each callable beyond the stubs (src/python/api/velk.pyi).

Keys are the callables' qualified names as in the stubs; a class's entry documents its
constructor. Each entry may give:
    summary   text after the stubs' docstring (reST);
    params    every parameter of the stubs' signature, name -> meaning (the build warns about a
              missing or unknown one);
    returns   the result;
    raises    exception -> when;
    example   a doctest session (tests/test_docs.py runs it; `velk` and `np` are imported).
Details of a callable the stubs do not (yet) have are not shown.
"""

_UINT = "Unsigned 64-bit integer: an ``int`` or an object with ``__index__``."
_OVERFLOW = "An integer argument is negative or at least ``2**64``."
_TYPE = "An argument of the wrong type (the message names the argument)."
_INTERNAL = (
    "``InternalFailure`` (derived from ``BaseException``, not ``Exception``), after a report on "
    "standard error:"
)
_NO_INTERVALS = (
    "``n_t`` is 0: the space has no intervals to evaluate "
    '("cannot evaluate a piecewise Legendre space with n_t = 0: it has no intervals").'
)
_BUFFER = (
    "Any buffer of native-endian float64 values of any shape, aligned to 8 bytes (a numpy "
    "``float64`` array, C- or Fortran-ordered or strided, ``array.array('d')``, a memoryview, a "
    "ctypes array of ``c_double``, an indirect array with sub-offsets), read in row-major order. "
    "Lists are refused: wrap them in ``np.asarray``."
)
_BUFFER_ERRORS = {
    "TypeError": "``t_values`` is not a buffer (a list, for example).",
    "BufferError": "The buffer does not hold float64 values (``int32``, big-endian, ...) or "
    "is not aligned to 8 bytes.",
    "ValueError": _NO_INTERVALS + " An empty batch gives an empty result instead.",
    "RuntimeError": '"Already mutably borrowed": another thread is inside ``set_dofs`` on the '
    "same evaluator at that moment.",
}
_OUT = (
    "A writable float64 buffer of as many values as ``t_values``, any shape, which receives "
    "result k at position k in row-major order; it may be ``t_values`` itself. After Ctrl-C "
    "(``KeyboardInterrupt``) what it holds is unspecified."
)
_OUT_ERRORS = {
    "TypeError": "``t_values`` or ``out`` is not a buffer, or ``out`` is read-only.",
    "BufferError": "A buffer does not hold float64 values or is not aligned to 8 bytes, or "
    "``out`` is indirect (an array with sub-offsets, which ``t_values`` may be).",
    "ValueError": "``out`` has another number of elements than ``t_values``; or " + _NO_INTERVALS,
    "RuntimeError": _BUFFER_ERRORS["RuntimeError"],
}


_BREAKPOINTS = (
    "The n_t + 1 ends :math:`t_0 < t_1 < \\dots < t_{n_t}`: a 1-d array-like of ints or floats "
    "(a list, tuple, numpy array; ``Fraction`` and other objects that ``float()`` takes), at least "
    "two, finite and strictly increasing. The space lives on ``[breakpoints[0], "
    "breakpoints[-1]]`` (:ref:`partitions`)."
)
_BREAKPOINT_ERRORS = {
    "ValueError": (
        "The breakpoints are no partition; the message names ``breakpoints`` and what is wrong: "
        "fewer than 2, an end that repeats or is below the one before it, NaN or infinity, more "
        "than one dimension (or a single number), values that are not numbers (strings, "
        "``None``, bools, complex numbers)."
    ),
    "OverflowError": _OVERFLOW,
    "TypeError": "``degree`` is not an integer.",
}
_SPACE_PROPERTIES = {
    "degree": ("The polynomial degree p on every interval.", ">>> {make}.degree\n2"),
    "n_t": ("The number of intervals.", ">>> {make}.n_t\n3"),
    "T": ("The end of the span: the last breakpoint (T itself for a space of equal intervals).",
          ">>> {make}.T\n4.0"),
    "breakpoints": (
        "A new read-only float64 array of the n_t + 1 ends of the intervals: ``i*(T/n_t)`` for "
        "``i < n_t`` and ``T`` last on a space of equal intervals, the given ends otherwise "
        "(raises ``MemoryError`` where they would not fit in memory).",
        ">>> {make}.breakpoints\narray([0. , 0.5, 2. , 4. ])",
    ),
}


def _property_details(cls, make):
    return {
        f"{cls}.{name}": {"summary": text, "example": example.format(make=make)}
        for name, (text, example) in _SPACE_PROPERTIES.items()
    }

DETAILS = {
    "__version__": {
        "summary": "The version of velk, as in the package metadata.",
        "example": """
>>> isinstance(velk.__version__, str)
True
""",
    },
    "lagrange_to_legendre_basis_transformation": {
        "summary": (
            "Multiplied by the values of a function at the nodes of "
            ":func:`get_lagrange_points` (same ``degree``, ``n_t`` and ``periodic``), the matrix "
            "gives the Legendre coefficients of the piecewise polynomial interpolant, in the "
            "layout ``i + n_t*j`` (:doc:`guide`). It does not depend on ``T``. Row "
            "``i + n_t*j`` holds the entries of interval ``i`` and degree ``j``."
        ),
        "params": {
            "degree": "Polynomial degree p >= 1 on every interval. " + _UINT,
            "n_t": "Number of intervals (0 gives an empty matrix). " + _UINT,
            "periodic": "Nodal values of a periodic space: the node at T is node 0.",
        },
        "returns": (
            "``(rows, cols, values)``: three lists of equal length, sorted by row, columns "
            "ascending within a row. The shape, not included, is ``((p + 1) * n_t, n_t * p + 1)``, "
            "or ``((p + 1) * n_t, n_t * p)`` when periodic (:doc:`scipy`)."
        ),
        "raises": {
            "ValueError": "``periodic=True`` with degree 0.",
            "InternalFailure": _INTERNAL + " degree 0 when not periodic.",
            "OverflowError": _OVERFLOW,
            "MemoryError": "The matrix would need more than the machine's memory.",
            "TypeError": _TYPE,
        },
        "example": """
>>> rows, cols, values = velk.lagrange_to_legendre_basis_transformation(1, 1)
>>> rows, cols, values
([0, 0, 1, 1], [0, 1, 0, 1], [0.5, 0.5, -0.5, 0.5])
""",
    },
    "lagrange_prolongation_matrix": {
        "summary": (
            "Multiplied by nodal values on ``nt_coarse`` intervals, the matrix gives at each "
            "node of ``nt_fine`` intervals the value there of the coarse piecewise polynomial. "
            "Where the fine partition refines the coarse one (``nt_fine`` a multiple of "
            "``nt_coarse``), both describe the same function. It does not depend on ``T``."
        ),
        "params": {
            "nt_coarse": "Intervals of the partition the values come from (>= 1). " + _UINT,
            "nt_fine": "Intervals of the partition they go to (>= 1). " + _UINT,
            "degree": "Polynomial degree p >= 1 of both spaces. " + _UINT,
            "periodic": "Both spaces periodic.",
        },
        "returns": (
            "``(rows, cols, values)`` as for :func:`lagrange_to_legendre_basis_transformation`. "
            "Shape ``(nt_fine * p + 1, nt_coarse * p + 1)``, or ``(nt_fine * p, nt_coarse * p)`` "
            "when periodic; trailing columns may hold no entry, so always pass the shape to scipy."
        ),
        "raises": {
            "ValueError": "``periodic=True`` with degree 0.",
            "InternalFailure": _INTERNAL + " degree 0, ``nt_coarse`` 0 or ``nt_fine`` 0.",
            "OverflowError": _OVERFLOW,
            "MemoryError": "The matrix would need more than the machine's memory.",
            "TypeError": _TYPE,
        },
        "example": """
>>> velk.lagrange_prolongation_matrix(1, 2, 1)
([0, 1, 1, 2], [0, 0, 1, 1], [1.0, 0.5, 0.5, 1.0])
""",
    },
    "get_lagrange_points": {
        "summary": (
            "Node ``i*p + k`` is local node ``k`` of interval ``i``; neighbouring intervals share "
            "their end node. A periodic basis leaves out the node at T, which is node 0."
        ),
        "params": {
            "degree": "Polynomial degree p (0 gives the single node [T]). " + _UINT,
            "n_t": "Number of equal intervals of [0, T]. " + _UINT,
            "T": "End of the time span, a float (or anything with ``__float__``); its value is not "
            "checked (:ref:`what-t-may-be`).",
            "periodic": "Leave out the node at T.",
        },
        "returns": "``n_t * p + 1`` floats, or ``n_t * p`` when periodic, ascending for T > 0.",
        "raises": {
            "ValueError": "``periodic=True`` with degree 0 or with ``n_t`` 0.",
            "OverflowError": _OVERFLOW,
            "MemoryError": "The list would need more than the machine's memory.",
            "TypeError": _TYPE,
        },
        "example": """
>>> velk.get_lagrange_points(2, 2, 1.0)
[0.0, 0.25, 0.5, 0.75, 1.0]
>>> velk.get_lagrange_points(2, 2, 1.0, periodic=True)
[0.0, 0.25, 0.5, 0.75]
""",
    },
    "LegendreBasis": {
        "summary": (
            "It holds the space only; every call takes the coefficients. Any ``degree`` and "
            "``n_t`` are accepted here; evaluating a space with ``n_t`` 0 raises ``ValueError``. "
            "Instances are immutable and may be shared between threads."
        ),
        "params": {
            "degree": "Polynomial degree p on every interval. " + _UINT,
            "n_t": "Number of equal intervals of [0, T]. " + _UINT,
            "T": "End of the time span; its value is not checked (:ref:`what-t-may-be`).",
        },
        "raises": {"OverflowError": _OVERFLOW, "TypeError": _TYPE},
        "example": """
>>> basis = velk.LegendreBasis(1, 2, 2.0)
>>> basis.evaluate_at(0.75, [1.0, 2.0, 3.0, 4.0])
2.5
""",
    },
    "LegendreBasis.from_breakpoints": {
        "summary": (
            "Interval i is ``[breakpoints[i], breakpoints[i + 1]]``; every method evaluates with "
            "the interval's own length in place of h. Ends exactly those of n_t equal steps "
            "(``numpy.linspace(0, T, n_t + 1)``) give the space ``LegendreBasis(degree, n_t, T)`` "
            "itself. The time matrices, quadrature, projection and transfer refuse an uneven "
            "space for now (``ValueError``)."
        ),
        "params": {"degree": "Polynomial degree p on every interval. " + _UINT,
                   "breakpoints": _BREAKPOINTS},
        "returns": "The space.",
        "raises": _BREAKPOINT_ERRORS,
        "example": """
>>> basis = velk.LegendreBasis.from_breakpoints(1, [2.0, 2.5, 4.0])
>>> basis
LegendreBasis(degree=1, n_t=2, T=4.0, breakpoints=[2.0, 2.5, 4.0])
>>> basis.evaluate_at(3.25, [1.0, 2.0, 3.0, 4.0])
2.0
>>> velk.LegendreBasis.from_breakpoints(3, np.linspace(0.0, 1.0, 101))
LegendreBasis(degree=3, n_t=100, T=1.0)
""",
    },
    **_property_details("LegendreBasis",
                        "velk.LegendreBasis.from_breakpoints(2, [0.0, 0.5, 2.0, 4.0])"),
    "LegendreBasis.evaluate_at": {
        "params": {
            "t": "The time; outside [0, T] the nearest end is taken (:doc:`guide`).",
            "legendre_vals": (
                "The ``n_t * (degree + 1)`` coefficients in the layout ``i + n_t*j``: a list, "
                "tuple or other sequence of floats (``str`` refused)."
            ),
        },
        "returns": "The value of the expansion at ``t``.",
        "raises": {
            "ValueError": _NO_INTERVALS,
            "InternalFailure": _INTERNAL + " fewer coefficients than ``n_t * (degree + 1)``.",
            "TypeError": _TYPE,
        },
        "example": """
>>> velk.LegendreBasis(1, 2, 2.0).evaluate_at(0.75, [1.0, 2.0, 3.0, 4.0])
2.5
""",
    },
    "LegendreBasis.evaluate_all_basis_functions": {
        "params": {"t": "The time; outside [0, T] the nearest end is taken."},
        "returns": (
            "``n_t * (degree + 1)`` floats in coefficient layout: P_j of the local coordinate at "
            "index ``i + n_t*j`` for the interval ``i`` that holds ``t``, 0.0 elsewhere. Its dot "
            "product with a coefficient vector is :meth:`evaluate_at`."
        ),
        "raises": {"ValueError": _NO_INTERVALS, "TypeError": _TYPE},
        "example": """
>>> velk.LegendreBasis(1, 2, 2.0).evaluate_all_basis_functions(0.75)
[1.0, 0.0, 0.5, 0.0]
""",
    },
    "LegendreBasis.evaluate_all_basis_function_derivatives": {
        "params": {"t": "The time; outside [0, T] the nearest end is taken."},
        "returns": (
            "The t-derivatives of the basis functions in the same layout (each P_j' scaled by "
            "2/h, h = T/n_t)."
        ),
        "raises": {"ValueError": _NO_INTERVALS, "TypeError": _TYPE},
        "example": """
>>> velk.LegendreBasis(1, 2, 2.0).evaluate_all_basis_function_derivatives(0.75)
[0.0, 0.0, 2.0, 0.0]
""",
    },
    "LegendreBasisEvaluator": {
        "summary": (
            "It stores one coefficient vector (all zeros at first) for many evaluations. "
            "Evaluations from several threads run side by side; ``set_dofs`` during a batch on "
            "another thread fails with ``RuntimeError`` instead of waiting."
        ),
        "params": {
            "degree": "Polynomial degree p on every interval. " + _UINT,
            "n_t": "Number of equal intervals of [0, T]. " + _UINT,
            "T": "End of the time span; its value is not checked (:ref:`what-t-may-be`).",
        },
        "raises": {
            "OverflowError": _OVERFLOW,
            "MemoryError": "The coefficients would need more than the machine's memory.",
            "TypeError": _TYPE,
        },
        "example": """
>>> ev = velk.LegendreBasisEvaluator(1, 2, 2.0)
>>> ev.evaluate_at(0.75)
0.0
""",
    },
    "LegendreBasisEvaluator.from_breakpoints": {
        "summary": (
            "The evaluator of that space (see :meth:`LegendreBasis.from_breakpoints`), its "
            "coefficients 0.0 until :meth:`set_dofs`; batches locate each time in constant time "
            "on any partition (:ref:`partitions`)."
        ),
        "params": {"degree": "Polynomial degree p on every interval. " + _UINT,
                   "breakpoints": _BREAKPOINTS},
        "returns": "The evaluator.",
        "raises": {**_BREAKPOINT_ERRORS,
                   "MemoryError": "The coefficients would need more than the machine's memory."},
        "example": """
>>> ev = velk.LegendreBasisEvaluator.from_breakpoints(1, [0.0, 0.1, 1.0])
>>> ev.set_dofs([1.0, 2.0, 3.0, 4.0])
>>> ev.evaluate_at(0.55), ev.evaluate_derivative_at(0.55)
(2.0, 8.88888888888889)
""",
    },
    **_property_details("LegendreBasisEvaluator",
                        "velk.LegendreBasisEvaluator.from_breakpoints(2, [0.0, 0.5, 2.0, 4.0])"),
    "LegendreBasisEvaluator.set_dofs": {
        "params": {
            "legendre_vals": (
                "Exactly ``n_t * (degree + 1)`` coefficients in the layout ``i + n_t*j``, as a "
                "sequence of floats (a list, tuple, one-dimensional numpy array)."
            )
        },
        "returns": "None.",
        "raises": {
            "InternalFailure": _INTERNAL + " another number of coefficients (the stored ones "
            "stay as they were).",
            "RuntimeError": '"Already borrowed": a batch on another thread reads the '
            "coefficients at that moment.",
            "TypeError": _TYPE,
        },
        "example": """
>>> ev = velk.LegendreBasisEvaluator(1, 2, 2.0)
>>> ev.set_dofs([1.0, 2.0, 3.0, 4.0])
>>> ev.evaluate_at(0.75)
2.5
""",
    },
    "LegendreBasisEvaluator.evaluate_at": {
        "params": {"t": "The time; outside [0, T] the nearest end is taken."},
        "returns": "The value of the stored expansion at ``t``.",
        "raises": {"ValueError": _NO_INTERVALS, "TypeError": _TYPE},
        "example": """
>>> ev = velk.LegendreBasisEvaluator(1, 2, 2.0)
>>> ev.set_dofs([1.0, 2.0, 3.0, 4.0])
>>> ev.evaluate_at(0.75), ev.evaluate_at(5.0)
(2.5, 6.0)
""",
    },
    "LegendreBasisEvaluator.evaluate_derivative_at": {
        "params": {"t": "The time; outside [0, T] the nearest end is taken."},
        "returns": (
            "The t-derivative of the stored expansion at ``t``, from the interval that holds "
            "``t`` (the one to the right at an interval end)."
        ),
        "raises": {"ValueError": _NO_INTERVALS, "TypeError": _TYPE},
        "example": """
>>> ev = velk.LegendreBasisEvaluator(1, 2, 2.0)
>>> ev.set_dofs([1.0, 2.0, 3.0, 4.0])
>>> ev.evaluate_derivative_at(0.75)
6.0
""",
    },
    "LegendreBasisEvaluator.evaluate_many": {
        "summary": (
            "The times are copied, then evaluated without the interpreter lock; from 2048 times "
            "on the batch goes to oneTBB's worker pool. Each result equals "
            ":meth:`evaluate_at` of its time bit for bit."
        ),
        "params": {"t_values": _BUFFER},
        "returns": "One float per time, in the buffer's row-major order.",
        "raises": _BUFFER_ERRORS,
        "example": """
>>> ev = velk.LegendreBasisEvaluator(1, 2, 2.0)
>>> ev.set_dofs([1.0, 2.0, 3.0, 4.0])
>>> ev.evaluate_many(np.array([0.75, 1.75]))
[2.5, 4.0]
""",
    },
    "LegendreBasisEvaluator.evaluate_derivative_many": {
        "summary": "As :meth:`evaluate_many`, for the t-derivative.",
        "params": {"t_values": _BUFFER},
        "returns": "One derivative per time, in the buffer's row-major order.",
        "raises": _BUFFER_ERRORS,
        "example": """
>>> ev = velk.LegendreBasisEvaluator(1, 2, 2.0)
>>> ev.set_dofs([1.0, 2.0, 3.0, 4.0])
>>> ev.evaluate_derivative_many(np.array([0.75, 1.75]))
[6.0, 8.0]
""",
    },
    "LegendreBasisEvaluator.evaluate_many_into": {
        "summary": "As :meth:`evaluate_many`, writing into a buffer of the caller's: no list.",
        "params": {"t_values": _BUFFER, "out": _OUT},
        "returns": "``out``.",
        "raises": _OUT_ERRORS,
        "example": """
>>> ev = velk.LegendreBasisEvaluator(1, 2, 2.0)
>>> ev.set_dofs([1.0, 2.0, 3.0, 4.0])
>>> out = np.empty(2)
>>> ev.evaluate_many_into(np.array([0.75, 1.75]), out) is out
True
>>> out.tolist()
[2.5, 4.0]
""",
    },
    "LegendreBasisEvaluator.evaluate_derivative_many_into": {
        "summary": "As :meth:`evaluate_derivative_many`, writing into a buffer of the caller's.",
        "params": {"t_values": _BUFFER, "out": _OUT},
        "returns": "``out``.",
        "raises": _OUT_ERRORS,
        "example": """
>>> ev = velk.LegendreBasisEvaluator(1, 2, 2.0)
>>> ev.set_dofs([1.0, 2.0, 3.0, 4.0])
>>> out = np.empty(2)
>>> ev.evaluate_derivative_many_into(np.array([0.75, 1.75]), out).tolist()
[6.0, 8.0]
""",
    },
    "sum_as_string": {
        "summary": (
            "Not part of velk's job: a leftover of the project's first build, kept in the module's "
            "surface; the exact sum of two unsigned 64-bit integers, as decimal digits."
        ),
        "params": {"a": _UINT, "b": _UINT},
    },
}

# Fields: LegendreBasis.evaluate, end_values and evaluation_matrix.
_FIELD = (
    "The coefficients of one expansion, shape ``(n,)``, or of ``m`` components, shape "
    "``(n, m)`` (one column each), with ``n = n_t * (degree + 1)`` in the layout ``i + n_t*j``. "
    "float64 arrays in C or Fortran order or with other strides are read in place; other "
    "array-likes (lists, ``float32``, integers) are converted once, as "
    "``np.asarray(x, dtype=np.float64)`` would."
)
_TIMES = (
    "A float or an array-like of times of any shape. Aligned native float64 arrays are read in "
    "place; anything else that numpy converts (misaligned blocks, other byte orders, ``float32``, "
    "ints, lists) is converted once. Outside [0, T] the nearest end is taken; NaN gives NaN."
)
_DERIVATIVE = (
    "The order of the t-derivative, an int >= 0. Orders 0 and 1 are computed as "
    ":meth:`LegendreBasisEvaluator.evaluate_many` and "
    ":meth:`LegendreBasisEvaluator.evaluate_derivative_many` compute them, bit for bit per "
    "component; higher orders are the exact derivatives of the piece at the clamped local "
    "coordinate times (2/h)^k, and 0.0 above the degree."
)
_FIELD_ERRORS = {
    "ValueError": (
        "The coefficients do not have ``n_t * (degree + 1)`` rows, or have 0 or 3 and more "
        "dimensions; ``derivative`` is negative; numpy cannot convert an argument's values "
        "(a string, ragged lists); or " + _NO_INTERVALS
    ),
    "TypeError": "``derivative`` is not an int, numpy cannot convert an argument's values, or "
    "they are complex (evaluate the real and imaginary parts apart).",
    "ImportError": "numpy is not installed (``pip install numpy``), or the interpreter is "
    "shutting down and takes numpy down (the text says which).",
}
DETAILS.update({
    "LegendreBasis.evaluate": {
        "summary": (
            "One interval lookup and one set of Legendre values per time serve every component. "
            "The interpreter lock is released while computing, and large work goes to the worker "
            "pool (split by times, or by components where the times are few). Coefficients that "
            "are a dask array give a dask array, computed block of components by block of "
            "components when asked (:ref:`lazy-fields`)."
        ),
        "params": {
            "coefficients": _FIELD,
            "t_values": _TIMES,
            "derivative": _DERIVATIVE,
            "out": (
                "Optional: a writable float64 buffer of exactly the result's shape (as numpy's "
                "``out=``), which receives it and is returned. It may share memory with the "
                "times or the coefficients. Refused as by "
                ":meth:`LegendreBasisEvaluator.evaluate_many_into`, with the same messages, "
                "and for another shape with as many elements (``ValueError``), before anything "
                "is written. After Ctrl-C (``KeyboardInterrupt``) what it holds "
                "is unspecified."
            ),
        },
        "returns": (
            "A float64 array of shape ``np.shape(t_values) + coefficients.shape[1:]`` (a 0-d "
            "array for one time and one expansion, as scipy's ``PPoly`` gives), or ``out``."
        ),
        "raises": {
            **_FIELD_ERRORS,
            "BufferError": "``out`` does not hold float64 values or is not aligned to 8 bytes.",
        },
        "example": """
>>> basis = velk.LegendreBasis(1, 2, 2.0)
>>> c = np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0]])  # two components
>>> basis.evaluate(c, [0.75, 1.75])
array([[ 2.5, 25. ],
       [ 4. , 40. ]])
>>> basis.evaluate(c[:, 0], 0.75, derivative=1)
array(6.)
""",
    },
    "LegendreBasis.end_values": {
        "summary": (
            "The local coordinate is exactly -1 and +1 there, so no time is located: the jumps at "
            "the interior ends, which dG-in-time methods and their error estimators need, are "
            "``left[1:] - right[:-1]`` (:meth:`jumps`). Coefficients that are a dask array give "
            "a pair of dask arrays (:ref:`lazy-fields`)."
        ),
        "params": {"coefficients": _FIELD, "derivative": _DERIVATIVE},
        "returns": (
            "``(left, right)``: float64 arrays of shape ``(n_t,) + coefficients.shape[1:]``; "
            "``left[i]`` is the limit inside interval i at its left end, ``right[i]`` at its "
            "right end."
        ),
        "raises": {k: v for k, v in _FIELD_ERRORS.items() if k != "ValueError"}
        | {"ValueError": "The coefficients have the wrong shape, or ``derivative`` is negative."},
        "example": """
>>> left, right = velk.LegendreBasis(1, 2, 2.0).end_values([1.0, 2.0, 3.0, 4.0])
>>> left.tolist(), right.tolist()
([-2.0, -2.0], [4.0, 6.0])
>>> (left[1:] - right[:-1]).tolist()  # the jump at t = 1
[-6.0]
""",
    },
    "LegendreBasis.evaluation_matrix": {
        "summary": (
            "Row k holds the ``degree + 1`` values of the basis functions (or of their "
            "derivatives) at the k-th time, in row-major order of ``t_values``, in the columns "
            "``i + n_t*j`` of its interval i, ascending. Every entry is kept, zeros too, so all "
            "rows have one structure. The three arrays are built natively and handed to scipy "
            "without a copy (int32 indices where they fit)."
        ),
        "params": {"t_values": _TIMES, "derivative": _DERIVATIVE},
        "returns": (
            "A ``scipy.sparse.csr_array`` of shape ``(number of times, n_t * (degree + 1))``, in "
            "canonical format; ``E @ c`` equals :meth:`evaluate` ``(c, t_values, derivative)`` to "
            "rounding, for one component or many."
        ),
        "raises": {
            **_FIELD_ERRORS,
            "ImportError": (
                "numpy or scipy is not installed (``pip install 'velk[sparse]'``)."
            ),
        },
        "example": """
>>> E = velk.LegendreBasis(1, 2, 2.0).evaluation_matrix([0.75, 1.75])
>>> E.toarray()
array([[1. , 0. , 0.5, 0. ],
       [0. , 1. , 0. , 0.5]])
""",
    },
})

# Pickling and copying: both classes, the same way.
for _cls in ("LegendreBasis", "LegendreBasisEvaluator"):
    DETAILS[f"{_cls}.__reduce__"] = {
        "summary": (
            "Used by ``pickle`` and by ``copy.copy`` and ``copy.deepcopy``: the object that comes "
            "back has the same space (and, for an evaluator, the same coefficients) and is "
            "independent of the original."
        ),
        "example": f"""
>>> import copy, pickle
>>> obj = velk.{_cls}(1, 2, 2.0)
>>> type(pickle.loads(pickle.dumps(obj))).__name__, type(copy.deepcopy(obj)).__name__
('{_cls}', '{_cls}')
""",
    }

# Time-Galerkin methods of LegendreBasis: time matrices, quadrature, projection, transfer.
_CSR = (
    "A ``scipy.sparse.csr_array`` in canonical form (columns ascending within each row, no "
    "duplicates), its ``indptr`` and ``indices`` int32 where they fit, int64 otherwise; rows "
    "are test functions phi_a, columns trial functions phi_b, both in coefficient layout "
    "(``i + n_t*j``)."
)
_SCIPY = {
    "ImportError": "numpy or scipy is not installed (``pip install 'velk[sparse]'``).",
    "MemoryError": "The matrix would need more than the machine's memory.",
}
_PERIODIC = "Whether interval 0 takes its inflow from interval ``n_t - 1``. A switch (``bool``)."
DETAILS.update({
    "LegendreBasis.mass_matrix": {
        "summary": "The mass matrix of the space: int phi_b phi_a dt over its span.",
        "returns": _CSR + " n x n, n = ``n_t*(degree + 1)``; diagonal, ``h_i/(2j + 1)`` at row "
        "``i + n_t*j``, h_i the length of interval i (T/n_t on equal steps).",
        "raises": _SCIPY,
        "example": """
>>> velk.LegendreBasis(2, 2, 1.0).mass_matrix().diagonal().tolist()
[0.5, 0.5, 0.16666666666666666, 0.16666666666666666, 0.1, 0.1]
""",
    },
    "LegendreBasis.derivative_matrix": {
        "summary": "int over each interval of phi_b' phi_a dt: the time derivative tested "
        "within each interval (no jumps).",
        "returns": _CSR + " n x n; within each interval 2 where b > a and a + b is odd.",
        "raises": _SCIPY,
        "example": """
>>> velk.LegendreBasis(2, 1, 1.0).derivative_matrix().toarray().tolist()
[[0.0, 2.0, 0.0], [0.0, 0.0, 2.0], [0.0, 0.0, 0.0]]
""",
    },
    "LegendreBasis.stiffness_matrix": {
        "summary": "int over each interval of phi_b' phi_a' dt.",
        "returns": _CSR + " n x n; within interval i ``(2/h_i)*k*(k + 1)``, k = min(a, b), "
        "where a + b is even and k >= 1 (h_i its length).",
        "raises": _SCIPY,
        "example": """
>>> velk.LegendreBasis(2, 1, 2.0).stiffness_matrix().toarray().tolist()
[[0.0, 0.0, 0.0], [0.0, 2.0, 0.0], [0.0, 0.0, 6.0]]
""",
    },
    "LegendreBasis.upwind_matrix": {
        "summary": "The dG(p) time operator: int u' v dt + (u(t_i+) - u(t_i-)) v(t_i+) summed "
        "over the intervals, t_i the left end of interval i. Not periodic, interval 0 has no "
        "inflow: the initial value u0 goes to the right-hand side as ``u0*(-1)**a`` in row "
        "``n_t*a`` (``evaluate_all_basis_functions(0.0)`` gives those weights). With "
        "``n_t = 1`` and periodic both parts fall on one block and are summed.",
        "params": {"periodic": _PERIODIC},
        "returns": _CSR + " n x n; within interval i 1 where b >= a and (-1)^(a+b) where "
        "b < a; -(-1)^a in the columns of interval i - 1.",
        "raises": {**_SCIPY, "TypeError": _TYPE},
        "example": """
>>> velk.LegendreBasis(1, 2, 1.0).upwind_matrix().toarray().tolist()
[[1.0, 0.0, 1.0, 0.0], [-1.0, 1.0, -1.0, 1.0], [-1.0, 0.0, 1.0, 0.0], [1.0, -1.0, 1.0, 1.0]]
""",
    },
    "LegendreBasis.quadrature": {
        "summary": "A Gauss-type rule on every interval, interval i being ``[i*h, (i+1)*h]`` "
        "on equal steps and ``[breakpoints[i], breakpoints[i + 1]]`` otherwise (a node at a "
        "right end is the breakpoint itself). "
        "On [-1, 1] and up to 200 points every node is within 2^-52 of the exact one and every "
        "weight within 4 ulps relative (computed in long double by Newton's method in the "
        "angle of each node).",
        "params": {
            "points": "Points per interval: at least 1 (``'lobatto'``: 2), at most 1000. "
            + _UINT,
            "kind": "``'gauss'`` (Gauss-Legendre, exact to degree 2*points - 1), "
            "``'lobatto'`` (both ends, exact to degree 2*points - 3; an end shared by two "
            "intervals appears twice) or ``'radau'`` (right Radau, the right end included, as in "
            "Radau IIA and dG time stepping; exact to degree 2*points - 2).",
        },
        "returns": "``(nodes, weights)``: float64 arrays of ``n_t*points``, interval by "
        "interval, nodes ascending within each interval.",
        "raises": {
            "ValueError": "Another kind, or fewer points than the kind allows, or more than "
            "1000 (the message names the allowed values).",
            "OverflowError": _OVERFLOW,
            "TypeError": _TYPE,
            "ImportError": "numpy is not installed.",
        },
        "example": """
>>> nodes, weights = velk.LegendreBasis(1, 2, 2.0).quadrature(3, "lobatto")
>>> nodes.tolist()
[0.0, 0.5, 1.0, 1.0, 1.5, 2.0]
>>> (weights * 6).tolist()
[1.0, 4.0, 1.0, 1.0, 4.0, 1.0]
""",
    },
    "LegendreBasis.project": {
        "summary": "The L2 projection onto the space from samples at the "
        "``quadrature(degree + 1, 'gauss')`` nodes: coefficient j of interval i is "
        "``(2j + 1)/2 * sum_k w_k P_j(x_k) f(t_ik)``. Piecewise polynomials of degree <= p are "
        "reproduced to rounding; for smooth f the L2 error falls as h^(p+1).",
        "params": {
            "values": "Samples of shape ``(n_t*(degree + 1),)`` or ``(n_t*(degree + 1), m)`` "
            "for m functions (any array-like numpy converts to float64), or a callable f that "
            "velk calls once with the array of nodes, taking its result as the samples."
        },
        "returns": "The coefficients, a float64 array of shape ``(n,)`` or ``(n, m)``.",
        "raises": {
            "ValueError": "The samples have another shape (the message names the right one), "
            "or cannot be read as float64 values.",
            "TypeError": "The samples are complex: project the real and imaginary parts apart.",
            "ImportError": "numpy is not installed.",
        },
        "example": """
>>> basis = velk.LegendreBasis(1, 2, 2.0)
>>> np.round(basis.project(lambda t: 3.0 * t), 12).tolist()
[1.5, 4.5, 1.5, 1.5]
""",
    },
    "LegendreBasis.transfer_matrix": {
        "summary": "The L2 projection from this space onto another Legendre space on the same "
        "span (the same first and last breakpoint), of any degree and partition, nested or not: "
        "entry ``(I + N*a, i + n_t*b)`` is ``(2a + 1)/h_I * int P_b P_a dt`` over the overlap "
        "of target interval I and interval i, computed piece by piece on the common refinement "
        "of both partitions. Where the target contains this space (its breakpoints include this "
        "one's, as an n_t that is a multiple of this one's on equal steps or a ``refine()`` "
        "does, and its degree is at least this one's) the function is kept: prolongation for "
        "multigrid in time is ``coarse.transfer_matrix(fine)``, restriction "
        "``fine.transfer_matrix(coarse)``, and restriction after prolongation is the identity "
        "to rounding. Between two spaces of equal steps every entry is within an ulp of the "
        "exact one; where either has uneven steps, within a few units of rounding of its "
        "block's scale, and entries below the rounding of the terms they sum are left out.",
        "params": {"target": "The ``LegendreBasis`` to project onto."},
        "returns": "A ``scipy.sparse.csr_array`` of shape (target's n, this n) in canonical "
        "form, holding the entries of overlapping interval pairs without exact zeros.",
        "raises": {
            "ValueError": "``target`` lies on another span: another T on equal steps (both "
            "shown as ``repr`` shows them; a NaN T is the same as another NaN T), or another "
            "first or last end where either has uneven steps (both spans shown).",
            "TypeError": "``target`` is not a ``LegendreBasis``.",
            **_SCIPY,
        },
        "example": """
>>> coarse, fine = velk.LegendreBasis(1, 1, 1.0), velk.LegendreBasis(1, 2, 1.0)
>>> coarse.transfer_matrix(fine).toarray().tolist()
[[1.0, -0.5], [1.0, 0.5], [0.0, 0.5], [0.0, 0.5]]
""",
    },
    "LegendreBasis.lagrange_matrix": {
        "summary": "The change of basis from the Lagrange space of the same degree and "
        "partition: the matrix of ``lagrange_to_legendre_basis_transformation(degree, n_t, "
        "periodic)``, entries and structure bit for bit (explicit zeros included), written "
        "straight into the arrays of a ``csr_array``. cG(p) users get their Lagrange-basis "
        "time matrices as ``B.T @ M @ B``.",
        "params": {"periodic": "Whether the Lagrange space is periodic (node n_t*p is node 0). "
                   "A switch (``bool``)."},
        "returns": "A ``scipy.sparse.csr_array`` of shape ``((p + 1)*n_t, n_t*p + 1)``, or "
        "``((p + 1)*n_t, n_t*p)`` when periodic.",
        "raises": {
            "ValueError": "degree 0, or periodic with n_t = 0.",
            "TypeError": _TYPE,
            **_SCIPY,
        },
        "example": """
>>> velk.LegendreBasis(1, 1, 1.0).lagrange_matrix(periodic=True).data.tolist()
[1.0, 0.0]
""",
    },
    "LegendreBasis.window": {
        "summary": "The space of intervals ``first`` to ``stop - 1`` alone, on "
        "``[breakpoints[first], breakpoints[stop]]`` (the same ends; the space itself when the "
        "window is all of it), and the rows of this space's coefficients that belong to it, in "
        "the window's layout: ``space.evaluate(c[rows], t)`` is ``self.evaluate(c, t)`` for t "
        "in ``[breakpoints[first], breakpoints[stop])`` (bit for bit on uneven steps; to "
        "rounding on equal ones, whose intervals the kernel locates by t/h), and at "
        "``breakpoints[stop]`` too when ``stop`` is n_t. So a field too large to hold whole "
        "can be built and post-processed window by window.",
        "params": {
            "first": "The first interval of the window. " + _UINT,
            "stop": "One past its last interval: ``0 <= first < stop <= n_t``. " + _UINT,
        },
        "returns": "``(space, rows)``: a ``LegendreBasis`` of the same degree on "
        "``stop - first`` intervals, and an int64 array of its ``(stop - first)*(degree + 1)`` "
        "coefficient rows: row ``k + (stop - first)*j`` of the window is row "
        "``first + k + n_t*j`` here.",
        "raises": {
            "ValueError": "``first`` or ``stop`` is negative, or not ``first < stop <= n_t``, "
            "or the space's ends do not increase (T not positive and finite).",
            "TypeError": _TYPE,
            "ImportError": "numpy is not installed.",
        },
        "example": """
>>> basis = velk.LegendreBasis.from_breakpoints(1, [0.0, 0.5, 1.5, 3.0])
>>> space, rows = basis.window(1, 3)
>>> space.breakpoints.tolist(), rows.tolist()
([0.5, 1.5, 3.0], [1, 2, 4, 5])
""",
    },
    "LegendreBasis.refine": {
        "summary": "A new space of the same degree on the same span in which each marked "
        "interval is cut in two at its midpoint, the float nearest (left + right)/2; the others "
        "are kept. With ``transfer_matrix`` this is multigrid in time and adaptivity on uneven "
        "grids (the refined space contains this one).",
        "params": {
            "marked": "``None`` (every interval), a bool array of n_t flags, or an array of "
            "interval indices (repeats allowed; an empty one marks nothing): anything that "
            "``numpy.asarray`` turns into one of them.",
        },
        "returns": "A ``LegendreBasis`` on ``n_t`` plus the number of marked intervals.",
        "raises": {
            "ValueError": "``marked`` is not one-dimensional, a bool array of another length, "
            "an index outside 0 .. n_t - 1, or a marked interval too short to be cut (no float "
            "between its ends); or the space's ends do not increase.",
            "TypeError": "``marked`` holds neither bools nor integers.",
            "ImportError": "numpy is not installed (for any ``marked`` but None).",
        },
        "example": """
>>> velk.LegendreBasis(2, 2, 1.0).refine([1]).breakpoints.tolist()
[0.0, 0.5, 0.75, 1.0]
""",
    },
})

# After the solve: integrals, antiderivative, jumps, reconstruction, error indicators.
_INITIAL = (
    "The value at the start of the span t_0: a float for every component, or an array of shape "
    "``(m,)`` for coefficients of shape ``(n, m)``."
)
_AFTER_ERRORS = {
    "ValueError": (
        "The coefficients do not have ``n_t * (degree + 1)`` rows or have 0 or 3 and more "
        "dimensions, ``initial`` has another shape, or numpy cannot convert a value; the message "
        "names the argument."
    ),
    "TypeError": "A required argument is missing, or an argument of the wrong type.",
    "ImportError": "numpy is not installed (``pip install numpy``).",
}
_RAISED = (
    "``(space, coefficients)``: the ``LegendreBasis`` of degree + 1 on the same partition, and "
    "its coefficients of shape ``(n_t * (degree + 2),) + coefficients.shape[1:]``."
)
DETAILS.update({
    "LegendreBasis.integrate": {
        "summary": (
            "Whole intervals count h_i times their degree-0 coefficient; the intervals that hold "
            "a and b count the closed-form integral of their piece, "
            "``int_{-1}^{x} P_j = (P_{j+1} - P_{j-1})/(2j + 1)``. The terms are added with a "
            "compensated sum, so the result is within a few roundings of the exact integral of "
            "the expansion, on any number of threads the same. With a negative T the span runs "
            "from 0 down to T and a, b follow it."
        ),
        "params": {
            "coefficients": _FIELD,
            "a": "The lower end, a float; the start of the span by default.",
            "b": "The upper end, a float; the end of the span by default.",
        },
        "returns": "A float for coefficients ``(n,)``, a float64 array ``(m,)`` for ``(n, m)``.",
        "raises": _AFTER_ERRORS | {
            "ValueError": "a or b is NaN, outside the span, or b before a (the message names "
            "which); or " + _AFTER_ERRORS["ValueError"],
        },
        "example": """
>>> basis = velk.LegendreBasis(1, 2, 2.0)
>>> basis.integrate([1.0, 2.0, 3.0, 4.0])
3.0
>>> basis.integrate([1.0, 2.0, 3.0, 4.0], 0.5, 1.5)
1.25
""",
    },
    "LegendreBasis.interval_integrals": {
        "summary": "h_i times the degree-0 coefficient of each interval, exact to rounding.",
        "params": {"coefficients": _FIELD},
        "returns": "A float64 array of shape ``(n_t,) + coefficients.shape[1:]``.",
        "raises": _AFTER_ERRORS,
        "example": """
>>> velk.LegendreBasis(1, 2, 2.0).interval_integrals([1.0, 2.0, 3.0, 4.0]).tolist()
[1.0, 2.0]
""",
    },
    "LegendreBasis.antiderivative": {
        "summary": (
            "On interval i, with ``r_j = c_ij/(2j + 1)``: mode 0 is "
            "``U(t_i) + h_i/2 (r_0 - r_1)`` and mode k >= 1 is ``h_i/2 (r_{k-1} - r_{k+1})``, "
            "where ``U(t_i)`` is ``initial`` plus the compensated running sum of the interval "
            "integrals before it. U is continuous to rounding, and its derivative is the "
            "expansion."
        ),
        "params": {"coefficients": _FIELD, "initial": _INITIAL + " 0.0 by default."},
        "returns": _RAISED,
        "raises": _AFTER_ERRORS,
        "example": """
>>> space, d = velk.LegendreBasis(0, 2, 2.0).antiderivative([1.0, 3.0])
>>> d.tolist(), space.evaluate(d, [0.5, 2.0]).tolist()
([0.5, 2.5, 0.5, 1.5], [0.5, 4.0])
""",
    },
    "LegendreBasis.jumps": {
        "summary": (
            "The same bits as ``left[1:] - right[:-1]`` of :meth:`end_values`, in one call."
        ),
        "params": {
            "coefficients": _FIELD,
            "initial": "Optional: " + _INITIAL + " With it, ``u(t_0+) - initial`` comes first.",
        },
        "returns": (
            "A float64 array of shape ``(n_t - 1,) + coefficients.shape[1:]`` (none for n_t = 0), "
            "or ``(n_t,) + ...`` with ``initial``."
        ),
        "raises": _AFTER_ERRORS,
        "example": """
>>> basis = velk.LegendreBasis(1, 2, 2.0)
>>> basis.jumps([1.0, 2.0, 3.0, 4.0]).tolist(), basis.jumps([1.0, 2.0, 3.0, 4.0], 0.0).tolist()
([-6.0], [-2.0, -6.0])
""",
    },
    "LegendreBasis.radau_reconstruction": {
        "summary": (
            "For a dG(q) solution U: on each interval ``U - [U]_i theta_i`` with "
            "``theta_i = (-1)^(q+1) (P_{q+1} - P_q)/2`` and ``[U]_i = U(t_i+) - U(t_i-)``, "
            "``U(t_0-) = initial``. It is continuous, equals U at every right end and "
            "``U(t_i-)`` at every left end, and converges one order faster than U "
            "(:ref:`after-the-solve`). Only the modes q and q + 1 differ from U's."
        ),
        "params": {"coefficients": _FIELD, "initial": _INITIAL},
        "returns": _RAISED,
        "raises": _AFTER_ERRORS,
        "example": """
>>> space, r = velk.LegendreBasis(0, 2, 2.0).radau_reconstruction([1.0, 3.0], 0.0)
>>> space.end_values(r)[0].tolist(), space.end_values(r)[1].tolist()
([0.0, 1.0], [1.0, 3.0])
""",
    },
    "LegendreBasis.error_indicators": {
        "summary": (
            "``eta_i = |[U]_i| ||theta_i||``, the L2 norm of the reconstruction minus U on "
            "interval i, with ``||theta_i||^2 = h_i/8 (2/(2q + 3) + 2/(2q + 1))``. For dG(q) "
            "solutions with q >= 1, ``sqrt(sum eta_i^2)`` approaches the true L2 error of U as "
            "the intervals shrink. For fields, ``|x|`` is the Euclidean norm over the "
            "components, or ``sqrt(x^T M x)`` with the spatial mass matrix M."
        ),
        "params": {
            "coefficients": _FIELD,
            "initial": _INITIAL,
            "M": (
                "Optional: the spatial mass matrix, ``(m, m)``, a numpy array or a scipy.sparse "
                "matrix or array (multiplied by its own ``@``); symmetric positive semidefinite "
                "(NaN where ``x^T M x`` is negative)."
            ),
        },
        "returns": "A float64 array of shape ``(n_t,)``.",
        "raises": _AFTER_ERRORS | {
            "ValueError": "M is not of shape (m, m); or " + _AFTER_ERRORS["ValueError"],
        },
        "example": """
>>> basis = velk.LegendreBasis(0, 2, 2.0)
>>> np.round(basis.error_indicators([1.0, 3.0], 0.0), 6).tolist()
[0.57735, 1.154701]
""",
    },
})

# Time-Galerkin solvers of LegendreBasis.
_SOLVE_PARAMS = {
    "M": "The (m, m) real matrix of u': any ``scipy.sparse`` array or matrix (any format; "
    "duplicates are summed) or a dense array (integers and float32 are converted).",
    "A": "The (m, m) real matrix of u, as M.",
    "u0": "The initial value u(t_0), m real values.",
    "source": "None (f = 0); the ``(n, m)`` coefficients F of f in this space, such as "
    "``project(f)`` gives (its load is int F v); or a callable f(t) -> ``(len(t), m)``, "
    "projected as ``project`` does, a few intervals at a time as the loop reaches them (f is "
    "called with the Gauss nodes of about 2^16 values' worth of intervals; no ``(n, m)`` "
    "projection is held), with the same coefficients bit for bit.",
    "solve": "None: velk's own sparse LU (Eigen's, with approximate minimum degree ordering "
    "on S + S^T), run without the interpreter lock, the independent solves of a step side by "
    "side on the worker pool. Or a factory ``solve(S)`` that returns a callable s with "
    "``x = s(b)`` for 1-d b: it is called once per distinct shifted matrix S = sigma M + A "
    "(a ``scipy.sparse.csc_array``, complex where sigma is; the conjugate shift reuses it "
    "through ``conj(s(conj(b)))``) or, with ``method='block'``, with the block matrix of "
    "one interval once per interval length.",
    "method": "``'auto'`` (``'eig'`` up to degree 5, ``'schur'`` beyond), ``'eig'`` (the "
    "eigen-decomposition of the interval's time matrix: ceil(r/2) factorisations, a real "
    "shift gives a real matrix; its eigenvectors cost about 3.7^q in accuracy, and it is "
    "refused (ValueError) where their condition number passes 2e4, beyond degree 8), "
    "``'schur'`` (its unitary triangularisation, stable at any degree: the same "
    "factorisations, r solves per step) or ``'block'`` (the (r m) block system of one "
    "interval, factored once per interval length). r = degree + 1 for dG, degree for cG.",
    "out": "None, or a writable C-contiguous ``(n, m)`` float64 array (a ``numpy.memmap`` "
    "works) that receives the coefficients and is returned; nothing else of that size is "
    "held. It may be the source array itself.",
}
_SOLVE_RAISES = {
    "ValueError": "M or A not square or of different sizes, u0 or the source of another "
    "shape, complex or non-finite values, an unknown method, ``'eig'`` beyond degree 8, an ``out`` of another shape or "
    "not C-contiguous, T <= 0; a shifted matrix that is singular (the message says which), "
    "or a solve that gives non-finite values. Each message names the argument.",
    "TypeError": "M or A of a type that is no matrix, a ``solve`` that is not callable or "
    "whose result is not, more than four positional arguments.",
    "BufferError": "``out`` is not a writable float64 buffer.",
    "KeyboardInterrupt": "Ctrl-C, between intervals; what ``out`` holds then is unspecified.",
    "ImportError": "numpy or scipy is not installed (``pip install 'velk[sparse]'``).",
}
DETAILS.update({
    "LegendreBasis.dg_solve": {
        "summary": "The dG(q) solution (q = degree) of M u' + A u = f on [0, T] with "
        "u(t_0) = u0: on every interval I_i, for every v in P_q(I_i), "
        "int (M U' + A U) v dt + M (U(t_i+) - U(t_i-)) v(t_i+) = int f v dt with "
        "U(t_0-) = u0; that is, the global system ``upwind_matrix() @ U @ M.T + "
        "mass_matrix() @ U @ A.T = mass_matrix() @ F + outer(e, M @ u0)``, e = "
        "``evaluate_all_basis_functions(0.0)``, solved interval by interval and never "
        "assembled. Each interval's q + 1 coupled systems are decoupled into shifted ones "
        "sigma M + A (for real data ceil((q+1)/2) of them), each factored once for all "
        "intervals of one length (on a space made with ``from_breakpoints``, one set per distinct "
        "length).",
        "params": _SOLVE_PARAMS,
        "returns": "The coefficients U, a float64 array of shape ``(n, m)`` in coefficient "
        "layout (row ``i + n_t*j``), or ``out``. ``evaluate`` and ``end_values`` take it "
        "as it is.",
        "raises": _SOLVE_RAISES,
        "example": """
>>> basis = velk.LegendreBasis(1, 10, 1.0)
>>> U = basis.dg_solve(np.eye(1), 2.0 * np.eye(1), [3.0])  # u' = -2u, u(0) = 3
>>> bool(abs(basis.evaluate(U, 1.0)[0] - 3.0 * np.exp(-2.0)) < 1e-4)
True
""",
    },
    "LegendreBasis.cg_solve": {
        "summary": "The cG(q) (continuous Petrov-Galerkin) solution, q = degree >= 1: U is "
        "continuous and piecewise of degree q with U(t_0) = u0, and on every interval, for "
        "every v in P_(q-1)(I_i), int (M U' + A U) v dt = int f v dt. For real data "
        "ceil(q/2) shifted solves per step; at the interval ends it is of order 2q.",
        "params": _SOLVE_PARAMS,
        "returns": "The Legendre coefficients U, shape ``(n, m)``, continuous at the interval "
        "ends to rounding, or ``out``.",
        "raises": {**_SOLVE_RAISES, "ValueError": "degree 0; " + _SOLVE_RAISES["ValueError"]},
        "example": """
>>> basis = velk.LegendreBasis(2, 10, 1.0)
>>> U = basis.cg_solve(np.eye(1), 2.0 * np.eye(1), [3.0])
>>> left, right = basis.end_values(U)
>>> bool(np.allclose(left[1:], right[:-1])), bool(abs(right[-1, 0] - 3.0 * np.exp(-2.0)) < 1e-5)
(True, True)
""",
    },
})
