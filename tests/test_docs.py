"""The documentation site: it builds with warnings as errors, its API page has every public name,
and the examples of the API reference and the code of the pages run."""

import ast
import doctest
import importlib.util
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import velk

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"


def load_details():
    module_spec = importlib.util.spec_from_file_location("velk_api_details", DOCS / "api_details.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.DETAILS


def public_names():
    """velk.NAME and velk.CLASS.METHOD of everything the module offers."""
    names = [*velk.__all__, *(["__version__"] if hasattr(velk, "__version__") else [])]
    for name in velk.__all__:
        value = getattr(velk, name)
        if isinstance(value, type):
            names += [f"{name}.{method}" for method in vars(value) if not method.startswith("_")]
    return names


def stub_names():
    """The functions, classes, methods and module variables that the stubs declare."""
    tree = ast.parse((ROOT / "src" / "python" / "api" / "velk.pyi").read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef | ast.ClassDef):
            names.add(node.name)
        if isinstance(node, ast.ClassDef):
            names.update(f"{node.name}.{item.name}" for item in node.body
                         if isinstance(item, ast.FunctionDef))
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    return names


def examples():
    """(name, example) of the API details whose callable the stubs declare (details may be
    written ahead of a method)."""
    declared = stub_names()
    return [(name, details["example"]) for name, details in load_details().items()
            if name in declared and details.get("example")]


@pytest.mark.parametrize(("name", "example"), examples(), ids=[n for n, _ in examples()])
def test_reference_examples_run_and_print_what_they_show(name, example):
    test = doctest.DocTestParser().get_doctest(example, {"velk": velk, "np": np}, name,
                                               "docs/api_details.py", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    output = []
    runner.run(test, out=output.append)
    assert test.examples, f"{name}: the example holds no >>> line"
    assert runner.failures == 0, "".join(output)


def test_code_blocks_of_the_pages_run():
    for page in sorted(DOCS.glob("*.rst")):
        blocks = re.findall(r"\.\. code-block:: python\n\n((?:   .*\n|\n)+)", page.read_text())
        namespace = {}
        for block in blocks:
            code = "\n".join(line[3:] for line in block.splitlines())
            exec(compile(code, str(page), "exec"), namespace)


@pytest.fixture(scope="module")
def built_site(tmp_path_factory):
    pytest.importorskip("sphinx", reason="sphinx is not installed (extra 'docs')")
    pytest.importorskip("furo", reason="the furo theme is not installed (extra 'docs')")
    out = tmp_path_factory.mktemp("docs")
    done = subprocess.run(
        [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
         "-d", str(out / "doctrees"), str(DOCS), str(out / "html")],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]
    return out / "html"


def test_site_builds_without_warnings(built_site):
    for page in ("index", "installation", "guide", "api", "scipy", "examples", "benchmarks"):
        assert (built_site / f"{page}.html").is_file(), page


def test_api_page_documents_every_public_name(built_site):
    page = (built_site / "api.html").read_text()
    anchors = set(re.findall(r'id="(velk\.[\w.]+)"', page))
    missing = [name for name in public_names() if f"velk.{name}" not in anchors]
    assert not missing, f"not on the API page: {missing}"


def test_gallery_shows_every_example_and_its_picture(built_site):
    page = (built_site / "examples.html").read_text()
    for example in (ROOT / "examples").glob("*.py"):
        assert example.name in page
    assert "expansion.png" in page and (built_site / "_images" / "expansion.png").is_file()
