"""Pickling and copying of LegendreBasis and LegendreBasisEvaluator, and the refusals of the
reconstructor that pickle calls."""

import copy
import pickle

import numpy as np
import pytest

import velk
from reference_models import assert_identical

TIMES = np.array([-1.0, 0.0, 0.3, 1.0, 1.7, 2.0, 9.0, np.nan])


def evaluator_with_special_coefficients():
    ev = velk.LegendreBasisEvaluator(2, 3, 2.0)
    coefficients = np.random.default_rng(0).standard_normal(9)
    coefficients[:4] = [-0.0, np.inf, np.nan, 5e-324]
    ev.set_dofs(coefficients)
    return ev, coefficients


ROUND_TRIPS = {
    **{f"pickle protocol {p}": (lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_evaluator_round_trip_keeps_the_space_and_the_coefficients_bit_for_bit(round_trip):
    ev, coefficients = evaluator_with_special_coefficients()
    restored = round_trip(ev)
    assert type(restored) is velk.LegendreBasisEvaluator and restored is not ev
    assert restored.__reduce__()[1][:4] == ("LegendreBasisEvaluator", 2, 3, 2.0)
    assert restored.__reduce__()[1][4] == coefficients.astype("<f8").tobytes()
    assert_identical(restored.evaluate_many(TIMES), ev.evaluate_many(TIMES))
    assert_identical(restored.evaluate_derivative_many(TIMES), ev.evaluate_derivative_many(TIMES))
    # Independent of the original.
    restored.set_dofs(np.zeros(9))
    assert ev.__reduce__()[1][4] == coefficients.tobytes()


@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_basis_round_trip_keeps_the_space(round_trip):
    basis = velk.LegendreBasis(3, 5, 2.5)
    restored = round_trip(basis)
    assert type(restored) is velk.LegendreBasis and restored is not basis
    for t in TIMES:
        assert_identical(restored.evaluate_all_basis_functions(t),
                         basis.evaluate_all_basis_functions(t))


def test_coefficients_travel_as_one_bytes_object():
    ev, _ = evaluator_with_special_coefficients()
    function, state = ev.__reduce__()
    assert function is velk._reconstruct
    assert [type(item) for item in state] == [str, int, int, float, bytes]
    data = pickle.dumps(ev, protocol=5)
    assert len(data) < 9 * 8 + 120


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((), TypeError, "got 0 arguments"),
        (("LegendreBasis", 1, 2, 1.0, b"", None), TypeError, "got 6 arguments"),
        ((b"LegendreBasis", 1, 2, 1.0), TypeError, "class_name must be a str"),
        (("Other", 1, 2, 1.0), ValueError, "class_name must be"),
        (("LegendreBasis", 1, 2, 1.0, b""), TypeError, "takes no coefficients"),
        (("LegendreBasisEvaluator", 1, 2, 1.0), TypeError, "fifth argument"),
        (("LegendreBasis", 1.0, 2, 1.0), TypeError, "degree must be an int"),
        (("LegendreBasis", 1, "2", 1.0), TypeError, "n_t must be an int"),
        (("LegendreBasis", -1, 2, 1.0), ValueError, "degree must lie in [0, 2**64)"),
        (("LegendreBasis", 1, 2**64, 1.0), ValueError, "n_t must lie in [0, 2**64)"),
        (("LegendreBasis", 1, 2, 1), TypeError, "T must be a float"),
        (("LegendreBasis", 2**64 - 1, 2, 1.0), ValueError, "do not fit in 64 bits"),
        (("LegendreBasisEvaluator", 2**63, 2, 1.0, b""), ValueError, "do not fit in 64 bits"),
        (("LegendreBasisEvaluator", 1, 2, 1.0, bytearray(32)), TypeError, "must be bytes"),
        (("LegendreBasisEvaluator", 1, 2, 1.0, [0.0] * 4), TypeError, "must be bytes"),
        (("LegendreBasisEvaluator", 1, 2, 1.0, bytes(31)), ValueError, "not 31 bytes"),
        (("LegendreBasisEvaluator", 1, 2, 1.0, bytes(40)), ValueError, "not 40 bytes"),
        (("LegendreBasisEvaluator", 2**40, 2**22, 1.0, bytes(8)), ValueError, "not 8 bytes"),
        (("LegendreBasisEvaluator", 1, 2**61, 1.0, b""), ValueError, "not 0 bytes"),
    ],
)
def test_reconstructor_refuses_what_no_pickle_holds(args, error, text):
    with pytest.raises(error) as raised:
        velk._reconstruct(*args)
    assert text in str(raised.value)
    assert str(raised.value).startswith("_reconstruct: ")


def test_reconstructor_builds_what_it_is_given():
    ev = velk._reconstruct("LegendreBasisEvaluator", 1, 2, 2.0,
                           np.array([1.0, 2.0, 3.0, 4.0], "<f8").tobytes())
    assert ev.evaluate_at(0.75) == 2.5
    assert velk._reconstruct("LegendreBasis", 1, 2, 2.0).evaluate_all_basis_functions(0.75) == [
        1.0, 0.0, 0.5, 0.0]
