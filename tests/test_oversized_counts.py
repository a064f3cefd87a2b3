"""Spaces whose sizes overflow 64 bits or cannot be allocated raise OverflowError or MemoryError.

Each call runs in a child interpreter with a capped address space and a time limit, so that an
implementation that wraps a count around or grows storage step by step fails the test instead of
exhausting the machine.
"""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import os, resource, sys
    import velk
    limit = 4 * 2**30
    # Under AddressSanitizer (scripts/sanitize.sh) the shadow memory alone exceeds any such cap.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        {call}
    except BaseException as exc:
        print(type(exc).__name__, bool(str(exc).strip()), flush=True)
    else:
        print("no exception", flush=True)
    """
)


@pytest.mark.parametrize(
    "call, expected",
    [
        ("velk.get_lagrange_points(2**63, 2**63, 1.0)", "OverflowError"),
        ("velk.get_lagrange_points(2**32, 2**32, 1.0, True)", "OverflowError"),
        ("velk.get_lagrange_points(2**64 - 1, 1, 1.0)", "OverflowError"),
        ("velk.get_lagrange_points(1, 2**50, 1.0)", "MemoryError"),
        ("velk.get_lagrange_points(2**50, 1, 1.0, True)", "MemoryError"),
        ("velk.LegendreBasisEvaluator(2**64 - 1, 2, 1.0)", "OverflowError"),
        ("velk.LegendreBasisEvaluator(1, 2**63, 1.0)", "OverflowError"),
        ("velk.LegendreBasisEvaluator(1, 2**50, 1.0)", "MemoryError"),
        # LegendreBasis holds no coefficients; its constructor or the evaluation may refuse.
        ("velk.LegendreBasis(2**64 - 1, 2, 1.0).evaluate_all_basis_functions(0.5)", "OverflowError"),
        ("velk.LegendreBasis(2**64 - 1, 2, 1.0).evaluate_at(0.5, [])", "OverflowError"),
        ("velk.LegendreBasis(3, 2**62, 1.0).evaluate_all_basis_function_derivatives(0.5)", "OverflowError"),
        ("velk.LegendreBasis(1, 2**50, 1.0).evaluate_all_basis_functions(0.5)", "MemoryError"),
        ("velk.LegendreBasis(1, 2**50, 1.0).evaluate_all_basis_function_derivatives(0.5)", "MemoryError"),
    ],
)
def test_oversized_counts_raise_instead_of_wrapping_or_aborting(call, expected):
    run = subprocess.run(
        [sys.executable, "-c", CHILD.format(call=call)], capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [expected, "True"], run.stdout + run.stderr
