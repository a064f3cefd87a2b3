"""Extreme inputs: counts near 2**64 in every constructor and function, storage beyond the machine
refused at once, T of 0, negative, infinite and NaN, and a batch of 10**7 times.

Calls that might allocate run in a child interpreter with a capped address space (as in
test_oversized_counts.py), so that a regression fails the test instead of exhausting the machine.
"""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velk

CHILD = textwrap.dedent(
    """
    import os, resource, time
    import numpy as np
    import velk
    # Under AddressSanitizer (scripts/sanitize.sh) the shadow memory alone exceeds any such cap.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (4 * 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    for call in {calls!r}:
        start = time.monotonic()
        try:
            eval(call)
        except BaseException as exc:
            outcome = (type(exc).__name__, str(exc))
        else:
            outcome = ("returned", "")
        print(repr((call, *outcome, time.monotonic() - start)), flush=True)
    """
)


def outcomes_in_capped_child(calls):
    run = subprocess.run([sys.executable, "-c", CHILD.format(calls=calls)], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    return [eval(line) for line in run.stdout.splitlines()]


# Each needs more storage than any machine has; each once grew its storage step by step, computed
# every coordinate first, or iterated every item before it could fail.
BEYOND_THE_MACHINE = [
    "velk.lagrange_prolongation_matrix(1, 2**50, 1)",
    "velk.lagrange_prolongation_matrix(1, 2**50, 1, True)",
    "velk.lagrange_prolongation_matrix(2**50, 1, 1)",
    "velk.lagrange_to_legendre_basis_transformation(3, 2**50)",
    "velk.lagrange_to_legendre_basis_transformation(2**20, 2**20, True)",
    "velk.get_lagrange_points(1, 2**50, 1.0)",
    "velk.LegendreBasis(1, 2**50, 1.0).evaluate_all_basis_functions(0.5)",
    "velk.LegendreBasis(1, 2**50, 1.0).evaluate_all_basis_function_derivatives(0.5)",
    "velk.LegendreBasisEvaluator(1, 2**50, 1.0)",
    "velk.LegendreBasisEvaluator(1, 2, 1.0).evaluate_many(np.broadcast_to(0.5, (2**50,)))",
    "velk.LegendreBasisEvaluator(1, 2, 1.0).evaluate_derivative_many(np.broadcast_to(0.5, (2**25, 2**25)))",
    "velk.LegendreBasisEvaluator(1, 2, 1.0).set_dofs(range(2**62))",
    "velk.LegendreBasisEvaluator(1, 2, 1.0).set_dofs(range(2**64))",
    "velk.LegendreBasis(1, 2, 1.0).evaluate_at(0.5, range(-2**63, 2**63))",
]


def test_storage_beyond_the_machine_is_refused_at_once_with_memory_error():
    outcomes = outcomes_in_capped_child(BEYOND_THE_MACHINE)
    assert [call for call, *_ in outcomes] == BEYOND_THE_MACHINE
    for call, name, text, seconds in outcomes:
        assert name == "MemoryError", (call, name, text)
        assert "physical memory" in text, (call, text)
        assert seconds < 2.0, (call, seconds)


HUGE = [2**64 - 1, 2**64 - 2, 2**63, 2**62 + 1, 2**32 + 1]
SMALL = 3
REFUSED = {"OverflowError", "MemoryError"}

# (call with a slot per count, the exceptions allowed when one count is huge and the others SMALL)
COUNT_TEMPLATES = [
    ("velk.get_lagrange_points({}, {}, 1.0)", REFUSED),
    ("velk.get_lagrange_points({}, {}, 1.0, True)", REFUSED),
    ("velk.lagrange_prolongation_matrix({}, {}, {})", REFUSED),
    ("velk.lagrange_prolongation_matrix({}, {}, {}, True)", REFUSED),
    ("velk.lagrange_to_legendre_basis_transformation({}, {})", REFUSED),
    ("velk.lagrange_to_legendre_basis_transformation({}, {}, True)", REFUSED),
    ("velk.LegendreBasis({}, {}, 1.0).evaluate_all_basis_functions(0.5)", REFUSED),
    ("velk.LegendreBasis({}, {}, 1.0).evaluate_all_basis_function_derivatives(0.5)", REFUSED),
    # Too few coefficients for a space whose count still fits: the documented internal failure.
    ("velk.LegendreBasis({}, {}, 1.0).evaluate_at(0.5, [1.0])", REFUSED | {"InternalFailure"}),
    ("velk.LegendreBasisEvaluator({}, {}, 1.0).evaluate_at(0.5)", REFUSED),
]


def calls_with_one_huge_count():
    calls = []
    for template, allowed in COUNT_TEMPLATES:
        slots = template.count("{}")
        for position in range(slots):
            for huge in HUGE:
                counts = [SMALL] * slots
                counts[position] = huge
                calls.append((template.format(*counts), allowed))
    return calls


def test_counts_near_two_to_the_64_are_refused_cleanly_and_at_once():
    calls = calls_with_one_huge_count()
    outcomes = outcomes_in_capped_child([call for call, _ in calls])
    assert len(outcomes) == len(calls)
    for (call, allowed), (_, name, text, seconds) in zip(calls, outcomes, strict=True):
        assert name in allowed, (call, name, text)
        assert text.strip(), call
        assert seconds < 2.0, (call, seconds)


def test_sum_as_string_is_exact_near_two_to_the_64():
    assert velk.sum_as_string(2**64 - 1, 2**64 - 1) == str(2**65 - 2)
    assert velk.sum_as_string(2**64 - 1, 0) == str(2**64 - 1)
    with pytest.raises(OverflowError):
        velk.sum_as_string(2**64, 0)


SPECIAL_T = [0.0, -0.0, -2.0, math.inf, -math.inf, math.nan]
SPECIAL_TIMES = [0.0, -0.0, 0.5, -1.0, 3.0, math.inf, -math.inf, math.nan, 5e-324, 1.7976931348623157e308]


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


@pytest.mark.parametrize("T", SPECIAL_T, ids=repr)
def test_special_end_times_give_results_not_failures(T):
    points = velk.get_lagrange_points(2, 3, T)
    assert len(points) == 7 and same(points[-1], T)
    assert len(velk.get_lagrange_points(2, 3, T, True)) == 6
    basis = velk.LegendreBasis(2, 3, T)
    evaluator = velk.LegendreBasisEvaluator(2, 3, T)
    coefficients = [float(k) for k in range(9)]
    evaluator.set_dofs(coefficients)
    times = np.array(SPECIAL_TIMES * 300)  # 3000 times: the parallel path too
    values = evaluator.evaluate_many(times)
    derivatives = evaluator.evaluate_derivative_many(times)
    for k, t in enumerate(SPECIAL_TIMES):
        value = evaluator.evaluate_at(t)
        assert same(values[k], value) and same(values[k + len(SPECIAL_TIMES)], value)
        assert same(derivatives[k], evaluator.evaluate_derivative_at(t))
        assert same(basis.evaluate_at(t, coefficients), value)
        assert len(basis.evaluate_all_basis_functions(t)) == 9
        assert len(basis.evaluate_all_basis_function_derivatives(t)) == 9


def test_batch_of_ten_million_times_matches_single_times():
    evaluator = velk.LegendreBasisEvaluator(3, 1000, 1.0)
    evaluator.set_dofs(list(np.random.default_rng(5).standard_normal(4000)))
    times = np.linspace(-0.25, 1.25, 10**7)
    values = evaluator.evaluate_many(times)
    assert len(values) == 10**7
    for k in range(0, 10**7, 99991):
        assert values[k] == evaluator.evaluate_at(float(times[k]))
