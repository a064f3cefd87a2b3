"""InternalFailure: the BaseException raised for irrecoverable failures inside native code, and the
report written to standard error before it is raised."""

import copy
import importlib
import importlib.util
import multiprocessing
import pickle
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import velk

SET_DOFS_MESSAGE = (
    "assertion `left == right` failed: LegendreBasisEvaluator: set_dofs: input vector has wrong length\n"
    "  left: 3\n right: 4"
)
SHORT_VALUES_MESSAGE = "Matrix view: input data buffer too small."


def failure_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def test_internal_failure_type():
    failure = failure_of(lambda: velk.LegendreBasisEvaluator(1, 2, 2.0).set_dofs([1.0, 2.0, 3.0]))
    kind = type(failure)
    assert kind.__name__ == "InternalFailure"
    assert kind.__module__ == "velk_runtime"
    assert kind.__bases__ == (BaseException,)
    assert not issubclass(kind, Exception)
    assert isinstance(kind.__doc__, str) and kind.__doc__.strip()
    assert failure.args == (SET_DOFS_MESSAGE,)
    assert str(failure) == SET_DOFS_MESSAGE
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("velk_runtime")
    assert not any(value is kind for value in vars(velk).values())
    # One type for every failure.
    assert type(failure_of(lambda: velk.LegendreBasis(1, 2, 2.0).evaluate_at(0.5, [1.0]))) is kind


def test_internal_failure_is_not_caught_by_except_exception():
    caught_by = None
    try:
        try:
            velk.LegendreBasis(1, 2, 2.0).evaluate_at(0.5, [1.0])
        except Exception:  # noqa: BLE001 - must not catch it
            caught_by = "Exception"
    except BaseException as exc:  # noqa: BLE001 - must catch it
        caught_by = "BaseException"
        assert exc.args == (SHORT_VALUES_MESSAGE,)
    assert caught_by == "BaseException"


def test_failure_report_goes_to_standard_error_before_the_raise(capfd):
    capfd.readouterr()
    failure = failure_of(lambda: velk.LegendreBasis(2, 3, 1.0).evaluate_at(0.5, [1.0] * 8))
    err = capfd.readouterr().err
    assert str(failure) == SHORT_VALUES_MESSAGE
    assert SHORT_VALUES_MESSAGE in err
    assert re.search(r"[\w./\\-]+\.\w+:\d+", err), err  # the source location, file:line


def test_internal_failure_raised_again_by_python_code_becomes_a_new_one(capfd):
    evaluator = velk.LegendreBasisEvaluator(1, 2, 2.0)
    first = failure_of(lambda: evaluator.set_dofs([1.0, 2.0, 3.0]))

    class RaisesAgain:
        def __float__(self):
            raise first

    capfd.readouterr()
    second = failure_of(lambda: evaluator.evaluate_at(RaisesAgain()))
    assert type(second) is type(first)
    assert second is not first
    assert second.args == first.args
    assert capfd.readouterr().err.strip()
    # The failed calls left the object usable.
    evaluator.set_dofs([1.0, 2.0, 3.0, 4.0])
    assert evaluator.evaluate_at(0.75) == 2.5


def wrong_length_set_dofs():
    """What a spawned worker runs: set_dofs with 3 coefficients where 4 are needed."""
    velk.LegendreBasisEvaluator(1, 2, 2.0).set_dofs([1.0, 2.0, 3.0])


def test_internal_failure_in_a_worker_process_reaches_the_parent_with_its_message():
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        future = pool.submit(wrong_length_set_dofs)
        failure = failure_of(lambda: future.result(timeout=120))
    kind = type(failure)
    assert (kind.__module__, kind.__name__) == ("velk_runtime", "InternalFailure"), repr(failure)
    assert failure.args == (SET_DOFS_MESSAGE,)
    # The same type as a failure of this process, still out of the module's reach.
    assert kind is type(failure_of(wrong_length_set_dofs))
    assert not any(value is kind for value in vars(velk).values())


