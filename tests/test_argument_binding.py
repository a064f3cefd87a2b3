"""Binding of positional and keyword arguments to parameters, and the conversion of the five argument
kinds (unsigned integer, float, switch, float sequence, float buffer) with their exact refusals."""

import math
import operator
import re
import sys

import numpy as np
import pytest

import velk

BASIS = velk.LegendreBasis(1, 2, 2.0)
EVALUATOR = velk.LegendreBasisEvaluator(1, 2, 2.0)


def exact(text):
    return "^" + re.escape(text) + r"\Z"


def message_of(function, *args):
    """The interpreter's own message for function(*args)."""
    try:
        function(*args)
    except Exception as exc:  # noqa: BLE001 - the text is what we want
        return str(exc)
    raise AssertionError("no exception")


def index_text(value):
    return message_of(operator.index, value)


def float_text(value):
    return message_of(math.sqrt, value)  # math functions convert with the interpreter's float rule


BINDING_REFUSALS = [
    (lambda: velk.sum_as_string(1),
     "sum_as_string() missing 1 required positional argument: 'b'"),
    (lambda: velk.get_lagrange_points(1),
     "get_lagrange_points() missing 2 required positional arguments: 'n_t' and 'T'"),
    (lambda: velk.LegendreBasis(),
     "LegendreBasis.__new__() missing 3 required positional arguments: 'degree', 'n_t', and 'T'"),
    (lambda: velk.lagrange_prolongation_matrix(),
     "lagrange_prolongation_matrix() missing 3 required positional arguments: "
     "'nt_coarse', 'nt_fine', and 'degree'"),
    (lambda: velk.LegendreBasisEvaluator(1, T=1.0),
     "LegendreBasisEvaluator.__new__() missing 1 required positional argument: 'n_t'"),
    (lambda: BASIS.evaluate_at(),
     "LegendreBasis.evaluate_at() missing 2 required positional arguments: 't' and 'legendre_vals'"),
    (lambda: BASIS.evaluate_at(legendre_vals=[]),
     "LegendreBasis.evaluate_at() missing 1 required positional argument: 't'"),
    (lambda: EVALUATOR.evaluate_derivative_many(),
     "LegendreBasisEvaluator.evaluate_derivative_many() missing 1 required positional argument: 't_values'"),
    (lambda: velk.get_lagrange_points(1, 2, 1.0, False, 5),
     "get_lagrange_points() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda: velk.lagrange_to_legendre_basis_transformation(1, 2, False, 4),
     "lagrange_to_legendre_basis_transformation() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: velk.lagrange_prolongation_matrix(1, 2, 1, True, 5, 6),
     "lagrange_prolongation_matrix() takes from 3 to 4 positional arguments but 6 were given"),
    (lambda: velk.LegendreBasis(1, 2, 3, 4),
     "LegendreBasis.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: EVALUATOR.evaluate_at(1, 2),
     "LegendreBasisEvaluator.evaluate_at() takes 1 positional arguments but 2 were given"),
    (lambda: BASIS.evaluate_all_basis_function_derivatives(1, 2, 3),
     "LegendreBasis.evaluate_all_basis_function_derivatives() takes 1 positional arguments but 3 were given"),
    (lambda: velk.get_lagrange_points(1, 2, 1.0, degree=1),
     "get_lagrange_points() got multiple values for argument 'degree'"),
    (lambda: velk.LegendreBasisEvaluator(1, 2, 1.0, n_t=2),
     "LegendreBasisEvaluator.__new__() got multiple values for argument 'n_t'"),
    (lambda: velk.get_lagrange_points(1, foo=1),
     "get_lagrange_points() got an unexpected keyword argument 'foo'"),
    (lambda: velk.get_lagrange_points(1, 2, t=1.0),
     "get_lagrange_points() got an unexpected keyword argument 't'"),
    (lambda: EVALUATOR.set_dofs(values=[]),
     "LegendreBasisEvaluator.set_dofs() got an unexpected keyword argument 'values'"),
    (lambda: velk.get_lagrange_points(1, 2, 1.0, foo=1, degree=2),
     "get_lagrange_points() got an unexpected keyword argument 'foo'"),
    (lambda: velk.get_lagrange_points(1, 2, 1.0, degree=2, foo=1),
     "get_lagrange_points() got multiple values for argument 'degree'"),
    # Binding comes before conversion: the bad values are never looked at.
    (lambda: velk.sum_as_string(-1, c=2),
     "sum_as_string() got an unexpected keyword argument 'c'"),
    (lambda: velk.lagrange_to_legendre_basis_transformation("x", periodic=None),
     "lagrange_to_legendre_basis_transformation() missing 1 required positional argument: 'n_t'"),
]


