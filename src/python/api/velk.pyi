"""Piecewise polynomial function spaces in time: Lagrange node sets, sparse prolongation and change
of basis, and evaluation of piecewise Legendre expansions on [0, T] cut into n_t equal intervals,
or on any strictly increasing breakpoints (from_breakpoints).

Legendre coefficient vectors hold the coefficient of P_j on interval i at index i + n_t*j.
"""

import sys
from collections.abc import Callable, Sequence
from typing import (
    Any,
    Literal,
    Protocol,
    Self,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypeVar,
    final,
    overload,
)

import numpy as np
import numpy.typing as npt

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

# In registration order, as the module lists them.
__all__ = [  # noqa: RUF022
    "sum_as_string",
    "lagrange_to_legendre_basis_transformation",
    "lagrange_prolongation_matrix",
    "get_lagrange_points",
    "LegendreBasis",
    "LegendreBasisEvaluator",
]

# Unsigned 64-bit integers: ints, bools and objects with __index__ (numpy integers); negative
# values and values of 2**64 or more raise OverflowError.
_UInt: TypeAlias = int | SupportsIndex
# Doubles: floats, ints and objects with __float__ or __index__.
_Float: TypeAlias = float | SupportsFloat | SupportsIndex
# Coefficient vectors: any sequence (list, tuple, range, ...) of float-convertible items (str is
# refused), or a one-dimensional buffer of 8-byte floats (a float64 numpy array, array.array("d")),
# which is read directly.
_FloatSequence: TypeAlias = Sequence[SupportsFloat | SupportsIndex]

if sys.version_info >= (3, 12):
    # Batches of times: any buffer of native-endian 8-byte floats, of any shape, aligned to 8 bytes
    # (numpy float64 arrays, array.array("d"), memoryviews of them); other formats raise
    # BufferError.
    _FloatBuffer: TypeAlias = Buffer
else:
    class _ArrayInterface(Protocol):
        @property
        def __array_interface__(self) -> dict[str, Any]: ...

    # numpy's own annotations give arrays __buffer__ only from Python 3.12 on; before that they
    # are matched by __array_interface__.
    _FloatBuffer: TypeAlias = Buffer | _ArrayInterface

_Coefficients: TypeAlias = _FloatSequence | _FloatBuffer

if sys.version_info >= (3, 12):
    # Results of the *_into methods: a writable buffer of native-endian 8-byte floats, aligned to 8
    # bytes, with as many elements as the times; it is returned.
    _WritableFloatBuffer = TypeVar("_WritableFloatBuffer", bound=Buffer)
else:
    _WritableFloatBuffer = TypeVar("_WritableFloatBuffer", bound=Buffer | _ArrayInterface)

# A scipy.sparse.csr_array; scipy is an optional extra and ships no type information.
_CsrArray: TypeAlias = Any

# Sparse matrices: (row indices, column indices, values), sorted by row, columns ascending within
# a row. The shape is not included; it follows from the arguments (see README.md).
_Triplets: TypeAlias = tuple[list[int], list[int], list[float]]

# In the order of the main job, which the API reference follows: nodes, change of basis,
# evaluation, prolongation; then the rest.
def get_lagrange_points(
    degree: _UInt, n_t: _UInt, T: _Float, periodic: bool = False
) -> list[float]:
    """The n_t * degree + 1 equispaced Lagrange nodes on [0, T] (n_t * degree if periodic)."""

def lagrange_to_legendre_basis_transformation(
    degree: _UInt, n_t: _UInt, periodic: bool = False
) -> _Triplets:
    """Change of basis from nodal (Lagrange) to Legendre coefficients.

    Shape ((degree + 1) * n_t, n_t * degree + 1), or ((degree + 1) * n_t, n_t * degree) when
    periodic. Raises ValueError for degree 0 with periodic=True.
    """