@pytest.mark.parametrize(
    "round_trip",
    [*(pytest.param(lambda e, p=p: pickle.loads(pickle.dumps(e, protocol=p)), id=f"pickle protocol {p}")
       for p in range(pickle.HIGHEST_PROTOCOL + 1)),
     pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")],
)
def test_internal_failure_pickles_and_copies_with_its_args_and_notes(round_trip):
    failure = failure_of(wrong_length_set_dofs)
    failure.add_note("while setting the coefficients")
    again = round_trip(failure)
    assert type(again) is type(failure)
    assert again.args == (SET_DOFS_MESSAGE,)
    assert again.__notes__ == ["while setting the coefficients"]


# dask and distributed call tblib.pickling_support.install(), which replaces the copyreg reducer
# of every exception type that exists at that moment. Each case runs in a fresh process, since
# that change lasts for the rest of a process.
ROUND_TRIP_IN_A_CHILD = textwrap.dedent("""
    import pickle, sys
    import velk

    def failure():
        try:
            velk.LegendreBasisEvaluator(1, 2, 2.0).set_dofs([1.0, 2.0, 3.0])
        except BaseException as exc:
            return exc

    def install():
        if sys.argv[1] == "dask":
            import dask.array  # installs tblib's reducers
        elif sys.argv[1] == "tblib":
            import tblib.pickling_support
            tblib.pickling_support.install()

    if sys.argv[2] == "before":
        install()
    first = failure()
    if sys.argv[2] == "after":
        install()
    for sent in (first, failure()):
        sent.add_note("a note")
        again = pickle.loads(pickle.dumps(sent))
        print(type(again).__module__, type(again).__name__, again.args == sent.args, again.__notes__)
""")


@pytest.mark.parametrize("installer", ["nothing", "dask", "tblib"])
@pytest.mark.parametrize("when", ["before", "after"])
def test_internal_failure_pickles_whether_tblib_is_installed_before_or_after_one_is_raised(installer, when):
    if installer != "nothing" and importlib.util.find_spec(installer) is None:  # looked up, not imported
        pytest.skip(f"{installer} is not installed")
    result = subprocess.run([sys.executable, "-c", ROUND_TRIP_IN_A_CHILD, installer, when],
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["velk_runtime InternalFailure True ['a note']"] * 2, result.stderr


# Mistakes in the arguments of the methods that take arrays and build matrices: each is an
# Exception that the caller (or dask, which reports only those) can catch, never InternalFailure.
N4 = np.array([1.0, 2.0, 3.0, 4.0])  # the coefficients of LegendreBasis(1, 2, 2.0)
USER_MISTAKES = {
    "evaluate: coefficients one short": lambda b: b.evaluate(N4[:3], 0.5),
    "evaluate: coefficients one too many": lambda b: b.evaluate(np.zeros(5), 0.5),
    "evaluate: out of another size": lambda b: b.evaluate(N4, [0.5, 1.0], out=np.empty(3)),
    "evaluate: out of another shape": lambda b: b.evaluate(N4, [0.5, 1.0], out=np.empty((2, 1))),
    "evaluate: complex coefficients": lambda b: b.evaluate(N4 * 1j, 0.5),
    "evaluate: space without intervals": lambda b: velk.LegendreBasis(1, 0, 1.0).evaluate(np.zeros(0), 0.5),
    "end_values: coefficients one short": lambda b: b.end_values(N4[:3]),
    "evaluation_matrix: ragged times": lambda b: b.evaluation_matrix([[0.5], [1.0, 2.0]]),
    "evaluation_matrix: space without intervals": lambda b: velk.LegendreBasis(1, 0, 1.0).evaluation_matrix([0.5]),
    "project: samples one short": lambda b: b.project(N4[:3]),
    "project: callable returning the wrong shape": lambda b: b.project(lambda nodes: nodes[:-1]),
    "project: callable returning complex values": lambda b: b.project(lambda nodes: nodes * 1j),
    "quadrature: no points": lambda b: b.quadrature(0),
    "quadrature: unknown kind": lambda b: b.quadrature(2, "simpson"),
    "transfer_matrix: another T": lambda b: b.transfer_matrix(velk.LegendreBasis(1, 2, 3.0)),
    "transfer_matrix: not a basis": lambda b: b.transfer_matrix(velk.LegendreBasisEvaluator(1, 2, 2.0)),
    "lagrange_matrix: degree 0": lambda b: velk.LegendreBasis(0, 2, 1.0).lagrange_matrix(),
    "lagrange_matrix: degree too high": lambda b: velk.LegendreBasis(60, 2, 1.0).lagrange_matrix(),
    "lagrange_matrix: periodic without intervals": lambda b: velk.LegendreBasis(1, 0, 1.0).lagrange_matrix(True),
    "upwind_matrix: periodic not a bool": lambda b: b.upwind_matrix(1),
    "evaluate_many_into: out of another size": lambda b: velk.LegendreBasisEvaluator(1, 2, 2.0).evaluate_many_into(
        np.zeros(3), np.zeros(2)),
}


@pytest.mark.parametrize("mistake", list(USER_MISTAKES))
def test_argument_mistakes_of_the_array_methods_are_exceptions_not_internal_failures(mistake):
    with pytest.raises(BaseException) as caught:
        USER_MISTAKES[mistake](velk.LegendreBasis(1, 2, 2.0))
    assert isinstance(caught.value, Exception), f"{mistake}: {type(caught.value).__name__}: {caught.value}"
