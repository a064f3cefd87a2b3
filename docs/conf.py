"""Sphinx configuration of velk's documentation: sphinx-build -W -b html docs docs/_build/html."""

import importlib.metadata
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "velk"
author = "the velk developers"
copyright = "the velk developers"
try:
    release = importlib.metadata.version("velk")
except importlib.metadata.PackageNotFoundError:
    release = "unreleased"

extensions = ["velk_reference", "sphinx.ext.mathjax"]
html_theme = "furo"
html_title = "velk"
html_static_path = []
exclude_patterns = ["_build"]
pygments_style = "sphinx"