@final
class LegendreBasisEvaluator:
    """Class to evaluate legendre basis more often without copying the dofs from python each time"""

    def __new__(cls, degree: _UInt, n_t: _UInt, T: _Float) -> Self: ...
    def set_dofs(self, legendre_vals: _Coefficients) -> None:
        """Stores exactly n_t * (degree + 1) coefficients."""

    def evaluate_at(self, t: _Float) -> float:
        """The stored expansion at t."""

    def evaluate_derivative_at(self, t: _Float) -> float:
        """The derivative of the stored expansion at t."""

    def evaluate_many(self, t_values: _FloatBuffer) -> list[float]:
        """The stored expansion at every time of a float64 buffer, in row-major order."""

    def evaluate_derivative_many(self, t_values: _FloatBuffer) -> list[float]:
        """Its derivative at every time of a float64 buffer, in row-major order."""

    def evaluate_many_into(
        self, t_values: _FloatBuffer, out: _WritableFloatBuffer
    ) -> _WritableFloatBuffer:
        """Writes the stored expansion at element k of t_values to element k of out (row-major
        order, any shapes and strides, as many elements), and returns out. out may share memory
        with t_values."""

    def evaluate_derivative_many_into(
        self, t_values: _FloatBuffer, out: _WritableFloatBuffer
    ) -> _WritableFloatBuffer:
        """The same with the derivative of the stored expansion."""

    def __reduce__(self) -> tuple[Any, ...]:
        """State for pickle and copy: the coefficients travel as one bytes object."""

    @classmethod
    def from_breakpoints(cls, degree: _UInt, breakpoints: npt.ArrayLike) -> Self:
        """An evaluator of `degree` on the intervals between consecutive breakpoints (n_t + 1 finite,
        strictly increasing floats), its coefficients 0.0 until set_dofs."""

    @property
    def degree(self) -> int:
        """The polynomial degree on every interval (int)."""

    @property
    def n_t(self) -> int:
        """The number of intervals (int)."""

    @property
    def T(self) -> float:
        """The end of the time span (float): the last breakpoint."""

    @property
    def breakpoints(self) -> npt.NDArray[np.float64]:
        """The n_t + 1 ends of the intervals as a read-only float64 array: i*(T/n_t) for i < n_t and
        T last on a space of equal intervals."""

