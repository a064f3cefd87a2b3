"""A picture of the main job: a function interpolated at the Lagrange points of a coarse partition,
its Legendre expansion and the expansion's derivative (continuous values, jumps in the slope at the
interval ends), and the interpolants on a coarse and a fine partition.

Run: python3 examples/plot_expansion.py [OUTPUT.png]   (default: docs/expansion.png)
Needs matplotlib; draws without a display (Agg).
"""

import pathlib
import sys

import numpy as np
import numpy.typing as npt
from matplotlib.axes import Axes
from matplotlib.figure import Figure

import velk

Array = npt.NDArray[np.float64]

T = 2.0
DEGREE = 2
NT_COARSE = 3
NT_FINE = 9
DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parents[1] / "docs" / "expansion.png"


def f(t: Array) -> Array:
    return np.sin(np.pi * t) * np.exp(-t / 2.0)


def df(t: Array) -> Array:
    return (np.pi * np.cos(np.pi * t) - 0.5 * np.sin(np.pi * t)) * np.exp(-t / 2.0)


def interpolant(n_t: int) -> tuple[Array, velk.LegendreBasisEvaluator]:
    """The Lagrange points of n_t intervals and the Legendre expansion of f's interpolant there."""
    nodes = np.array(velk.get_lagrange_points(DEGREE, n_t, T))
    rows, cols, values = velk.lagrange_to_legendre_basis_transformation(DEGREE, n_t)
    coefficients = np.zeros(n_t * (DEGREE + 1))
    np.add.at(coefficients, rows, np.asarray(values) * f(nodes)[cols])
    evaluator = velk.LegendreBasisEvaluator(DEGREE, n_t, T)
    evaluator.set_dofs(coefficients)
    return nodes, evaluator


def piecewise(n_t: int, per_interval: int = 200) -> Array:
    """Times inside each interval (the right end just before it, so that it belongs to the
    interval), with a NaN between intervals so that lines break at the jumps."""
    h = T / n_t
    pieces = []
    for i in range(n_t):
        left, right = i * h, np.nextafter((i + 1) * h, 0.0)
        pieces += [np.linspace(left, right, per_interval), np.array([np.nan])]
    return np.concatenate(pieces)


def evaluated(evaluator: velk.LegendreBasisEvaluator, times: Array, derivative: bool) -> Array:
    finite = ~np.isnan(times)
    result = np.full_like(times, np.nan)
    batch = evaluator.evaluate_derivative_many if derivative else evaluator.evaluate_many
    result[finite] = batch(np.ascontiguousarray(times[finite]))
    return result


def mark_intervals(axes: Axes, n_t: int) -> None:
    for k in range(n_t + 1):
        axes.axvline(k * T / n_t, color="0.85", linewidth=0.8, zorder=0)


def draw(output: pathlib.Path) -> None:
    dense = np.linspace(0.0, T, 1000)
    coarse_times, fine_times = piecewise(NT_COARSE), piecewise(NT_FINE)
    coarse_nodes, coarse = interpolant(NT_COARSE)
    fine_nodes, fine = interpolant(NT_FINE)

    figure = Figure(figsize=(8, 8.5), layout="constrained")
    top, middle, bottom = figure.subplots(3, 1, sharex=True)
    figure.suptitle(rf"$f(t) = \sin(\pi t)\,e^{{-t/2}}$ on [0, {T:g}], piecewise degree {DEGREE}")

    mark_intervals(top, NT_COARSE)
    top.plot(dense, f(dense), "--", color="0.5", label="$f$")
    top.plot(coarse_times, evaluated(coarse, coarse_times, False), color="C0",
             label=f"Legendre expansion, {NT_COARSE} intervals")
    top.plot(coarse_nodes, f(coarse_nodes), "o", color="C0", label="Lagrange points")
    top.set_title("The interpolant as a Legendre expansion (evaluate_many)")
    top.legend(loc="upper right")

    mark_intervals(middle, NT_COARSE)
    middle.plot(dense, df(dense), "--", color="0.5", label="$f'$")
    middle.plot(coarse_times, evaluated(coarse, coarse_times, True), color="C3",
                label="derivative of the expansion")
    middle.set_title("Its derivative (evaluate_derivative_many): jumps at the interval ends")
    middle.legend(loc="upper right")

    mark_intervals(bottom, NT_FINE)
    bottom.plot(dense, f(dense), "--", color="0.5", label="$f$")
    bottom.plot(coarse_times, evaluated(coarse, coarse_times, False), color="C0",
                label=f"coarse interpolant, {NT_COARSE} intervals")
    bottom.plot(fine_times, evaluated(fine, fine_times, False), color="C2",
                label=f"fine interpolant, {NT_FINE} intervals")
    bottom.plot(fine_nodes, f(fine_nodes), ".", color="C2", markersize=5)
    bottom.set_title("Coarse and fine interpolants")
    bottom.set_xlabel("t")
    bottom.legend(loc="upper right")

    output.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(output, dpi=100)
    print(f"wrote {output}")


if __name__ == "__main__":
    draw(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUTPUT)
