"""Eight Python threads share two evaluators and a basis for a few seconds, mixing large and small
batches (as lists, into new arrays and in place), single-time values and derivatives, set_dofs
(from lists and arrays), the module functions and the basis's field methods (evaluate of many
components, on the pool and into arrays, end_values, evaluation_matrix): no crash, no deadlock, no
error but the access refusals, and every batch equal, element for element, to the single-time
results for coefficients that were set before it began (every field result to the same call made
before the threads started).

VELK_STRESS_SECONDS sets the time the threads run (default 2).
"""

import collections
import os
import random
import threading
import time

import numpy as np

import velk

SECONDS = float(os.environ.get("VELK_STRESS_SECONDS", "2"))
THREADS = 8
SPACES = [(3, 50, 1.0), (7, 20, 2.5)]  # (degree, n_t, T) of each shared evaluator
LARGE = np.linspace(-0.1, 2.6, 4096)  # parallel path
SMALL = np.linspace(0.0, 2.5, 97)  # calling thread only
MODULE_CALLS = [
    (velk.get_lagrange_points, (3, 4, 2.0)),
    (velk.get_lagrange_points, (2, 5, 1.0, True)),
    (velk.lagrange_prolongation_matrix, (3, 7, 2)),
    (velk.lagrange_prolongation_matrix, (2, 3, 3, True)),
    (velk.lagrange_to_legendre_basis_transformation, (4, 3)),
    (velk.lagrange_to_legendre_basis_transformation, (3, 2, True)),
    (velk.sum_as_string, (2**64 - 1, 2**63)),
]
REFUSALS = {"Already borrowed", "Already mutably borrowed"}


class Shared:
    """One evaluator with the log of the coefficients it was given, in order."""

    def __init__(self, degree, n_t, T, seed):
        self.space = (degree, n_t, T)
        self.evaluator = velk.LegendreBasisEvaluator(degree, n_t, T)
        self.rng = random.Random(seed)
        self.versions = [[0.0] * (n_t * (degree + 1))]  # the fresh evaluator's zeros
        self.lock = threading.Lock()

    def fresh_coefficients(self):
        degree, n_t, _ = self.space
        return [self.rng.uniform(-1.0, 1.0) for _ in range(n_t * (degree + 1))]


def reference(space, coefficients, times, derivative):
    checker = velk.LegendreBasisEvaluator(*space)
    checker.set_dofs(coefficients)
    single = checker.evaluate_derivative_at if derivative else checker.evaluate_at
    return [single(float(t)) for t in times]