@final
class LegendreBasis:
    """Piecewise Legendre basis of the given degree on [0, T] cut into n_t intervals; the
    coefficients are passed on every call."""

    def __new__(cls, degree: _UInt, n_t: _UInt, T: _Float) -> Self: ...
    def evaluate_at(self, t: _Float, legendre_vals: _Coefficients) -> float:
        """The expansion with coefficients legendre_vals (n_t * (degree + 1) of them) at t."""

    def __reduce__(self) -> tuple[Any, ...]:
        """State for pickle and copy."""

    def evaluate_all_basis_functions(self, t: _Float) -> list[float]:
        """The n_t * (degree + 1) basis functions at t, in coefficient order."""

    def evaluate_all_basis_function_derivatives(self, t: _Float) -> list[float]:
        """The derivatives of the n_t * (degree + 1) basis functions at t, in coefficient order."""

    @classmethod
    def from_breakpoints(cls, degree: _UInt, breakpoints: npt.ArrayLike) -> Self:
        """The space of `degree` on the intervals between consecutive breakpoints (n_t + 1 finite,
        strictly increasing floats): on [breakpoints[0], breakpoints[-1]]."""

    @property
    def degree(self) -> int:
        """The polynomial degree on every interval (int)."""

    @property
    def n_t(self) -> int:
        """The number of intervals (int)."""

    @property
    def T(self) -> float:
        """The end of the time span (float): the last breakpoint."""

    @property
    def breakpoints(self) -> npt.NDArray[np.float64]:
        """The n_t + 1 ends of the intervals as a read-only float64 array: i*(T/n_t) for i < n_t and
        T last on a space of equal intervals."""

    # Fields: coefficients of one expansion, shape (n,), or of m components, shape (n, m), with
    # n = n_t * (degree + 1); any array-like that numpy converts to float64 (float64 arrays of any
    # strides are read in place; complex values are refused). Results are numpy arrays; numpy
    # (and scipy for evaluation_matrix) is imported on first use. An out has exactly the shape of
    # the result.
    @overload
    def evaluate(
        self,
        coefficients: npt.ArrayLike,
        t_values: npt.ArrayLike,
        derivative: SupportsIndex = 0,
        out: None = None,
    ) -> npt.NDArray[np.float64]:
        """The derivative-th t-derivative at each time: shape
        numpy.shape(t_values) + coefficients.shape[1:]. After Ctrl-C (KeyboardInterrupt) what
        out holds is unspecified."""

    @overload
    def evaluate(
        self,
        coefficients: npt.ArrayLike,
        t_values: npt.ArrayLike,
        derivative: SupportsIndex,
        out: _WritableFloatBuffer,
    ) -> _WritableFloatBuffer: ...
    @overload
    def evaluate(
        self,
        coefficients: npt.ArrayLike,
        t_values: npt.ArrayLike,
        derivative: SupportsIndex = 0,
        *,
        out: _WritableFloatBuffer,
    ) -> _WritableFloatBuffer: ...
    def end_values(
        self, coefficients: npt.ArrayLike, derivative: SupportsIndex = 0
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """(left, right): the limits inside each interval at its left and right end, of shape
        (n_t,) + coefficients.shape[1:]."""

    def evaluation_matrix(
        self, t_values: npt.ArrayLike, derivative: SupportsIndex = 0
    ) -> _CsrArray:
        """The csr_array E of shape (number of times, n) with E @ c == evaluate(c, t_values,
        derivative) to rounding."""

    # Time-Galerkin: the time matrices of the space as scipy.sparse.csr_array, n x n with
    # n = n_t * (degree + 1), rows test functions and columns trial functions in coefficient
    # layout; quadrature on the partition; the L2 projection and the transfer to another space.
    # numpy and scipy are imported on first use.
    def mass_matrix(self) -> _CsrArray:
        """int phi_b phi_a dt: diagonal, h/(2j + 1) at row i + n_t*j."""

    def derivative_matrix(self) -> _CsrArray:
        """int phi_b' phi_a dt within each interval: 2 where b > a and a + b is odd."""

    def stiffness_matrix(self) -> _CsrArray:
        """int phi_b' phi_a' dt within each interval: (2/h) k (k + 1), k = min(a, b), where
        a + b is even."""

    def upwind_matrix(self, periodic: bool = False) -> _CsrArray:
        """The dG(p) operator int u' v dt + (u(t_i+) - u(t_i-)) v(t_i+) summed over the
        intervals; interval 0 couples to interval n_t - 1 when periodic."""

    def quadrature(
        self, points: _UInt, kind: Literal["gauss", "lobatto", "radau"] = "gauss"
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """(nodes, weights) of n_t * points, interval by interval."""

    def project(
        self,
        values: npt.ArrayLike | Callable[[npt.NDArray[np.float64]], npt.ArrayLike],
    ) -> npt.NDArray[np.float64]:
        """Coefficients (n,) or (n, m) of the L2 projection of samples at the
        quadrature(degree + 1) nodes, or of a function called once with them."""

    def transfer_matrix(self, target: LegendreBasis) -> _CsrArray:
        """The L2 projection onto target (same span, any partition and degree), shape
        (target's n, n)."""

    def lagrange_matrix(self, periodic: bool = False) -> _CsrArray:
        """The change of basis from the Lagrange space of the same degree and partition."""

    # Spaces made from this one's partition.
    def window(self, first: _UInt, stop: _UInt) -> tuple[LegendreBasis, npt.NDArray[np.int64]]:
        """(space, rows): the space of intervals first .. stop - 1 alone and the rows of this
        space's coefficients that belong to it, in its layout."""

    def refine(self, marked: npt.ArrayLike | None = None) -> LegendreBasis:
        """A space on the same span with each marked interval cut in two at its midpoint:
        marked is a bool array of n_t flags or an array of interval indices; None marks all."""

    # After the solve: integrals, the continuous antiderivative, jumps at the interval ends, the
    # Radau reconstruction of a dG solution and its error indicators, for coefficients (n,) or
    # (n, m) as the field methods take them; initial values are a float or an (m,) array.
    def integrate(
        self, coefficients: npt.ArrayLike, a: _Float | None = None, b: _Float | None = None
    ) -> float | npt.NDArray[np.float64]:
        """The integral from a to b (the span's ends by default): a float for coefficients
        (n,), an (m,) array for (n, m)."""

    def interval_integrals(self, coefficients: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The integral over each interval: shape (n_t,) + coefficients.shape[1:]."""

    def antiderivative(
        self, coefficients: npt.ArrayLike, initial: npt.ArrayLike = 0.0
    ) -> tuple[LegendreBasis, npt.NDArray[np.float64]]:
        """(space, coefficients) of U(t) = initial + the integral from the start to t, in the
        space of degree + 1 on the same partition."""

    def jumps(
        self, coefficients: npt.ArrayLike, initial: npt.ArrayLike | None = None
    ) -> npt.NDArray[np.float64]:
        """u(t_i+) - u(t_i-) at the interior ends, (n_t - 1,) + coefficients.shape[1:]; with
        initial, u(t_0+) - initial first (n_t rows)."""

    def radau_reconstruction(
        self, coefficients: npt.ArrayLike, initial: npt.ArrayLike
    ) -> tuple[LegendreBasis, npt.NDArray[np.float64]]:
        """(space, coefficients) of the continuous reconstruction of a dG solution, in the
        space of degree + 1 on the same partition."""

    def error_indicators(
        self, coefficients: npt.ArrayLike, initial: npt.ArrayLike, M: Any = None
    ) -> npt.NDArray[np.float64]:
        """eta_i, the L2 norm of the reconstruction minus the solution on each interval, shape
        (n_t,); in the norm of the spatial mass matrix M (dense or scipy.sparse) if given."""

    # Time-Galerkin solvers for M u' + A u = f, u(t_0) = u0: the (n, m) Legendre coefficients of
    # the solution, solved interval by interval. M and A: any scipy.sparse array or matrix, or a
    # dense array, (m, m) and real.
    def dg_solve(
        self,
        M: Any,
        A: Any,
        u0: npt.ArrayLike,
        source: npt.ArrayLike | Callable[[npt.NDArray[np.float64]], npt.ArrayLike] | None = None,
        *,
        solve: Callable[[Any], Callable[[npt.NDArray[Any]], npt.ArrayLike]] | None = None,
        method: Literal["auto", "eig", "schur", "block"] = "auto",
        out: npt.NDArray[np.float64] | None = None,
    ) -> npt.NDArray[np.float64]:
        """The dG(degree) solution's coefficients, shape (n, m)."""

    def cg_solve(
        self,
        M: Any,
        A: Any,
        u0: npt.ArrayLike,
        source: npt.ArrayLike | Callable[[npt.NDArray[np.float64]], npt.ArrayLike] | None = None,
        *,
        solve: Callable[[Any], Callable[[npt.NDArray[Any]], npt.ArrayLike]] | None = None,
        method: Literal["auto", "eig", "schur", "block"] = "auto",
        out: npt.NDArray[np.float64] | None = None,
    ) -> npt.NDArray[np.float64]:
        """The cG(degree) solution's coefficients (continuous), shape (n, m); degree >= 1."""

def lagrange_prolongation_matrix(
    nt_coarse: _UInt, nt_fine: _UInt, degree: _UInt, periodic: bool = False
) -> _Triplets:
    """Prolongation of nodal coefficients from nt_coarse to nt_fine intervals of [0, 1].

    Shape (nt_fine * degree + 1, nt_coarse * degree + 1), or (nt_fine * degree,
    nt_coarse * degree) when periodic.
    """

__version__: str

def sum_as_string(a: _UInt, b: _UInt) -> str:
    """Formats the sum of two numbers as string."""
