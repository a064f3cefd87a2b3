"""Read and write access to an instance: set_dofs refused while a batch runs on another thread, calls
made from inside set_dofs's own argument conversion refused, and LegendreBasis never in conflict."""

import threading
import time

import numpy as np
import pytest

import velk

BATCH_METHODS = ["evaluate_many", "evaluate_derivative_many"]


@pytest.mark.parametrize("batch", BATCH_METHODS)
def test_set_dofs_is_refused_while_a_batch_runs_on_another_thread(batch):
    degree, n_t = 24, 50
    coefficients = list(np.random.default_rng(3).standard_normal(n_t * (degree + 1)))
    evaluator = velk.LegendreBasisEvaluator(degree, n_t, 1.0)
    evaluator.set_dofs(coefficients)
    expected = evaluator.evaluate_at(0.3)
    times = np.linspace(-0.1, 1.1, 2_000_000)

    stop = threading.Event()
    worker_failures = []
    batches_done = []

    def run_batches():
        try:
            while not stop.is_set():
                batches_done.append(len(getattr(evaluator, batch)(times)))
        except BaseException as exc:  # noqa: BLE001 - reported below
            worker_failures.append(exc)

    worker = threading.Thread(target=run_batches)
    refusals, during = [], []
    worker.start()
    try:
        deadline = time.monotonic() + 120.0
        while len(refusals) < 3 and worker.is_alive() and time.monotonic() < deadline:
            try:
                evaluator.set_dofs(coefficients)  # the same values, so a success changes nothing
            except RuntimeError as exc:
                refusals.append(str(exc))
                during.append(evaluator.evaluate_at(0.3))  # readers do not exclude each other
    finally:
        stop.set()
        worker.join()
    assert worker_failures == []
    assert refusals == ["Already borrowed"] * 3
    assert during == [expected] * 3
    assert batches_done and set(batches_done) == {len(times)}
    evaluator.set_dofs(coefficients)  # the access is free again once the batches are over


REENTRANT_CASES = [
    # (outer call that converts the object, inner call made by the conversion, refusal of the inner call)
    (lambda e, x: e.set_dofs([1.0, 2.0, x, 4.0]), lambda e: e.evaluate_at(0.5), "Already mutably borrowed"),
    (lambda e, x: e.set_dofs([1.0, 2.0, x, 4.0]), lambda e: e.evaluate_derivative_at(0.5),
     "Already mutably borrowed"),
    (lambda e, x: e.set_dofs([1.0, 2.0, x, 4.0]), lambda e: e.evaluate_many(np.zeros(3)),
     "Already mutably borrowed"),
    (lambda e, x: e.set_dofs([1.0, 2.0, x, 4.0]), lambda e: e.evaluate_derivative_many(np.zeros(3)),
     "Already mutably borrowed"),
    (lambda e, x: e.set_dofs([1.0, 2.0, x, 4.0]), lambda e: e.set_dofs([0.0] * 4), "Already borrowed"),
    (lambda e, x: e.evaluate_at(x), lambda e: e.set_dofs([0.0] * 4), "Already borrowed"),
    (lambda e, x: e.evaluate_derivative_at(x), lambda e: e.set_dofs([0.0] * 4), "Already borrowed"),
    (lambda e, x: e.evaluate_at(x), lambda e: e.evaluate_many(np.zeros(3)), None),
]


@pytest.mark.parametrize("outer, inner, refusal", REENTRANT_CASES)
def test_calls_from_inside_a_conversion_meet_the_access_already_held(outer, inner, refusal):
    evaluator = velk.LegendreBasisEvaluator(1, 2, 2.0)
    evaluator.set_dofs([1.0, 2.0, 3.0, 4.0])
    seen = []

    class Reentrant:
        def __float__(self):
            try:
                inner(evaluator)
            except RuntimeError as exc:
                seen.append(str(exc))
            else:
                seen.append(None)
            return 3.0

    outer(evaluator, Reentrant())
    assert seen == [refusal]
    assert evaluator.evaluate_at(0.75) == 2.5
    evaluator.set_dofs([4.0, 3.0, 2.0, 1.0])  # every access was given back
    assert evaluator.evaluate_at(0.75) == 5.0


def test_refusal_escaping_the_conversion_fails_set_dofs_and_keeps_the_coefficients():
    evaluator = velk.LegendreBasisEvaluator(1, 2, 2.0)
    evaluator.set_dofs([1.0, 2.0, 3.0, 4.0])

    class Reentrant:
        def __float__(self):
            return evaluator.evaluate_at(0.5)

    with pytest.raises(RuntimeError) as info:
        evaluator.set_dofs([Reentrant()] * 4)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "Already mutably borrowed"
    assert evaluator.evaluate_at(0.75) == 2.5
    evaluator.set_dofs([0.0] * 4)
    assert evaluator.evaluate_at(0.75) == 0.0


def test_legendre_basis_methods_never_conflict():
    basis = velk.LegendreBasis(1, 2, 2.0)
    seen = []

    class Reentrant:
        def __float__(self):
            seen.append(basis.evaluate_all_basis_functions(0.75))
            seen.append(basis.evaluate_at(1.75, [1.0, 2.0, 3.0, 4.0]))
            return 3.0

    assert basis.evaluate_at(0.75, [1.0, 2.0, Reentrant(), 4.0]) == 2.5
    assert basis.evaluate_all_basis_function_derivatives(Reentrant()) == [0.0, 0.0, 0.0, 2.0]
    assert seen == [[1.0, 0.0, 0.5, 0.0], 4.0] * 2