def test_eight_threads_share_evaluators_without_crash_deadlock_or_wrong_batches():
    shared = [Shared(*space, seed=k) for k, space in enumerate(SPACES)]
    basis = velk.LegendreBasis(4, 6, 1.5)
    basis_coefficients = [float(k) for k in range(30)]
    basis_expected = (basis.evaluate_at(0.7, basis_coefficients), basis.evaluate_all_basis_functions(0.7),
                      basis.evaluate_all_basis_function_derivatives(0.7))
    module_expected = [function(*args) for function, args in MODULE_CALLS]
    field = np.random.default_rng(5).standard_normal((30, 64))  # 64 components of the basis
    field_calls = [  # (call, arguments); results are arrays, or tuples or matrices of them
        (lambda c, t, d: basis.evaluate(c, t, d), (field, LARGE, 0)),  # on the pool
        (lambda c, t, d: basis.evaluate(c, t, d), (field[:, 3], SMALL, 1)),
        (lambda c, t, d: basis.evaluate(c, t, d, np.empty((len(t), c.shape[1]))), (field[:, :5], LARGE, 2)),
        (lambda c, d: basis.end_values(c, d), (field, 1)),
        (lambda t, d: basis.evaluation_matrix(t, d).toarray(), (SMALL, 1)),
    ]

    def field_key(result):
        parts = result if isinstance(result, tuple) else (result,)
        return [np.asarray(part).tobytes() for part in parts]

    field_expected = [field_key(call(*args)) for call, args in field_calls]

    batches = []  # (shared, times, derivative, first and last version it may have used, result)
    singles = []  # (shared, time, derivative, version, result)
    errors, refusals, counts = [], [], [0] * THREADS
    forms = collections.Counter()  # batches by form: list, into, in place
    deadline = time.monotonic() + SECONDS

    def work(index):
        rng = random.Random(100 + index)
        try:
            while time.monotonic() < deadline:
                counts[index] += 1
                s = rng.choice(shared)
                # set_dofs one call in 25: each set of coefficients then meets many batches.
                action = rng.choices(range(8), weights=(5, 5, 3, 3, 1, 4, 4, 3))[0]
                if action <= 1:  # batch, large or small, value or derivative, as a list or into arrays
                    times = LARGE if rng.random() < 0.6 else SMALL
                    derivative = action == 1
                    form = rng.choice(["list", "into", "in place"])
                    name = "evaluate_derivative_many" if derivative else "evaluate_many"
                    with s.lock:
                        first = len(s.versions) - 1
                    if form == "list":
                        result = getattr(s.evaluator, name)(times)
                    else:
                        out = np.empty_like(times) if form == "into" else times.copy()
                        into = getattr(s.evaluator, name + "_into")
                        result = into(out if form == "in place" else times, out).tolist()
                    with s.lock:
                        last = len(s.versions) - 1
                    batches.append((s, times, derivative, first, last, result))
                    forms[form] += 1
                elif action <= 3:  # single time, under the log's lock so that its version is exact
                    t = rng.uniform(-0.2, 2.7)
                    derivative = action == 3
                    with s.lock:
                        version = len(s.versions) - 1
                        single = s.evaluator.evaluate_derivative_at if derivative else s.evaluator.evaluate_at
                        singles.append((s, t, derivative, version, single(t)))
                elif action == 4:
                    with s.lock:
                        coefficients = s.fresh_coefficients()
                        try:
                            s.evaluator.set_dofs(np.array(coefficients) if rng.random() < 0.5 else coefficients)
                        except RuntimeError as exc:
                            refusals.append(str(exc))
                        else:
                            s.versions.append(coefficients)
                elif action == 5:
                    k = rng.randrange(len(MODULE_CALLS))
                    function, args = MODULE_CALLS[k]
                    assert function(*args) == module_expected[k]
                elif action == 6:
                    got = (basis.evaluate_at(0.7, basis_coefficients), basis.evaluate_all_basis_functions(0.7),
                           basis.evaluate_all_basis_function_derivatives(0.7))
                    assert got == basis_expected
                else:
                    k = rng.randrange(len(field_calls))
                    call, args = field_calls[k]
                    assert field_key(call(*args)) == field_expected[k], f"field call {k}"
                    forms["field"] += 1
        except BaseException as exc:  # noqa: BLE001 - every failure is reported below
            errors.append(repr(exc))

    threads = [threading.Thread(target=work, args=(k,), daemon=True) for k in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=max(0.0, deadline - time.monotonic()) + 60.0)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish: deadlock"
    assert errors == []
    assert set(refusals) <= REFUSALS
    assert batches and singles and sum(counts) > 100 and len(forms) == 4
    print(f"stress: {sum(counts)} calls, {len(batches)} batches {dict(forms)}, {len(singles)} single times, "
          f"{sum(len(s.versions) - 1 for s in shared)} coefficient sets, {len(refusals)} refusals")

    for s, t, derivative, version, result in singles:
        assert result == reference(s.space, s.versions[version], [t], derivative)[0]

    references = {}  # of the two batches of times, per evaluator and version

    def expected(s, version, times, derivative):
        key = (id(s), version, id(times), derivative)
        if key not in references:
            references[key] = reference(s.space, s.versions[version], times, derivative)
        return references[key]

    for s, times, derivative, first, last, result in batches:
        # No set_dofs succeeds while a batch holds its read access, so the batch used one version,
        # the one current when it began: the last before the call or one set just as it started.
        assert any(result == expected(s, v, times, derivative) for v in range(first, last + 1))
