"""Plain-Python models of velk's algorithms in the module's operation orders, for exact comparison:
piecewise Legendre evaluation, the Lagrange points and reference nodes, and the prolongation.

Python floats are IEEE doubles and Python never contracts a product and a sum, so every function here
rounds exactly as the native kernel must. Coefficients use the flat layout of the module: the
coefficient of P_j on interval i sits at index i + n_t * j. The Legendre functions need n_t >= 1 and T / n_t != 0.
"""

import bisect
import math

U64_MAX = 2**64 - 1


def locate(n_t, T, t):
    """Interval index i, local coordinate xi in [-1, 1] (or NaN) and interval length h of time t."""
    h = T / float(n_t)
    q = t / h
    if math.isnan(q) or q < 0.0:
        index = 0
    elif q >= 2.0**64:
        index = U64_MAX
    else:
        index = math.floor(q)
    i = min(index, n_t - 1)
    x_i = float(i) * h
    x_r = h + x_i
    xi = (2.0 * (t - (x_i + x_r) / 2.0)) / (x_r - x_i)
    if xi < -1.0:
        xi = -1.0
    if xi > 1.0:
        xi = 1.0
    return i, xi, h


def legendre_values(degree, xi):
    """P_0(xi) ... P_degree(xi) by the three-term recurrence."""
    p = [1.0, xi][: degree + 1]
    for k in range(1, degree):
        kf = float(k)
        p.append(((((kf + kf) + 1.0) * xi) * p[k] - (p[k - 1] * kf)) / (kf + 1.0))
    return p


def legendre_slopes(degree, p):
    """P_0'(xi) ... P_degree'(xi) by g_{k+1} = g_{k-1} + (2k+1) P_k, from the values p."""
    g = [0.0, 1.0][: degree + 1]
    for k in range(1, degree):
        kf = float(k)
        g.append(g[k - 1] + (((kf + kf) + 1.0) * p[k]))
    return g


def value_at(degree, n_t, T, coefficients, t):
    i, xi, _ = locate(n_t, T, t)
    total = -0.0
    for j, p_j in enumerate(legendre_values(degree, xi)):
        total = total + p_j * coefficients[i + n_t * j]
    return total


def derivative_at(degree, n_t, T, coefficients, t):
    i, xi, h = locate(n_t, T, t)
    total = -0.0
    for j, g_j in enumerate(legendre_slopes(degree, legendre_values(degree, xi))):
        total = total + g_j * coefficients[i + n_t * j]
    return (total + total) / h


def locate_in(ends, t):
    """Interval index, local coordinate and length of t on the partition with these ends (a list of
    floats): the interval [ends[i], ends[i + 1]) that holds t, the last one from the end of the
    span on, the first before its start and for NaN."""
    n_t = len(ends) - 1
    i = 0 if math.isnan(t) else min(max(bisect.bisect_right(ends, t) - 1, 0), n_t - 1)
    left, right = ends[i], ends[i + 1]
    xi = (2.0 * (t - (left + right) / 2.0)) / (right - left)
    if xi < -1.0:
        xi = -1.0
    if xi > 1.0:
        xi = 1.0
    return i, xi, right - left


def value_on(degree, ends, coefficients, t, order=0):
    """The value (order 0) or t-derivative (order 1) at t on the partition with these ends."""
    n_t = len(ends) - 1
    i, xi, h = locate_in(ends, t)
    p = legendre_values(degree, xi)
    total = -0.0
    for j, f_j in enumerate(p if order == 0 else legendre_slopes(degree, p)):
        total = total + f_j * coefficients[i + n_t * j]
    return total if order == 0 else (total + total) / h


def basis_values_at(degree, n_t, T, t):
    i, xi, _ = locate(n_t, T, t)
    result = [0.0] * (n_t * (degree + 1))
    for j, p_j in enumerate(legendre_values(degree, xi)):
        result[i + n_t * j] = p_j
    return result


def basis_derivatives_at(degree, n_t, T, t):
    i, xi, h = locate(n_t, T, t)
    result = [0.0] * (n_t * (degree + 1))
    for j, g_j in enumerate(legendre_slopes(degree, legendre_values(degree, xi))):
        result[i + n_t * j] = 0.0 / h if j == 0 else (2.0 * g_j) / h
    return result


def float_key(x):
    """A comparison key under which two floats are equal only if they are the same value: NaNs are
    alike, and +0.0 differs from -0.0."""
    return "nan" if math.isnan(x) else (x, math.copysign(1.0, x))


def assert_identical(got, expected):
    """Bit-level equality of two floats or two sequences of floats (NaNs compare equal to NaNs)."""
    if isinstance(expected, float):
        assert type(got) is float
        assert float_key(got) == float_key(expected)
    else:
        assert type(got) is list and all(type(x) is float for x in got)
        assert [float_key(x) for x in got] == [float_key(x) for x in expected]


def reference_points(degree, n_t, T, periodic=False):
    """Equispaced nodes of every interval, left end included and right end left to the next interval,
    computed in the order (k * (b - a)) / p + a with b = h + a."""
    points = []
    h = T / float(n_t) if n_t else 0.0
    for i in range(n_t):
        a = float(i) * h
        b = h + a
        for k in range(degree):
            points.append((float(k) * (b - a)) / float(degree) + a)
    if not periodic:
        points.append(T)
    return points


def reference_nodes(degree):
    """The p + 1 equispaced points of [-1, 1], computed as (k * (1 - (-1))) / p + (-1)."""
    return [(float(k) * (1.0 - (-1.0))) / float(degree) + (-1.0) for k in range(degree + 1)]


def reference_prolongation(nt_coarse, nt_fine, degree, periodic=False):
    """Row v: the coarse nodal basis functions at fine node v. A fine node on coarse node g
    (v * nt_coarse == g * nt_fine, decided in exact integers) holds a single 1.0 in column g; any
    other row follows the fixed operation order: s from v / (nt_fine * p) times nt_coarse, the last
    coarse interval clamped, the 1e-14 node test, the barycentric formula in its second form; exact
    zeros dropped, periodic columns wrapped and summed."""
    p = degree
    x = reference_nodes(p)
    weights = []
    for i in range(p + 1):
        product = 1.0
        for j in range(p + 1):
            if j != i:
                product = product * (x[i] - x[j])
        weights.append(1.0 / product)
    extra = 0 if periodic else 1
    nrows, ncols = nt_fine * p + extra, nt_coarse * p + extra
    entries = {}
    for v in range(nrows):
        g, remainder = divmod(v * nt_coarse, nt_fine)
        if remainder == 0:
            entries[v, g % ncols] = 1.0
            continue
        s = (float(v) / float(nt_fine * p)) * float(nt_coarse)
        b = min(max(math.floor(s), 0), nt_coarse - 1)
        xi = 2.0 * (s - float(b)) - 1.0
        values = [0.0] * (p + 1)
        hit = next((c for c in range(p + 1) if abs(xi - x[c]) < 1e-14), None)
        if hit is not None:
            values[hit] = 1.0
        else:
            q = [weights[j] / (xi - x[j]) for j in range(p + 1)]
            sigma = 0.0
            for q_j in q:
                sigma = sigma + q_j
            values = [q_j / sigma for q_j in q]
        for c, value in enumerate(values):
            if value != 0.0 or math.isnan(value):
                column = (b * p + c) % ncols if periodic else b * p + c
                key = (v, column)
                entries[key] = entries[key] + value if key in entries else value
    keys = sorted(entries)
    return [r for r, _ in keys], [c for _, c in keys], [entries[k] for k in keys]
