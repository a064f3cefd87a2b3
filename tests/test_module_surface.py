"""The module object: its names, text signatures and docstrings, the settings of its two classes, the
module's identity across imports, its refusal of sub-interpreters, and sum_as_string."""

import gc
import importlib
import random
import subprocess
import sys
import textwrap
import types
import weakref

import numpy as np
import pytest

import velk

NAMES = [
    "sum_as_string",
    "lagrange_to_legendre_basis_transformation",
    "lagrange_prolongation_matrix",
    "get_lagrange_points",
    "LegendreBasis",
    "LegendreBasisEvaluator",
]
CLASSES = [velk.LegendreBasis, velk.LegendreBasisEvaluator]


def test_module_exposes_exactly_its_six_names_in_registration_order():
    assert velk.__name__ == "velk"
    assert velk.__all__ == NAMES
    assert sorted(name for name in dir(velk) if not name.startswith("_")) == sorted(NAMES)
    # Beside them only the two functions that pickle calls (for the classes' instances and for
    # InternalFailure), outside __all__.
    assert [name for name in dir(velk) if name.startswith("_") and not name.startswith("__")] == [
        "_rebuild_internal_failure", "_reconstruct"
    ]
    assert isinstance(velk.__doc__, str) and velk.__doc__.strip()


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("sum_as_string", "(a, b)", "Formats the sum of two numbers as string."),
        ("lagrange_to_legendre_basis_transformation", "(degree, n_t, periodic=False)", None),
        ("lagrange_prolongation_matrix", "(nt_coarse, nt_fine, degree, periodic=False)", None),
        ("get_lagrange_points", "(degree, n_t, T, periodic=False)", None),
    ],
)
def test_function_is_a_builtin_bound_to_the_module(name, signature, doc):
    function = getattr(velk, name)
    assert type(function) is types.BuiltinFunctionType
    assert function.__name__ == name
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
    assert function.__module__ == "velk"
    assert function.__self__ is velk


# Methods beyond the specified ones, after them, each with a docstring of its own.
ADDED_METHODS = {
    velk.LegendreBasis: {
        "from_breakpoints": "($type, degree, breakpoints)",
        "evaluate": "($self, coefficients, t_values, derivative=0, out=None)",
        "end_values": "($self, coefficients, derivative=0)",
        "evaluation_matrix": "($self, t_values, derivative=0)",
        "mass_matrix": "($self, /)",
        "derivative_matrix": "($self, /)",
        "stiffness_matrix": "($self, /)",
        "upwind_matrix": "($self, periodic=False)",
        "quadrature": "($self, points, kind='gauss')",
        "project": "($self, values)",
        "transfer_matrix": "($self, target)",
        "lagrange_matrix": "($self, periodic=False)",
        "window": "($self, first, stop)",
        "refine": "($self, marked=None)",
        "integrate": "($self, coefficients, a=None, b=None)",
        "interval_integrals": "($self, coefficients)",
        "antiderivative": "($self, coefficients, initial=0.0)",
        "jumps": "($self, coefficients, initial=None)",
        "radau_reconstruction": "($self, coefficients, initial)",
        "error_indicators": "($self, coefficients, initial, M=None)",
        "dg_solve": "($self, M, A, u0, source=None, *, solve=None, method='auto', out=None)",
        "cg_solve": "($self, M, A, u0, source=None, *, solve=None, method='auto', out=None)",
    },
    velk.LegendreBasisEvaluator: {"from_breakpoints": "($type, degree, breakpoints)"},
}
# Read-only properties of both classes, after the methods, each with a docstring.
ADDED_PROPERTIES = ["degree", "n_t", "T", "breakpoints"]


