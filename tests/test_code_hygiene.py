"""Code hygiene: the committed C++ sources follow .clang-format, and the Python files pass ruff with
the rules in pyproject.toml."""

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def tracked_cpp_sources():
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    listed = subprocess.run(["git", "ls-files", "--", "*.cpp", "*.hpp"], cwd=ROOT, check=True,
                            capture_output=True, text=True).stdout.split()
    return [name for name in listed if (ROOT / name).exists()]


@pytest.mark.skipif(shutil.which("clang-format") is None, reason="clang-format is not installed")
def test_cpp_sources_are_clang_formatted():
    sources = tracked_cpp_sources()
    assert any(name.startswith("src/core/") for name in sources)
    assert any(name.startswith("src/python/") for name in sources)
    run = subprocess.run(["clang-format", "--dry-run", "--Werror", "--style=file", *sources],
                         cwd=ROOT, capture_output=True, text=True)
    assert run.returncode == 0, "run clang-format -i on:\n" + run.stderr[-5000:]


def test_python_files_pass_ruff():
    pytest.importorskip("ruff", reason="ruff is not installed")
    run = subprocess.run([sys.executable, "-m", "ruff", "check", "--no-cache", "."], cwd=ROOT,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
