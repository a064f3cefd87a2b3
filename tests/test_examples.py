"""The examples run as a user runs them, and show what they claim: every examples/*.py in its own
interpreter, the numbers they print, the picture they draw, and the scipy conversions' shapes."""

import importlib.util
import pathlib
import re
import runpy
import struct
import subprocess
import sys
import types

import numpy as np
import pytest
import scipy.sparse

import velk

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


def run_example(name, *args, cwd):
    done = subprocess.run([sys.executable, str(ROOT / "examples" / name), *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def number_after(text, label):
    """The number printed after `label = ` (the first occurrence)."""
    match = re.search(re.escape(label) + r" = ([-+0-9.e]+)", text)
    assert match, f"{label!r} not in output:\n{text}"
    return float(match.group(1))


def png_size(path):
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


# The examples that evaluate 10^7 times in other processes, at a size the suite can afford (chunks
# of more than 2048 times, so that each worker process hands them to its own worker pool too), and
# where their output says those processes ran.
SMALL_SIZES = {"parallel_processes.py": [30_000, 2], "dask_evaluation.py": [30_000, 2]}
RAN_ON = {"parallel_processes.py": "on 2 spawned worker processes",
          "dask_evaluation.py": "on 2 dask worker processes"}


def installed(*modules):
    return all(importlib.util.find_spec(module) is not None for module in modules)


# The dask example needs dask and distributed (the test extra installs them).
NEEDS = {"dask_evaluation.py": ("dask", "distributed")}


@pytest.mark.parametrize("example", [
    pytest.param(path, marks=pytest.mark.skipif(not installed(*NEEDS.get(path.name, ())),
                                                reason=f"needs {' and '.join(NEEDS.get(path.name, ()))}"))
    for path in EXAMPLES], ids=[path.name for path in EXAMPLES])
def test_every_example_runs(example, tmp_path):
    # The plotting example writes where it is told; everything runs from a scratch directory.
    picture = [tmp_path / "picture.png"] if example.name == "plot_expansion.py" else []
    out = run_example(example.name, *picture, *SMALL_SIZES.get(example.name, []), cwd=tmp_path)
    assert out.strip()
    assert sorted(p.name for p in tmp_path.iterdir()) == (["picture.png"] if picture else [])
    if example.name in SMALL_SIZES:
        assert "30000 times in " in out and RAN_ON[example.name] in out
        assert "results equal this process's bit for bit" in out
        # Degree 5 on intervals of 0.01: the interpolant of sin is exact to rounding.
        assert number_after(out, "max |u - sin|") < 1e-12


def test_main_job_example_interpolates_evaluates_and_prolongates(tmp_path):
    out = run_example("interpolate_evaluate_refine.py", cwd=tmp_path)
    assert "13 Lagrange points of degree 3" in out
    assert "at 100000 times" in out
    assert number_after(out, "max |u - f| at the nodes") < 1e-14
    lines = {line.split(":")[0]: line for line in out.splitlines()}
    batch = next(line for key, line in lines.items() if key.startswith("values and derivatives"))
    coarse_error = number_after(batch, "max |u - f|")
    assert 1e-4 < coarse_error < 5e-3
    assert number_after(batch, "max |u' - f'|") < 0.2
    assert number_after(out, "max |u_fine - u|") < 1e-14
    fine_error = number_after(out.split("instead")[1], "max |u - f|")
    # Three times finer with degree 3: about 3^4 = 81 times more accurate.
    assert 40 < coarse_error / fine_error < 160


def test_plot_example_writes_the_picture_that_readme_shows(tmp_path):
    out = run_example("plot_expansion.py", tmp_path / "sub" / "expansion.png", cwd=tmp_path)
    assert "wrote" in out
    assert png_size(tmp_path / "sub" / "expansion.png") == (800, 850)
    committed = ROOT / "docs" / "expansion.png"
    assert png_size(committed) == (800, 850)
    assert "](docs/expansion.png)" in (ROOT / "README.md").read_text()


def test_readme_code_blocks_run():
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.DOTALL)
    assert len(blocks) >= 2
    namespace = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    # The scipy block leaves its two matrices behind, with the shapes of the table.
    assert namespace["M"].shape == (16, 13)
    assert namespace["P"].shape == (16, 7)
    # The tour's arrays hold what its comments say: derivatives in out, values in place.
    assert namespace["out"].tolist() == [[6.0], [8.0]]
    assert namespace["times"].tolist() == [[2.5], [4.0]]
    assert namespace["clone"].evaluate_many(np.array([0.75, 1.75])) == [2.5, 4.0]


def test_readme_shows_the_dask_example_as_it_is():
    readme = (ROOT / "README.md").read_text()
    block = re.search(r"```py\n(.*?)```", readme, re.DOTALL).group(1)
    example = [line.strip() for line in (ROOT / "examples" / "dask_evaluation.py").read_text()
               .splitlines()]
    # Line for line, apart from the signature, which the example annotates.
    shown = [line.strip() for line in block.splitlines() if line.strip()]
    assert shown[0].startswith("def evaluate_block(block, ev")
    missing = [line for line in shown[1:] if line not in example]
    assert missing == []


@pytest.fixture(scope="module")
def scipy_example():
    return types.SimpleNamespace(**runpy.run_path(str(ROOT / "examples" / "sparse_with_scipy.py")))


@pytest.mark.parametrize("periodic", [False, True])
@pytest.mark.parametrize("degree", [1, 2, 3, 5])
@pytest.mark.parametrize("n_t", [1, 2, 7])
def test_scipy_change_of_basis_has_the_shape_of_its_spaces(scipy_example, degree, n_t, periodic):
    matrix = scipy_example.change_of_basis(degree, n_t, periodic)
    n_legendre = len(velk.LegendreBasis(degree, n_t, 1.0).evaluate_all_basis_functions(0.0))
    n_nodes = len(velk.get_lagrange_points(degree, n_t, 1.0, periodic))
    assert matrix.shape == (n_legendre, n_nodes)
    # No row or column to spare: the last of each holds an entry.
    coo = matrix.tocoo()
    assert (coo.row.max() + 1, coo.col.max() + 1) == matrix.shape
    # Nodal values of a polynomial of the degree (a constant if periodic: a polynomial does not
    # repeat) give that polynomial's coefficients.
    T = 3.0
    nodes = np.array(velk.get_lagrange_points(degree, n_t, T, periodic))
    polynomial = np.polynomial.Polynomial([1.0] if periodic else np.arange(1.0, degree + 2.0))
    coefficients = (matrix @ polynomial(nodes)).tolist()
    basis = velk.LegendreBasis(degree, n_t, T)
    for t in np.linspace(0.0, T, 13):
        assert basis.evaluate_at(t, coefficients) == pytest.approx(polynomial(t), abs=1e-9)


@pytest.mark.parametrize("periodic", [False, True])
@pytest.mark.parametrize("degree", [1, 2, 4])
@pytest.mark.parametrize("nt_coarse, nt_fine", [(1, 1), (1, 3), (3, 2), (2, 5)])
def test_scipy_prolongation_has_the_shape_of_its_spaces(scipy_example, nt_coarse, nt_fine, degree,
                                                        periodic):
    matrix = scipy_example.prolongation(nt_coarse, nt_fine, degree, periodic)
    fine = velk.get_lagrange_points(degree, nt_fine, 1.0, periodic)
    coarse = velk.get_lagrange_points(degree, nt_coarse, 1.0, periodic)
    assert matrix.shape == (len(fine), len(coarse))
    assert matrix.tocoo().row.max() + 1 == len(fine)
    # Constants stay constant.
    np.testing.assert_allclose(matrix @ np.ones(len(coarse)), np.ones(len(fine)), rtol=0,
                               atol=1e-12)


def test_scipy_cannot_infer_the_shape_when_trailing_columns_are_empty(scipy_example):
    # Periodic, degree 2, two intervals onto one: the fine nodes 0 and 0.5 are coarse nodes 0 and 2,
    # so the last column (coarse node 0.75) holds no entry.
    rows, cols, values = velk.lagrange_prolongation_matrix(2, 1, 2, periodic=True)
    assert scipy.sparse.csr_matrix((values, (rows, cols))).shape == (2, 3)
    assert scipy_example.prolongation(2, 1, 2, periodic=True).shape == (2, 4)


def test_scipy_example_prints_shapes_and_keeps_the_function(tmp_path):
    out = run_example("sparse_with_scipy.py", cwd=tmp_path)
    assert "continuous: change of basis (16, 13), prolongation (37, 13)" in out
    assert "periodic: change of basis (16, 12), prolongation (36, 12)" in out
    for kind in ("continuous", "periodic"):
        line = next(line for line in out.splitlines() if line.startswith(f"{kind}: interpolation"))
        assert number_after(line, "max |u_fine - u|") < 1e-14