@pytest.mark.parametrize(
    "cls, doc, methods",
    [
        (
            velk.LegendreBasis,
            None,
            {
                "evaluate_at": "($self, t, legendre_vals)",
                "evaluate_all_basis_functions": "($self, t)",
                "evaluate_all_basis_function_derivatives": "($self, t)",
            },
        ),
        (
            velk.LegendreBasisEvaluator,
            "Class to evaluate legendre basis more often without copying the dofs from python each time",
            {
                "set_dofs": "($self, legendre_vals)",
                "evaluate_at": "($self, t)",
                "evaluate_derivative_at": "($self, t)",
                "evaluate_many": "($self, t_values)",
                "evaluate_derivative_many": "($self, t_values)",
                "evaluate_many_into": "($self, t_values, out)",
                "evaluate_derivative_many_into": "($self, t_values, out)",
            },
        ),
    ],
)
def test_class_registration(cls, doc, methods):
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == "(degree, n_t, T)"
    # An empty docstring body may show as "" on a class.
    assert (cls.__doc__ or None) == doc
    added = ADDED_METHODS.get(cls, {})
    assert [name for name in vars(cls) if not name.startswith("__")] == [
        *methods, *added, *ADDED_PROPERTIES]
    for name, signature in methods.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ is None
    for name, signature in added.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == signature
        assert method.__doc__, name
    for name in ADDED_PROPERTIES:
        descriptor = vars(cls)[name]
        assert descriptor.__doc__, name
        with pytest.raises(AttributeError):
            descriptor.__set__(cls(1, 2, 1.0), 0)
    assert "__init__" not in vars(cls)


@pytest.mark.parametrize("cls", CLASSES)
def test_class_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("cls", CLASSES)
def test_instances_have_no_dict_no_weak_references_and_no_gc_tracking(cls):
    instance = cls(1, 2, 1.0)
    assert type(instance) is cls
    with pytest.raises(AttributeError):
        instance.extra = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert not gc.is_tracked(instance)


@pytest.mark.parametrize("cls", CLASSES)
def test_class_object_takes_new_attributes(cls):
    cls.extra_setting = 42
    try:
        assert cls(1, 2, 1.0).extra_setting == 42
    finally:
        del cls.extra_setting


@pytest.mark.parametrize("cls", CLASSES)
def test_instances_give_back_their_reference_to_the_class(cls):
    before = sys.getrefcount(cls)
    instances = [cls(2, 3, 1.0) for _ in range(100)]
    assert sys.getrefcount(cls) == before + 100
    del instances
    assert sys.getrefcount(cls) == before


def test_importing_again_or_reloading_gives_the_same_module(monkeypatch):
    monkeypatch.delitem(sys.modules, "velk")
    assert importlib.import_module("velk") is velk
    assert importlib.reload(velk) is velk
    assert velk.__all__ == NAMES


def _subinterpreters_module():
    """The interpreter's private module for sub-interpreters (renamed in 3.13), if it has one."""
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            importlib.import_module(name)
        except ImportError:
            continue
        return name
    return None


SUBINTERPRETERS = _subinterpreters_module()


@pytest.mark.skipif(SUBINTERPRETERS is None, reason="no sub-interpreter support module")
def test_import_in_a_subinterpreter_raises_import_error():
    inner = textwrap.dedent(
        """
        import os
        try:
            import velk
        except ImportError as exc:
            os.write(1, ("ImportError: " + str(exc) + "\\n").encode())
        else:
            os.write(1, b"imported\\n")
        """
    )
    outer = textwrap.dedent(
        f"""
        import {SUBINTERPRETERS} as interpreters
        import velk
        interpreters.run_string(interpreters.create(), {inner!r})
        print(velk.sum_as_string(1, 2), flush=True)
        """
    )
    run = subprocess.run([sys.executable, "-c", outer], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    first, second = run.stdout.splitlines()
    assert first.startswith("ImportError: ")
    assert "interpreter" in first.lower()
    assert second == "3"


@pytest.mark.parametrize(
    "a, b, text",
    [
        (2, 3, "5"),
        (0, 0, "0"),
        (2**63, 2**63 - 1, "18446744073709551615"),
        (2**64 - 1, 2**64 - 1, "36893488147419103230"),
    ],
)
def test_sum_as_string_example_sums(a, b, text):
    assert velk.sum_as_string(a, b) == text
    assert velk.sum_as_string(b=b, a=a) == text


def test_sum_as_string_is_the_exact_decimal_sum():
    rng = random.Random(7)
    pairs = [(rng.randrange(2**64), rng.randrange(2**64)) for _ in range(200)]
    pairs += [(2**64 - 1, 1), (1, 2**64 - 1), (2**63, 2**63), (10**19, 0)]
    for a, b in pairs:
        assert velk.sum_as_string(a, b) == str(a + b)


def test_sum_as_string_accepts_integer_like_objects():
    assert velk.sum_as_string(np.uint64(2**64 - 1), True) == str(2**64)
    assert velk.sum_as_string(np.int8(7), np.uint32(8)) == "15"
