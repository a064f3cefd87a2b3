"""Plain-Python piecewise Legendre evaluation with the module's operation order, for exact comparison.

Python floats are IEEE doubles and Python never contracts a product and a sum, so every function here
rounds exactly as the native kernel must. Coefficients use the flat layout of the module: the
coefficient of P_j on interval i sits at index i + n_t * j. All functions need n_t >= 1 and T / n_t != 0.
"""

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
