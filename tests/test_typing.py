"""The type stubs: installed where type checkers look, faithful to the module (mypy's stubtest), and
usable under mypy --strict by typed code, the examples included."""

import pathlib
import subprocess
import sys

import pytest

import velk

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "python" / "api" / "velk.pyi"


def needs_mypy(test):
    """Skips the test when mypy is not installed."""
    try:
        import mypy  # noqa: F401
    except ImportError:
        return pytest.mark.skip(reason="mypy is not installed")(test)
    return test


def test_stubs_are_installed_beside_the_module_and_as_a_stub_package():
    installed = pathlib.Path(velk.__file__).parent
    expected = STUB.read_bytes()
    # Beside the module for pyright and editors; velk-stubs for mypy (PEP 561).
    assert (installed / "velk.pyi").read_bytes() == expected
    assert (installed / "velk-stubs" / "__init__.pyi").read_bytes() == expected


@needs_mypy
def test_stubtest_finds_the_stubs_faithful_to_the_module(tmp_path):
    # Run outside the repository so that only the installed module and stubs are seen.
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "velk"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Success" in run.stdout


@needs_mypy
def test_typed_callers_and_examples_pass_mypy_strict(tmp_path):
    files = [ROOT / "tests" / "typed_usage.py", *sorted((ROOT / "examples").glob("*.py"))]
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         *map(str, files)],
        cwd=ROOT, capture_output=True, text=True, timeout=300,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"no issues found in {len(files)} source files" in run.stdout