@pytest.mark.parametrize("call, message", BINDING_REFUSALS)
def test_binding_refusals(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_keywords_in_any_order_bind_like_positions():
    assert velk.get_lagrange_points(T=1.0, periodic=True, n_t=2, degree=2) == velk.get_lagrange_points(
        2, 2, 1.0, True
    )
    evaluator = velk.LegendreBasisEvaluator(T=2.0, n_t=2, degree=1)
    evaluator.set_dofs(legendre_vals=[1.0, 2.0, 3.0, 4.0])
    assert evaluator.evaluate_at(t=0.75) == 2.5
    assert evaluator.evaluate_many(t_values=np.array([0.75])) == [2.5]
    assert BASIS.evaluate_at(legendre_vals=[1.0, 2.0, 3.0, 4.0], t=0.75) == 2.5


class NoSequence:
    pass


PREFIXED_TYPE_ERRORS = [
    # unsigned integer
    (lambda: velk.get_lagrange_points(2.0, 2, 1.0), "degree", index_text(2.0)),
    (lambda: velk.get_lagrange_points(1, "2", 1.0), "n_t", index_text("2")),
    (lambda: velk.sum_as_string(1.5, 2), "a", index_text(1.5)),
    (lambda: velk.sum_as_string(1, None), "b", index_text(None)),
    (lambda: velk.lagrange_prolongation_matrix(1.5, 2, 1), "nt_coarse", index_text(1.5)),
    (lambda: velk.lagrange_prolongation_matrix(1, 2, [1]), "degree", index_text([1])),
    (lambda: velk.lagrange_to_legendre_basis_transformation(1, np.float64(2.0)), "n_t",
     index_text(np.float64(2.0))),
    (lambda: velk.LegendreBasis(1, 2.5, 1.0), "n_t", index_text(2.5)),
    # float
    (lambda: velk.get_lagrange_points(1, 2, "1"), "T", float_text("1")),
    (lambda: velk.LegendreBasisEvaluator(1, 2, [1.0]), "T", float_text([1.0])),
    (lambda: EVALUATOR.evaluate_at(None), "t", float_text(None)),
    (lambda: EVALUATOR.evaluate_derivative_at("0.5"), "t", float_text("0.5")),
    (lambda: BASIS.evaluate_all_basis_functions(1j), "t", float_text(1j)),
    (lambda: BASIS.evaluate_at("0.5", [1.0] * 4), "t", float_text("0.5")),
    # switch
    (lambda: velk.get_lagrange_points(1, 2, 1.0, 1), "periodic", "'int' object cannot be cast as 'bool'"),
    (lambda: velk.get_lagrange_points(1, 2, 1.0, periodic=None), "periodic",
     "'NoneType' object cannot be cast as 'bool'"),
    (lambda: velk.get_lagrange_points(1, 2, 1.0, 0), "periodic", "'int' object cannot be cast as 'bool'"),
    (lambda: velk.get_lagrange_points(1, 2, 1.0, "True"), "periodic", "'str' object cannot be cast as 'bool'"),
    (lambda: velk.get_lagrange_points(1, 2, 1.0, np.int64(1)), "periodic",
     "'int64' object cannot be cast as 'bool'"),
    (lambda: velk.lagrange_prolongation_matrix(1, 2, 1, periodic=1.0), "periodic",
     "'float' object cannot be cast as 'bool'"),
    (lambda: velk.lagrange_to_legendre_basis_transformation(1, 2, None), "periodic",
     "'NoneType' object cannot be cast as 'bool'"),
    # float sequence
    (lambda: BASIS.evaluate_at(0.5, "1234"), "legendre_vals", "Can't extract `str` to `Vec`"),
    (lambda: EVALUATOR.set_dofs(type("Text", (str,), {})("1234")), "legendre_vals",
     "Can't extract `str` to `Vec`"),
    (lambda: BASIS.evaluate_at(0.5, {0: 1.0}), "legendre_vals", "'dict' object cannot be cast as 'Sequence'"),
    (lambda: EVALUATOR.set_dofs({1.0, 2.0}), "legendre_vals", "'set' object cannot be cast as 'Sequence'"),
    (lambda: EVALUATOR.set_dofs(x for x in [1.0] * 4), "legendre_vals",
     "'generator' object cannot be cast as 'Sequence'"),
    (lambda: EVALUATOR.set_dofs(4), "legendre_vals", "'int' object cannot be cast as 'Sequence'"),
    (lambda: BASIS.evaluate_at(0.5, None), "legendre_vals", "'NoneType' object cannot be cast as 'Sequence'"),
    (lambda: BASIS.evaluate_at(0.5, NoSequence()), "legendre_vals",
     f"'{NoSequence.__qualname__}' object cannot be cast as 'Sequence'"),
    (lambda: BASIS.evaluate_at(0.5, [1.0, "x", 2.0, 3.0]), "legendre_vals", float_text("x")),
    (lambda: EVALUATOR.set_dofs((1.0, 2.0, None, 4.0)), "legendre_vals", float_text(None)),
]


@pytest.mark.parametrize("call, name, text", PREFIXED_TYPE_ERRORS)
def test_conversion_type_errors_name_the_argument(call, name, text):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{name}': {text}"
    assert info.value.__cause__ is None


def test_conversion_runs_left_to_right_and_stops_at_the_first_failure():
    converted = []

    class Recorded:
        def __init__(self, name):
            self.name = name

        def __index__(self):
            converted.append(self.name)
            return 1

        def __float__(self):
            converted.append(self.name)
            return 1.0

    with pytest.raises(TypeError, match=r"^argument 'n_t': "):
        velk.get_lagrange_points(Recorded("degree"), None, Recorded("T"))
    assert converted == ["degree"]
    converted.clear()
    velk.get_lagrange_points(T=Recorded("T"), n_t=Recorded("n_t"), degree=Recorded("degree"))
    assert converted == ["degree", "n_t", "T"]


def test_a_non_buffer_for_t_values_gets_the_interpreter_text_with_the_prefix():
    with pytest.raises(TypeError, match=r"^argument 't_values': .*'list'") as info:
        EVALUATOR.evaluate_many([0.5, 1.0])
    assert type(info.value) is TypeError


OVERFLOWS = [
    (lambda: velk.get_lagrange_points(-1, 2, 1.0), message_of((-1).to_bytes, 8, "little")),
    (lambda: velk.sum_as_string(2**64, 0), message_of((2**64).to_bytes, 8, "little")),
    (lambda: velk.sum_as_string(0, -(2**70)), message_of((-(2**70)).to_bytes, 8, "little")),
    (lambda: velk.LegendreBasis(1, np.int64(-1), 1.0), message_of((-1).to_bytes, 8, "little")),
    (lambda: velk.lagrange_prolongation_matrix(1, 2, 2**65), message_of((2**65).to_bytes, 8, "little")),
    (lambda: EVALUATOR.evaluate_at(10**400), message_of(float, 10**400)),
    (lambda: velk.get_lagrange_points(1, 2, -(10**400)), message_of(float, -(10**400))),
]


@pytest.mark.parametrize("call, text", OVERFLOWS)
def test_overflow_errors_pass_without_the_argument_name(call, text):
    with pytest.raises(OverflowError) as info:
        call()
    assert type(info.value) is OverflowError
    assert str(info.value) == text


class IndexRaises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def test_prefixed_type_error_keeps_the_cause_of_the_conversion_error():
    cause = ValueError("inner")
    original = TypeError("bad index")
    original.__cause__ = cause
    with pytest.raises(TypeError) as info:
        velk.get_lagrange_points(IndexRaises(original), 2, 1.0)
    assert str(info.value) == "argument 'degree': bad index"
    assert info.value is not original
    assert info.value.__cause__ is cause


@pytest.mark.parametrize(
    "call_with",
    [
        lambda bad: velk.get_lagrange_points(IndexRaises(bad), 2, 1.0),
        lambda bad: EVALUATOR.evaluate_at(FloatRaises(bad)),
        lambda bad: BASIS.evaluate_at(0.5, [1.0, FloatRaises(bad), 3.0, 4.0]),
    ],
)
@pytest.mark.parametrize(
    "bad", [type("TypeErrorSubclass", (TypeError,), {})("sub"), ValueError("value"), RuntimeError("run")]
)
def test_other_conversion_errors_pass_unchanged(call_with, bad):
    with pytest.raises(type(bad)) as info:
        call_with(bad)
    assert info.value is bad
    assert str(info.value) == str(bad)


def test_unprintable_conversion_type_error(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    with pytest.raises(TypeError) as info:
        velk.sum_as_string(IndexRaises(TypeError(Unprintable())), 1)
    assert str(info.value) == "argument 'a': <unprintable TypeError object>"
    assert len(reports) == 1 and type(reports[0].exc_value) is RuntimeError


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def test_integer_like_and_float_like_arguments_are_accepted():
    expected = velk.get_lagrange_points(2, 3, 1.5, True)
    assert velk.get_lagrange_points(np.uint8(2), np.int64(3), np.float32(1.5), np.bool_(True)) == expected
    assert velk.get_lagrange_points(Index(2), Index(3), Float(1.5), np.True_) == expected
    assert velk.get_lagrange_points(True, 2, 1.0) == velk.get_lagrange_points(1, 2, 1.0)
    assert velk.get_lagrange_points(2, 2, 1.0, np.False_) == velk.get_lagrange_points(2, 2, 1.0)
    # -1.0 obtained through a conversion is a value, not a failure.
    assert velk.get_lagrange_points(1, 1, -1) == [0.0, -1.0]
    assert velk.get_lagrange_points(1, 1, Float(-1.0)) == [0.0, -1.0]
    assert velk.get_lagrange_points(1, 1, Index(-1)) == [0.0, -1.0]


def fake_numpy_bool(type_name, **namespace):
    return type(type_name, (), {"__module__": "numpy", **namespace})()


@pytest.mark.parametrize("type_name", ["bool_", "bool"])
def test_switch_uses_the_truth_slot_of_numpy_bool_types(type_name):
    truthy = fake_numpy_bool(type_name, __bool__=lambda self: True)
    assert velk.get_lagrange_points(2, 2, 1.0, truthy) == velk.get_lagrange_points(2, 2, 1.0, True)

    no_slot = fake_numpy_bool(type_name)
    with pytest.raises(TypeError) as info:
        velk.get_lagrange_points(2, 2, 1.0, no_slot)
    assert str(info.value) == (
        f"argument 'periodic': object of type '{type(no_slot)}' does not define a '__bool__' conversion"
    )

    failure = ValueError("no truth")

    def refuse(self):
        raise failure

    with pytest.raises(ValueError) as info:
        velk.get_lagrange_points(2, 2, 1.0, fake_numpy_bool(type_name, __bool__=refuse))
    assert info.value is failure


class FlakyLength:
    """A sequence that yields 1, 2, 3, 4 through __getitem__ but reports a wrong or no length."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if self.length is None:
            raise RuntimeError("no length")
        return self.length

    def __getitem__(self, k):
        if k >= 4:
            raise IndexError(k)
        return float(k + 1)


@pytest.mark.parametrize(
    "values",
    [
        (1.0, 2.0, 3.0, 4.0),
        range(1, 5),
        np.arange(1.0, 5.0),
        np.arange(1, 5, dtype=np.int32),
        b"\x01\x02\x03\x04",
        [1, True + 1, np.float32(3.0), Float(4.0)],
        FlakyLength(None),
        FlakyLength(1),
        FlakyLength(100),
    ],
    ids=["tuple", "range", "ndarray", "int-ndarray", "bytes", "mixed-list", "len-raises", "len-small",
         "len-large"],
)
def test_float_sequences_of_every_accepted_kind(values):
    basis = velk.LegendreBasis(1, 2, 2.0)
    assert basis.evaluate_at(0.75, values) == basis.evaluate_at(0.75, [1.0, 2.0, 3.0, 4.0])
    evaluator = velk.LegendreBasisEvaluator(1, 2, 2.0)
    assert evaluator.set_dofs(values) is None
    assert evaluator.evaluate_at(1.75) == 4.0
